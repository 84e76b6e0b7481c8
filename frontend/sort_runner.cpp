#include "frontend/sort_runner.h"

#include <new>
#include <system_error>

#include "engine/driver.h"
#include "engine/errors.h"

namespace merva {

namespace {

SortOutcome RunSort(ProgramState& S) {
    try {
        try {
            DoSortProc(S);
            return SortOutcome::Finished;
        } catch (const std::bad_alloc&) {
            // Memory that ran out somewhere no site checks: still a failure with a message.
            Fail(S, kSortBuffer);
        }
    } catch (const SortFailure&) {
        return SortOutcome::Failed;
    } catch (const SortCancelled&) {
        return SortOutcome::Cancelled;
    }
}

}  // namespace

SortRunner::~SortRunner() { Cancel(); }

bool SortRunner::Start(ProgramState& S, OnEnd onEnd) {
    Join();
    S.ResetSort();
    running_ = true;
    try {
        std::lock_guard<std::mutex> lock(mu_);
        worker_ = std::jthread([this, &S, onEnd = std::move(onEnd)](std::stop_token st) {
            S.stop = st;
            SortOutcome out = RunSort(S);
            // The owner hears first, once nothing uncommitted is left under a name: closing a
            // large removed work file or output gives its pages and blocks back to the system,
            // which can take seconds.
            S.RemoveUncommittedFiles();
            if (onEnd) onEnd(out);
            // Whatever the outcome, the sort's streams and memory go now, not at the next Start.
            S.ReleaseSort();
            running_ = false;
        });
        stop_ = worker_.get_stop_source();
    } catch (const std::system_error&) {
        running_ = false;
        S.errcode = kThreadStart;
        S.G_Msg = ErrMsg(kThreadStart);
        return false;
    }
    return true;
}

void SortRunner::RequestStop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.request_stop();
}

void SortRunner::Cancel() {
    RequestStop();
    Join();
}

void SortRunner::Join() {
    if (worker_.joinable()) worker_.join();
}

bool SortRunner::Running() const { return running_; }

}  // namespace merva
