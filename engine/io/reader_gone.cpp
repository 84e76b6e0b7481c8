#include "engine/io/reader_gone.h"

#include <poll.h>
#include <sys/stat.h>

namespace merva {

bool OutputReaderGone(int fd) {
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    // A pipe without readers polls as an error, a socket shut by its peer as hung up.
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace merva
