// Interrupting signals (SIGINT, SIGTERM, SIGHUP) during a sort: they are blocked in every thread
// and taken by one watcher thread, which asks the sort to stop like a Cancel. Once the sort has
// cleaned up, the process ends by the same signal so a calling shell sees the interruption.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace merva {

class SignalWatcher {
public:
    // Blocks the signals in the calling thread (and so in threads it creates afterwards) and
    // starts the watcher; onSignal runs on the watcher thread.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    int Pending() const { return signal_; }
    // Stops the watcher; if a signal came, restores its default action and raises it again.
    void Finish();

private:
    std::function<void(int)> onSignal_;
    std::atomic<int> signal_{0};
    std::thread thread_;
    bool finished_ = false;
};

}  // namespace merva
