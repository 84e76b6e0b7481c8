/*
 * Each Show drops the previous window, then tries mmap and falls back to pread, so pointers from
 * an earlier data() must not be kept.
 */
#include "engine/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "engine/text_stream.h"

namespace merva {

MappedWindow::~MappedWindow() { Unmap(); }

void MappedWindow::Unmap() {
    // map_ is null while copy_ backs the window, leaving nothing to unmap.
    if (map_) ::munmap(map_, mapLen_);
    map_ = nullptr;
    mapLen_ = 0;
    data_ = nullptr;
    size_ = 0;
}

void MappedWindow::Show(int fd, uint64_t offset, uint64_t length) {
    Unmap();
    if (length == 0) return;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset: with 4096-byte pages, offset 10000 and length 5000 give
    // start 8192, len 6808 and data_ 1808 bytes into the mapping.
    const uint64_t start = offset - offset % page;
    const uint64_t len = length + (offset - start);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                     static_cast<off_t>(start));
    if (p != MAP_FAILED) {
        ::madvise(p, len, MADV_WILLNEED);
        map_ = static_cast<char*>(p);
        mapLen_ = len;
        data_ = map_ + (offset - start);
        size_ = length;
        return;
    }
    if (copy_.capacity() < length && !copy_.Reserve(length)) throw IoError(ENOMEM);
    uint64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, copy_.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the range did; errno is not set then, hence EIO.
        if (n <= 0) throw IoError(n < 0 ? errno : EIO);
        got += static_cast<uint64_t>(n);
    }
    data_ = copy_.data();
    size_ = length;
}

}  // namespace merva
