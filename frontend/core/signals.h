// Interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) during a sort: they are blocked in every
// thread and taken by one watcher thread, which asks the sort to stop like a Cancel. Once the sort
// has cleaned up, the process ends by the same signal so a calling shell sees the interruption.
// The watcher is stopped through a channel of its own, so no signal from outside can switch it
// off; every other signal keeps its default meaning, and one the program was started with
// ignored (nohup, a background job) stays ignored.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "engine/base/fd.h"

namespace merva {

// SIGPIPE as the caller left it. Ignored at start (`trap '' PIPE`), it stays ignored: a stream
// output whose reader went away is then an output error like any other. Otherwise it is blocked
// in this thread and so in every thread started later: the write fails with EPIPE, the sort
// removes its files, and only then does the program end by SIGPIPE. Call before any thread.
void HoldPipeSignal();
// Whether the caller ignored SIGPIPE (after HoldPipeSignal).
bool PipeSignalIgnored();
// A write to a reader gone outside a sort: ends the process by SIGPIPE unless the caller
// ignored it; then returns.
void EndByPipeSignal();

class SignalWatcher {
public:
    // Blocks the signals in the calling thread (and so in threads it creates afterwards) and
    // starts the watcher; onSignal runs on the watcher thread. Throws std::system_error when the
    // watcher cannot be set up (no descriptor or thread); the signals are then left as they were.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Stops the watcher; if a signal came and `interrupted` (it stopped what it was meant to),
    // restores its default action and raises it again. A signal that came too late to stop
    // anything (the output was already in place) ends nothing.
    void Finish(bool interrupted = true);

private:
    // Room for the dialog's cancel, which the watcher posts to the toolkit.
    static constexpr std::size_t kWatcherStack = 256u << 10;
    bool StartThread();
    void Watch();
    void Stop();

    std::function<void(int)> onSignal_;
    std::atomic<int> signal_{0};
    sigset_t set_;
    sigset_t previous_;  // the mask before
    Fd signalFd_;
    Fd stopFd_;
    pthread_t thread_{};
    bool finished_ = false;
};

}  // namespace merva
