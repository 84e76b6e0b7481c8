/*
 * The closing half of Fd: reset drops close errors, while Close reports them, counting EINTR as
 * success.
 */
#include "engine/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace merva {

void Fd::reset(int fd) {
    // Resetting to the descriptor already held must leave it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int Fd::Close() {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace merva
