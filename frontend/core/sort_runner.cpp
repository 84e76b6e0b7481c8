/*
 * Carries the settings from the program state into a sort, runs it and copies its result back.
 * Start and Run share Prepare and Sort and differ in the thread used: a new worker or the caller's
 * own. Prepare joins the former worker before it replaces config_ and resets the counters, which
 * that worker may still be using. Stop requests from other threads go through stop_, guarded by
 * mu_.
 */
#include "frontend/core/sort_runner.h"

#include <utility>

#include "engine/base/parallel.h"
#include "engine/runtime/stop_channel.h"
#include "frontend/mervapm.h"

namespace merva {

SortConfig ConfigOf(const ProgramState& S) {
    SortConfig c;
    c.input = S.InputName;
    c.output = S.OutName;
    std::size_t i = 0;
    S.Keys.ForEach([&](const KeyEntry& k) {
        // Keys past the last row are left out together with their arguments. A key without
        // argument text gets an empty string, so both lists stay equally long.
        if (i < static_cast<std::size_t>(ids::kKeyRows)) {
            c.keys.push_back(k);
            c.keyArgs.push_back(i < S.KeyArgs.size() ? S.KeyArgs[i] : std::string());
        }
        ++i;
    });
    c.recordLength = S.RecLen;
    c.longest = S.Longest;
    c.workDir = S.workdisk;
    c.memory = S.MemOption;
    c.lfOnly = S.LfOnly;
    c.memoryPercent = S.MemShare;
    c.threads = S.Threads;
    c.moreInputs = S.MoreInputs;
    c.unique = S.Unique;
    c.check = S.Check;
    c.merge = S.Merge;
    c.compress = S.Compress;
    return c;
}

void KeepReport(ProgramState& S, const SortReport& r) {
    S.TotalRecs = r.recordsRead;
    S.OutCount = r.recordsWritten;
    S.BatchesRead = r.batches;
    S.DirectBytes = r.directBytes;
    if (r.code != 0) {
        S.errcode = r.code;
        S.G_Msg = r.message;
        S.G_Detail = r.detail;
    }
}

SortRunner::~SortRunner() { Cancel(); }

void SortRunner::Prepare(SortConfig config, Probes* probes) {
    Join();
    config_ = std::move(config);
    control_.progress.Reset();
    control_.probes = probes;
    // Set before the worker exists; set afterwards, it could overwrite the false of a sort that
    // has already ended.
    running_ = true;
}

void SortRunner::Sort(const OnEnd& onEnd, std::stop_token st) {
    // Writes that wait for a slow reader also wait on this, so a stop reaches them.
    StopChannel channel(st);
    control_.stop = st;
    control_.stopFd = channel.fd();
    SortReport report = DoSortProc(config_, control_);
    // The owner hears first: closing a large removed work file or output gives its pages and
    // blocks back to the system, which can take seconds.
    if (onEnd) onEnd(report);
    report.remains.reset();
    control_.stopFd = -1;
    running_ = false;
}

bool SortRunner::Start(SortConfig config, OnEnd onEnd, Probes* probes) {
    Prepare(std::move(config), probes);
    // Held until stop_ belongs to the new worker, so a RequestStop made meanwhile, even from
    // onEnd, waits and does not go to the former sort's source.
    std::lock_guard<std::mutex> lock(mu_);
    const bool started = TryStartThread(
        worker_, "worker",
        [this, onEnd = std::move(onEnd)](std::stop_token st) { Sort(onEnd, std::move(st)); });
    if (!started) {
        running_ = false;
        return false;
    }
    stop_ = worker_.get_stop_source();
    return true;
}

void SortRunner::Run(SortConfig config, OnEnd onEnd, Probes* probes) {
    Prepare(std::move(config), probes);
    std::stop_token st;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A stop source once triggered stays triggered, so without a new one an earlier Cancel
        // would stop this sort at its start.
        stop_ = std::stop_source();
        st = stop_.get_token();
    }
    Sort(onEnd, std::move(st));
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
