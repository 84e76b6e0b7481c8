#include "engine/io/write_behind.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace merva {

namespace {

// A file that cannot say (a pipe, a file system without it) leaves its writeback to the kernel.
bool CannotSay(int err) { return err == EINVAL || err == ENOSYS || err == ESPIPE; }

}  // namespace

int WriteBehind::Written(int fd, uint64_t end) {
    if (step_ == kEach) {
        // A failure shows again at the fsync; a file that cannot say needs none.
        if (end > started_)
            ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                              SYNC_FILE_RANGE_WRITE);
        started_ = end;
        return 0;
    }
    for (; step_ != 0 && end >= started_ + step_; started_ += step_) {
        int rc = ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(step_),
                                   SYNC_FILE_RANGE_WRITE);
        if (rc == 0 && started_ >= step_)
            rc = ::sync_file_range(fd, static_cast<off_t>(started_ - step_),
                                   static_cast<off_t>(step_),
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                       SYNC_FILE_RANGE_WAIT_AFTER);
        if (rc == 0) continue;
        if (CannotSay(errno)) {
            step_ = 0;
            return 0;
        }
        return errno;
    }
    return 0;
}

int WriteBehind::Finish(int fd, uint64_t end) {
    if (step_ == 0 || step_ == kEach) return 0;
    const uint64_t from = started_ >= step_ ? started_ - step_ : 0;
    if (end <= from) return 0;
    if (::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(end - from),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0 ||
        CannotSay(errno))
        return 0;
    return errno;
}

uint64_t WriteBehindStep(uint64_t groupRoom) {
    if (groupRoom == UINT64_MAX) return 0;
    // Two steps dirty: at most a quarter of the room.
    return std::max<uint64_t>(groupRoom / 8, 512u << 10);
}

}  // namespace merva
