// The program's text streams. Reading turns CR LF into '\n' (also across block fills), keeps
// a lone CR as data and drops a Ctrl-Z that is the very last byte of the file (for the ranks of
// a distributed sort, which seek between records); writing is of bytes, in large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/fd.h"
#include "engine/io/write_behind.h"

namespace merva {

inline constexpr std::size_t kBlockSize = 4u << 20;

// An I/O error of the stream layer; the caller turns it into its site's code.
struct IoError : std::runtime_error {
    int err;
    explicit IoError(int e) : std::runtime_error("I/O error"), err(e) {}
};

// Throws what a WriteAll error means: SortCancelled for ECANCELED, else IoError.
[[noreturn]] void ThrowWriteError(int err);

class TextReader {
public:
    enum class Line { Ok, End, TooLong };

    // Reads fd, and closes it when it goes with ownsFd.
    TextReader(int fd, bool ownsFd, std::size_t block = kBlockSize);
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // The next line, as its content without the line end; a last line without one is read as if
    // it had one. The view lives until the next call. TooLong: the content is longer than
    // maxContent (nothing of it is returned). Throws IoError.
    Line ReadLine(std::string_view& content, uint64_t maxContent = UINT64_MAX);
    // Passes over the next line without keeping it and returns the length its content has in
    // memory (the same conversions as ReadLine); nullopt at the end. Once the length is known to
    // pass `cap` it returns at once, a length above cap, leaving the reader inside the line.
    std::optional<uint64_t> SkipLine(uint64_t cap = UINT64_MAX);
    // Physical offset just after the last line returned.
    uint64_t Tell() const { return pos_; }
    // Resumes reading exactly at a physical offset.
    void Seek(uint64_t offset);
    int fd() const { return fd_; }

    // For the tests: every read at or beyond this physical offset fails with EIO.
    void FailReadsFrom(uint64_t offset) { failFrom_ = offset; }

private:
    bool Fill();  // false at end of file

    Fd owned_;
    int fd_;
    std::size_t block_;
    std::vector<char> buf_;
    std::size_t beg_ = 0, end_ = 0;  // unread bytes buf_[beg_, end_)
    uint64_t pos_ = 0;               // physical offset of buf_[beg_]
    uint64_t filePos_ = 0;           // physical offset of buf_[end_]
    bool eof_ = false;
    bool sequential_ = false;  // read() rather than pread(): a pipe, a terminal
    uint64_t failFrom_ = UINT64_MAX;
};

class TextWriter {
public:
    // Writes fd, and closes it when it goes with ownsFd: without flushing, so an unfinished
    // file is discarded, not completed.
    TextWriter(int fd, bool ownsFd, std::size_t block = kBlockSize);
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Writes content followed by CR LF ('\n' becomes CR LF), or by LF alone once EndLinesWithLf.
    void WriteLine(std::string_view content) {
        if (content.size() + 2 > buf_.size() - used_) return WriteLong(content);
        char* d = buf_.data() + used_;
        // An empty view may have a null data(), which memcpy must not see.
        if (!content.empty()) __builtin_memcpy(d, content.data(), content.size());
        // Both bytes always fit; with LF alone the second is overwritten by what follows.
        d[content.size()] = eol0_;
        d[content.size() + 1] = '\n';
        used_ += content.size() + eolLen_;
    }
    void EndLinesWithLf(bool lf) {
        eol0_ = lf ? '\n' : '\r';
        eolLen_ = lf ? 1 : 2;
    }
    // Writes bytes as they are.
    void Write(const void* data, std::size_t n);
    void Flush();                 // throws IoError
    void Sync();                  // Flush + fsync; throws IoError
    void Close();                 // Flush + close; throws IoError
    uint64_t Tell() const { return written_ + used_; }
    // Flushes and goes on writing at `offset`, after bytes that were put into the file directly.
    void SkipTo(uint64_t offset);
    int fd() const { return fd_; }
    // For a non-blocking output: writes wait for room or for stopFd (see WriteAll).
    void StopWith(int stopFd) { stopFd_ = stopFd; }
    // What it writes from here on is written back as it goes (see WriteBehind).
    void BoundDirty(uint64_t step) { behind_ = WriteBehind(step, Tell()); }
    int stopFd() const { return stopFd_; }

private:
    void WriteLong(std::string_view content);
    Fd owned_;
    int fd_;
    std::size_t block_;
    std::vector<char> buf_;  // block_ bytes from the first Write on
    std::size_t used_ = 0;
    uint64_t written_ = 0;
    WriteBehind behind_;
    char eol0_ = '\r';
    std::size_t eolLen_ = 2;
    int stopFd_ = -1;
};

// Size of a file in bytes; 0 if it cannot be queried.
uint64_t GetFileSize(const std::string& filename);

}  // namespace merva
