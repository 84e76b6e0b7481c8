// Runs one sort on a worker thread and tells its owner, from that thread, as soon as it ends.
#pragma once

#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/state.h"

namespace merva {

enum class SortOutcome { Finished, Failed, Cancelled };

class SortRunner {
public:
    using OnEnd = std::function<void(SortOutcome)>;

    SortRunner() = default;
    ~SortRunner();  // cancels and joins a sort still running
    SortRunner(const SortRunner&) = delete;
    SortRunner& operator=(const SortRunner&) = delete;

    // Starts DoSortProc(S) on a new thread after S.ResetSort(). onEnd runs on the worker thread
    // when the sort has finished (all_done set), failed (errcode, G_Msg set; files cleaned up) or
    // been cancelled (files cleaned up). The worker then closes the sort's streams and releases
    // its memory (S.ReleaseSort), so until Join the owner touches none of those. Nothing the sort
    // throws escapes: memory no site claims is code 39, anything else code 41 with its text on
    // standard error. False when the thread cannot be created (errcode 41 and G_Msg set). S must
    // outlive the sort.
    bool Start(ProgramState& S, OnEnd onEnd);
    // Asks the worker to stop, waits for it, and removes what it leaves on disk. A cancel is not
    // a failure: errcode is unchanged. Does nothing when no sort runs.
    void Cancel();
    // Asks the worker to stop without waiting; safe from any thread (a signal watcher).
    void RequestStop();
    // Waits for the worker to end.
    void Join();
    bool Running() const;

private:
    std::jthread worker_;
    mutable std::mutex mu_;
    std::stop_source stop_;  // a copy of the worker's, for RequestStop from other threads
    std::atomic<bool> running_{false};
};

}  // namespace merva
