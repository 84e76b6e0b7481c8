// Inputs that cannot be read as files of known size: standard input ("-"), a FIFO or pipe, a
// device, or a regular file whose size is no guide to its content (empty by its size, or
// generated as it is read, as under /proc and /sys). Such an input is read once, to its end:
// into memory while it fits the room the sort has for input, into a spool file in the work
// directory beyond. Memory here is an anonymous memory file, so what was read is a regular file
// of known size either way, which the batch reader maps (the window is the very memory read)
// and the sort treats as any file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/io/owned_file.h"
#include "engine/runtime/control.h"
#include "engine/io/record_format.h"
#include "engine/io/fd.h"
#include "engine/io/write_behind.h"

namespace merva {

// Opens the input: standard input for "-" (a descriptor of its own, at its current position),
// else the named file without waiting for a FIFO's writer. nullptr (errno set) when it cannot.
Fd OpenInput(const std::string& name);

// Whether fd is a file of a file system whose files are generated as they are read (/proc,
// /sys and the like): their sizes say nothing, and two reads may differ.
bool GeneratedContent(int fd);

// Whether an open input must be read as a stream (see above).
bool IsStreamInput(const std::string& name, int fd, const struct stat& st);

// The line lengths of a stream, seen a block at a time: content lengths with the conversions of
// the record format (a CR before the line end is not content; a Ctrl-Z that is the last byte is
// no data).
class LineMeter {
public:
    // everyLine: measure every line (for the longest); otherwise only the first and the line
    // still open at the end of what was fed.
    explicit LineMeter(bool everyLine) : every_(everyLine) {}
    void Feed(const char* p, std::size_t n);
    // The stream has ended: a last line without a line end counts.
    void End();
    // Content length of the first line; nullopt while it has not ended (or there is none).
    std::optional<uint64_t> First() const { return first_; }
    // The longest content length seen (0 when there are no lines); only with everyLine.
    uint64_t Longest() const { return longest_; }
    // Bytes of the line not yet ended, its CR and Ctrl-Z included.
    uint64_t Open() const { return scan_.Open(); }
    // Where the scan stands, to read on from.
    const LineScanner& Scanner() const { return scan_; }
    bool Every() const { return every_; }

private:
    void Line(uint64_t content);
    bool every_;
    std::optional<uint64_t> first_;
    uint64_t longest_ = 0;
    LineScanner scan_;
};

// The record length a stream's lines imply (the first line's, or the longest with longest):
// its characters plus 2, at most kMaxRecLen; 2 for a stream without lines.
uint32_t StreamRecLen(const LineMeter& m, bool longest);

// How a stream is read.
struct StreamReading {
    std::string name;      // the input's, for messages
    uint64_t memLimit = 0; // what may be held in memory
    std::string workDir;   // where a spool file goes
    uint32_t recLen = 0;   // 0: derived from the stream
    bool longest = false;
    std::function<void(uint32_t)> lengthKnown;  // told a derived record length at once
    // The longest line the memory the system gives could hold: a longer one fails at once
    // (code 39), before the rest of it is spooled.
    uint64_t lineRoom = UINT64_MAX;
    uint64_t writeBehind = 0;  // the spool's WriteBehind step (0: none)
};

// What a stream input was read into; removes its spool file when it goes.
class StreamInput {
public:
    StreamInput() = default;
    ~StreamInput();
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    uint64_t size() const { return size_; }
    bool InMemory() const { return bool(memFd_); }

    // Reads fd to its end: into memory up to how.memLimit bytes, spooled into
    // <how.workDir>/MERVA___.XXXXXX (mode 0600) beyond, whose name is removed once the stream
    // has ended (the spool is then read through its descriptor). Returns the record length:
    // how.recLen, or when that is 0 the one its first line implies (its longest with
    // how.longest), which how.lengthKnown hears as soon as it is known. Code 10 when the input
    // cannot be read, 1 as soon as a line can no longer fit the record length, 39 as soon as it
    // can no longer fit how.lineRoom, 18 when the spool file cannot be
    // created, 14 when its drive is full, 19 for another write error; a stop request unwinds
    // with SortCancelled.
    uint32_t Read(int fd, const StreamReading& how, SortControl& ctl);
    // Moves what is held in memory to a spool file (without a name), when it and an entry for
    // each of its lines take more than `area` (one batch's sort area), so the sort stays within
    // its budget.
    void Fit(uint64_t area, const std::string& workDir);
    // A descriptor of its own onto what was read (-1 when none can be had).
    Fd Reader() const;
    // Removes the spool file's name at once; its space goes when the last descriptor closes.
    void RemoveSpool() noexcept;

private:
    void Spill(const std::string& workDir);
    void Append(const char* p, std::size_t n, const std::string& workDir);
    // Appends p[0, n) to the spool, which then holds `end` bytes.
    void WriteSpool(const char* p, std::size_t n, uint64_t end, const std::string& workDir);
    void EndSpool(const std::string& workDir);  // once the spool holds all of the stream
    Fd memFd_;    // what is read, while it is held in memory
    Fd spoolFd_;  // what is read, once it is spooled
    std::unique_ptr<OwnedFile> spoolFile_;
    uint64_t size_ = 0;
    uint64_t lines_ = 0;  // line ends read
    WriteBehind behind_;
};

}  // namespace merva
