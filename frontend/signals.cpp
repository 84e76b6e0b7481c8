/*
 * Takes blocked signals with sigwait on one thread, so onSignal runs as ordinary code and not
 * inside a signal handler. Finish joins that thread before it reads the recorded signal.
 */
#include "frontend/signals.h"

#include <pthread.h>
#include <signal.h>

namespace merva {

namespace {

// SIGUSR2 only wakes the watcher at the end.
sigset_t WatchedSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    sigset_t set = WatchedSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGUSR2) return;
            int expected = 0;
            // The exchange succeeds only from 0: after SIGINT, a SIGTERM changes nothing and
            // onSignal is not called again.
            if (signal_.compare_exchange_strong(expected, sig) && onSignal_) onSignal_(sig);
        }
    });
}

SignalWatcher::~SignalWatcher() {
    if (!finished_) {
        // Blocked in the watcher too, so it stays pending until sigwait takes it.
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }
}

void SignalWatcher::Finish() {
    if (finished_) return;
    finished_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
    int sig = signal_;
    if (sig != 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // Still blocked in this thread, so it stays pending until the unblocking below delivers
        // it.
        raise(sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
}

}  // namespace merva
