// Writes around the page cache: the runs of an input larger than the cache, which would only
// push out what is read, and large outputs in a memory group, whose page cache is the group's own
// memory. Elsewhere an output goes through the page cache, its writeback started chunk by chunk,
// which reached the disk sooner than these writes did.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/io/fd.h"

namespace merva {

// Below this many bytes an output goes through the page cache: the fsync that follows has little
// to wait for, and a second descriptor would cost more than it saves.
inline constexpr uint64_t kDirectFrom = 8u << 20;

// A second descriptor of an open regular file, opened with O_DIRECT, and the block its writes are
// aligned to (a whole number of pages, so a page is only ever written one way).
class DirectFile {
public:
    // fd's file opened again for direct I/O, `access` O_WRONLY, O_RDONLY or O_RDWR; nullptr
    // where it cannot be (no /proc, a file system without direct I/O, not a regular file).
    static std::unique_ptr<DirectFile> Open(int fd, int access = O_WRONLY);
    DirectFile(const DirectFile&) = delete;
    DirectFile& operator=(const DirectFile&) = delete;

    int fd() const { return fd_.get(); }
    std::size_t block() const { return block_; }
    // False once a direct write was refused; the rest then goes through the page cache.
    bool usable() const { return usable_.load(std::memory_order_relaxed); }
    void Refuse() { usable_.store(false, std::memory_order_relaxed); }
    // Bytes the direct descriptor took.
    uint64_t written() const { return written_.load(std::memory_order_relaxed); }
    void Count(uint64_t n) { written_.fetch_add(n, std::memory_order_relaxed); }

private:
    DirectFile(Fd fd, std::size_t block) : fd_(std::move(fd)), block_(block) {}
    Fd fd_;
    std::size_t block_;
    std::atomic<bool> usable_{true};
    std::atomic<uint64_t> written_{0};
};

// Memory aligned for direct writes, given back when it goes. Large or page-aligned blocks are
// pages of their own: from the allocator, blocks of varying sizes at a page's alignment left its
// heap holding several times what was in use (in a small memory cgroup, the difference ended the
// sort).
struct AlignedBytes {
    struct Free {
        Free() noexcept : mapped(0) {}
        explicit Free(std::size_t length) noexcept : mapped(length) {}
        std::size_t mapped;  // the length of a block of its own pages; 0 from the allocator
        void operator()(char* p) const noexcept;
    };
    std::unique_ptr<char, Free> p;
    std::size_t size = 0;
    // Makes room for n bytes; the old contents are not kept. Throws std::bad_alloc.
    void Reserve(std::size_t n, std::size_t align);
    char* data() const { return p.get(); }
};

// The blocks that stretches written side by side share, put together from their parts and
// written directly like the rest once whole: a buffered write would wait for every direct write
// in flight. A block that never becomes whole (the file's last) goes the ordinary way at Finish.
class SharedBlocks {
public:
    SharedBlocks(DirectFile& direct, int fd) : direct_(direct), fd_(fd) {}
    // Adds the bytes [p, p + n) at file offset `at`, all inside one block. 0 or the errno.
    int Add(uint64_t at, const char* p, std::size_t n);
    // Writes what is left; call once no stretch adds any more. 0 or the errno.
    int Finish();

private:
    struct Part {
        AlignedBytes bytes;
        std::size_t filled = 0;
        std::size_t lo = SIZE_MAX, hi = 0;  // the bytes the parts cover
    };
    DirectFile& direct_;
    int fd_;
    std::mutex mu_;
    std::map<uint64_t, Part> open_;  // by the block's offset
};

// One writer's stretch of a file, written in order from `from`. The caller puts buffers aligned
// to the block, with its bytes starting at Head(); the whole blocks go through the direct
// descriptor (a partial first block is kept and completed by the next buffer), and the partial
// blocks at the stretch's two ends through the ordinary one, since a neighbouring stretch may
// hold the rest of them (or to `shared`, which puts them together). Without a DirectFile every
// byte goes through the ordinary descriptor.
class DirectStretch {
public:
    DirectStretch(DirectFile* direct, int fd, uint64_t from, SharedBlocks* shared = nullptr);
    DirectStretch(const DirectStretch&) = delete;
    DirectStretch& operator=(const DirectStretch&) = delete;

    // Where the next buffer's bytes start: the stretch's position within its block.
    std::size_t Head() const { return HeadAt(pos_); }
    // The same for a buffer that is to start at file offset `at`.
    std::size_t HeadAt(uint64_t at) const {
        return direct_ ? static_cast<std::size_t>(at % block_) : 0;
    }
    // Writes buf[Head(), Head() + n); buf[0, Head()) is scratch. 0 or the errno.
    int Put(char* buf, std::size_t n);
    // Writes what is kept of a partial last block. 0 or the errno.
    int Finish();
    uint64_t Pos() const { return pos_; }

private:
    int Edge(const char* p, std::size_t n, uint64_t at);  // bytes of a block shared with another

    DirectFile* direct_;
    SharedBlocks* shared_;
    int fd_;
    std::size_t block_;
    uint64_t pos_;
    // The stretch's own bytes of the block pos_ is in, when the block's start is its own too.
    std::unique_ptr<char[]> carry_;
    std::size_t carried_ = 0;
    bool ownsBlock_;
};

}  // namespace merva
