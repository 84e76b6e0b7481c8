// Writing a byte range of a file through a small mapped window that slides along it. Writing
// into the page cache this way skips the copy through a buffer and a system call per block, and
// lets several threads fill disjoint ranges of one file at once; the window keeps the memory the
// process holds small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace merva {

// Extends fd so that [0, end) has blocks reserved, turning a full disk into an error now rather
// than a fault while the mapping is written. Throws IoError.
void ReserveFile(int fd, uint64_t begin, uint64_t end);

class MappedWriter {
public:
    // Writes [begin, end) of fd, which must already be at least `end` bytes long.
    MappedWriter(int fd, uint64_t begin, uint64_t end, std::size_t window = 8u << 20);
    ~MappedWriter();
    MappedWriter(const MappedWriter&) = delete;
    MappedWriter& operator=(const MappedWriter&) = delete;

    void Put(const char* p, std::size_t n) {
        if (n <= static_cast<std::size_t>(lim_ - cur_)) {
            std::memcpy(cur_, p, n);
            cur_ += n;
            return;
        }
        PutSlow(p, n);
    }
    // Content followed by CR LF.
    void PutLine(const char* p, std::size_t n) {
        if (n + 2 <= static_cast<std::size_t>(lim_ - cur_)) {
            std::memcpy(cur_, p, n);
            cur_[n] = '\r';
            cur_[n + 1] = '\n';
            cur_ += n + 2;
            return;
        }
        PutSlow(p, n);
        PutSlow("\r\n", 2);
    }
    // File offset of the next byte.
    uint64_t Tell() const;

private:
    void PutSlow(const char* p, std::size_t n);
    void Slide();  // maps the next window
    int fd_;
    uint64_t end_;
    std::size_t window_;
    uint64_t winStart_ = 0;   // file offset of cur_ when the window was mapped
    char* map_ = nullptr;
    std::size_t mapLen_ = 0;
    char* cur_ = nullptr;
    char* lim_ = nullptr;
    uint64_t next_;  // file offset where the next window starts
};

}  // namespace merva
