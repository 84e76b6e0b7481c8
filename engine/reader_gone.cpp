#include "engine/reader_gone.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include "engine/errors.h"
#include "engine/stream_input.h"
#include "engine/text_stream.h"

namespace merva {

bool OutputReaderGone(const ProgramState& S) {
    if (!S.fout || S.fout->fd() < 0) return false;
    const int fd = S.fout->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    // A pipe without readers polls as an error, a socket shut by its peer as hung up.
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void EndIfReaderGone(ProgramState& S) {
    if (!S.CommandLine || !OutputReaderGone(S)) return;
    // A caller that ignores SIGPIPE (`trap '' PIPE`) asks for the write error instead.
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    // The owners remove what was not committed; nothing else runs on the sort's behalf now.
    S.ReleaseSort();
    // SIGPIPE was blocked (or ignored) so that the write failed and we could clean up first.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
}

}  // namespace merva
