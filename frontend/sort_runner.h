// Runs one sort on a worker thread and tells its owner, from that thread, as soon as it ends.
#pragma once

#include <functional>
#include <memory>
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
    // been cancelled (files cleaned up). False when the thread cannot be created (errcode 41 and
    // G_Msg set). S must outlive the sort.
    bool Start(ProgramState& S, OnEnd onEnd);
    // Asks the worker to stop, waits for it, and removes what it leaves on disk. A cancel is not
    // a failure: errcode is unchanged. Does nothing when no sort runs.
    void Cancel();
    // Waits for the worker to end.
    void Join();
    bool Running() const;

private:
    std::jthread worker_;
    ProgramState* S_ = nullptr;
};

}  // namespace merva
