#include "frontend/sort_runner.h"

#include <exception>
#include <new>

#include "engine/driver.h"
#include "engine/errors.h"
#include "engine/parallel.h"
#include "engine/stop_channel.h"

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
            Fail(S, kThreadStart, e.what());
        } catch (...) {
            Fail(S, kThreadStart);
        }
    } catch (const SortFailure&) {
        return SortOutcome::Failed;
    } catch (const SortCancelled&) {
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
            // The owner hears first, once nothing uncommitted is left under a name: closing a
            // large removed work file or output gives its pages and blocks back to the system,
            // which can take seconds.
            S.RemoveUncommittedFiles();
            if (onEnd) onEnd(out);
            // Whatever the outcome, the sort's streams and memory go now, not at the next Start.
            S.ReleaseSort();
            S.stopFd = -1;
            running_ = false;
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
