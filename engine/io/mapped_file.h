// A window of the input file seen in memory. Mapping lets a batch refer to its records where
// they lie in the page cache instead of copying them into fresh memory, which on virtual machines
// costs more than the sort itself. Where a file cannot be mapped the window is read into a
// reused buffer instead, with the same result.
//
// A mapped file that shrinks, or a page that cannot be read from disk, raises SIGBUS on access.
// A handler installed with the first mapping puts a page of zeros where the fault was and marks
// the window damaged, so the sort does not die (leaving its files behind) but sees through
// Intact() that the bytes it used are not the input's and fails with its own message.
//
// Fault seam (the tests' build only, see engine/seams.h): MERVA_FAIL_READ_AT=<byte offset>, read
// once, makes showing any window that covers that offset of the input fail as a read error would.
#pragma once

#include <cstdint>
#include <stop_token>

#include "engine/io/direct_output.h"
#include "engine/io/region.h"

#include "engine/io/fd.h"

namespace merva {

class MappedWindow {
public:
    MappedWindow() = default;
    ~MappedWindow();
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    // Shows bytes [offset, offset + length) of fd. Throws IoError when they cannot be read.
    // With `read` the bytes are read into the window's own memory instead of mapped: where the
    // page cache has no room for the input, mapped pages were dropped before the sort had used
    // them and read again; a copy stays. A stop request ends the reading with SortCancelled.
    // With `direct` (fd's file opened for direct reads) a read window comes around the page cache.
    void Show(int fd, uint64_t offset, uint64_t length, bool read = false,
              const std::stop_token* stop = nullptr, const DirectFile* direct = nullptr);
    // Keeps only the window's first `length` bytes (at most its size); the memory of the rest
    // goes back, so a batch that ends early holds no more of the input than it uses.
    void Shrink(uint64_t length);
    void Unmap();
    // Unmap, and the memory of a read window goes back to the system too.
    void Discard();
    const char* data() const { return data_; }
    uint64_t size() const { return size_; }
    // False once the bytes shown may differ from what the file held when they were shown: an
    // access faulted, or the file is now shorter than the window's end.
    bool Intact() const;

private:
    char* map_ = nullptr;  // the mapping, from the page boundary at or before offset
    uint64_t mapLen_ = 0;
    const char* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t end_ = 0;  // file offset just past the window
    Fd fd_;             // our own descriptor of the mapped file, for Intact()
    int slot_ = -1;     // where the SIGBUS handler finds the mapping
    Region copy_;       // used when the file cannot be mapped
};

}  // namespace merva
