#include "frontend/core/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "engine/base/seams.h"

namespace merva {

namespace {

// The interrupting signals the program was not told to ignore.
sigset_t WatchedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

sigset_t PipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

void HoldPipeSignal() {
    if (PipeSignalIgnored()) return;
    const sigset_t pipe = PipeSet();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool PipeSignalIgnored() {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void EndByPipeSignal() {
    if (PipeSignalIgnored()) return;
    // The failed write left the signal pending on this thread; unblocking delivers it.
    const sigset_t pipe = PipeSet();
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)), set_(WatchedSet()) {
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    signalFd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
    const bool haveFds = signalFd_ && stopFd_;
    const int err = haveFds ? EAGAIN : errno;
    if (!haveFds || !StartThread()) {
        signalFd_.reset();
        stopFd_.reset();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        throw std::system_error(err, std::generic_category(), "signal watcher");
    }
}

SignalWatcher::~SignalWatcher() { Stop(); }

// A thread of its own making, not a std::thread: the watcher only polls and posts, so a small
// stack does, and with no state on the heap to free as it ends it never sets up a heap arena.
// Those two were most of what the watcher cost a sort of a small file.
bool SignalWatcher::StartThread() {
    if (MERVA_SEAM("MERVA_FAIL_THREAD", "watcher")) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(PTHREAD_STACK_MIN, kWatcherStack));
    const int err = pthread_create(&thread_, &attr, [](void* self) -> void* {
        static_cast<SignalWatcher*>(self)->Watch();
        return nullptr;
    }, this);
    pthread_attr_destroy(&attr);
    return err == 0;
}

void SignalWatcher::Watch() {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        signalfd_siginfo info {};
        if (::read(signalFd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int expected = 0;
        const int sig = static_cast<int>(info.ssi_signo);
        if (signal_.compare_exchange_strong(expected, sig) && onSignal_) onSignal_(sig);
    }
}

void SignalWatcher::Stop() {
    if (finished_) return;
    finished_ = true;
    const uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // An eventfd written once cannot be full.
    }
    pthread_join(thread_, nullptr);
    signalFd_.reset();
    stopFd_.reset();
}

void SignalWatcher::Finish(bool interrupted) {
    Stop();
    int sig = signal_;
    if (sig != 0 && interrupted) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        raise(sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
}

}  // namespace merva
