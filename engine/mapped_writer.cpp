/*
 * Copies bytes into a shared mapping of the file, one window at a time. cur_ and lim_ start out
 * equal, so the first non-empty write falls through to PutSlow, which calls Slide whenever the two
 * meet. Slide drops the full window and maps the next, stopping at end_.
 */
#include "engine/mapped_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/text_stream.h"

namespace merva {

namespace {

uint64_t PageSize() {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

void ReserveFile(int fd, uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    // posix_fallocate returns its error number instead of setting errno.
    if (int err = ::posix_fallocate(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin)))
        throw IoError(err);
}

MappedWriter::MappedWriter(int fd, uint64_t begin, uint64_t end, std::size_t window)
    : fd_(fd), end_(end), window_(std::max<std::size_t>(window, PageSize())), next_(begin) {}

MappedWriter::~MappedWriter() {
    if (map_) ::munmap(map_, mapLen_);
}

uint64_t MappedWriter::Tell() const {
    // With 4096-byte pages and winStart_ at 5000, the mapping begins at 4096 and cur_ starts 904
    // bytes into it.
    return map_ ? winStart_ + static_cast<uint64_t>(cur_ - (map_ + (winStart_ % PageSize()))) : next_;
}

void MappedWriter::Slide() {
    if (map_) {
        // Must precede clearing map_, because Tell() then just returns next_.
        next_ = Tell();
        ::munmap(map_, mapLen_);
        map_ = nullptr;
    }
    if (next_ >= end_) throw IoError(EFBIG);  // more than the range was sized for
    const uint64_t start = next_ - next_ % PageSize();
    // window_ is at least a page, so stop lies past next_ even when next_ is mid-page.
    const uint64_t stop = std::min<uint64_t>(end_, start + window_);
    mapLen_ = static_cast<std::size_t>(stop - start);
    void* m = ::mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                     static_cast<off_t>(start));
    if (m == MAP_FAILED) throw IoError(errno);
    map_ = static_cast<char*>(m);
    winStart_ = next_;
    cur_ = map_ + (next_ - start);
    lim_ = map_ + mapLen_;
}

void MappedWriter::PutSlow(const char* p, std::size_t n) {
    while (n > 0) {
        if (cur_ == lim_) Slide();
        std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(lim_ - cur_));
        std::memcpy(cur_, p, k);
        cur_ += k;
        p += k;
        n -= k;
    }
}

}  // namespace merva
