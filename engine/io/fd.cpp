#include "engine/io/fd.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace merva {

ssize_t ReadSome(int fd, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t ReadAt(int fd, void* buf, std::size_t n, uint64_t off) {
    for (;;) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t ReadFullAt(int fd, void* buf, std::size_t n, uint64_t off) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ReadAt(fd, static_cast<char*>(buf) + got, n - got, off + got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The most one write(2) or pwrite(2) to the page cache hands over. The page cache takes a write in
// folios of about its size, and on a virtual machine that gives its free memory back to the host,
// large ones come from memory the host must give back first, which made every other sort several
// times slower; smaller writes cost more calls.
constexpr std::size_t kMaxWrite = 256u << 10;

int WriteFull(int fd, const void* data, std::size_t n, std::size_t* done) {
    const char* p = static_cast<const char*>(data);
    std::size_t put = 0;
    int err = 0;
    while (put < n) {
        const ssize_t w = ::write(fd, p + put, n - put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w == 0 ? ENOSPC : errno;
            break;
        }
        put += static_cast<std::size_t>(w);
    }
    if (done) *done = put;
    return err;
}

int WriteFullAt(int fd, const void* data, std::size_t n, uint64_t off) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, std::min(n, kMaxWrite), static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        p += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return 0;
}

int WriteAll(int fd, const char* p, std::size_t n, int stopFd) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min(n, kMaxWrite));
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w == 0) return ENOSPC;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errno;
        // A reader that stops reading must not make the sort deaf to a stop request.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return errno;
        if (fds[1].revents & POLLIN) return ECANCELED;
    }
    return 0;
}

}  // namespace merva
