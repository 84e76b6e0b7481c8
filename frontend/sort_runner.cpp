#include "frontend/sort_runner.h"

#include <exception>
#include <new>

#include "engine/driver.h"
#include "engine/errors.h"
#include "engine/parallel.h"
#include "engine/stop_channel.h"
#include "frontend/report.h"

namespace merva {

namespace {

SortOutcome RunSort(ProgramState& S) {
    try {
        try {
            DoSortProc(S);
            return SortOutcome::Finished;
        } catch (const SortFailure&) {
            throw;
        } catch (const SortCancelled&) {
            throw;
        } catch (const std::bad_alloc&) {
            // Memory that ran out where no site gives it a code of its own: the batch sort.
            Fail(S, kSortBuffer);
        } catch (const std::exception& e) {
            // Nothing else may end the process: whatever it was is a failure with its text.
            PrintFailure(e.what());
            Fail(S, kThreadStart);
        } catch (...) {
            Fail(S, kThreadStart);
        }
    } catch (const SortFailure&) {
        return SortOutcome::Failed;
    } catch (const SortCancelled&) {
        RemoveSortFiles(S);
        return SortOutcome::Cancelled;
    } catch (...) {
        // The clean-up itself failed (no memory even for the message): still an end, not a crash.
        S.errcode = kThreadStart;
        return SortOutcome::Failed;
    }
}

}  // namespace

SortRunner::~SortRunner() { Cancel(); }

bool SortRunner::Start(ProgramState& S, OnEnd onEnd) {
    Join();
    S.ResetSort();
    running_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    const bool started = TryStartThread(
        worker_, "worker", [this, &S, onEnd = std::move(onEnd)](std::stop_token st) {
            // Writes that wait for a slow reader also wait on this, so a stop reaches them.
            StopChannel channel(st);
            S.stop = st;
            S.stopFd = channel.fd();
            SortOutcome out = RunSort(S);
            // Whatever the outcome, the sort's streams and memory go now, not at the next Start.
            S.ReleaseSort();
            S.stopFd = -1;
            running_ = false;
            if (onEnd) onEnd(out);
        });
    if (!started) {
        running_ = false;
        S.errcode = kThreadStart;
        S.G_Msg = ErrMsg(kThreadStart);
        return false;
    }
    stop_ = worker_.get_stop_source();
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
