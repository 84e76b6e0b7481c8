// A window of the input file seen in memory. Mapping lets a batch refer to its records where
// they lie in the page cache instead of copying them into fresh memory, which on virtual machines
// costs more than the sort itself. Where a file cannot be mapped the window is read into a
// reused buffer instead, with the same result.
#pragma once

#include <cstdint>

#include "engine/region.h"

namespace merva {

class MappedWindow {
public:
    MappedWindow() = default;
    ~MappedWindow();
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    // Shows bytes [offset, offset + length) of fd. Throws IoError when they cannot be read.
    void Show(int fd, uint64_t offset, uint64_t length);
    void Unmap();
    const char* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    char* map_ = nullptr;  // the mapping, from the page boundary at or before offset
    uint64_t mapLen_ = 0;
    const char* data_ = nullptr;
    uint64_t size_ = 0;
    Region copy_;  // used when the file cannot be mapped
};

}  // namespace merva
