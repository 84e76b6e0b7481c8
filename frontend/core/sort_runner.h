// Runs one sort on a worker thread and tells its owner, from that thread, as soon as it ends.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/driver/sort.h"
#include "frontend/core/state.h"

namespace merva {

enum class SortOutcome { Finished, Failed, Cancelled };

// How a sort ended, as its owner acts on it.
inline SortOutcome OutcomeOf(const SortReport& r) {
    return r.code != 0 ? SortOutcome::Failed
                       : r.cancelled ? SortOutcome::Cancelled : SortOutcome::Finished;
}

// The settings a sort is started with, as the command line or the dialog filled them in: the
// first eight keys (the key rows) with the arguments they were written as.
SortConfig ConfigOf(const ProgramState& S);

// Keeps how a sort ended where the front end reports it from: errcode, G_Msg and G_Detail of a
// failure (errcode is left as it was otherwise), and the counts.
void KeepReport(ProgramState& S, const SortReport& r);

class SortRunner {
public:
    using OnEnd = std::function<void(const SortReport&)>;

    SortRunner() = default;
    ~SortRunner();  // cancels and joins a sort still running
    SortRunner(const SortRunner&) = delete;
    SortRunner& operator=(const SortRunner&) = delete;

    // Starts DoSortProc(config) on a new thread. onEnd runs on the worker thread when the sort
    // has ended, with every file it did not commit already gone; the worker then lets go of what
    // the sort held. probes (may be null) stand for the system. False when the thread cannot be
    // created.
    bool Start(SortConfig config, OnEnd onEnd, Probes* probes = nullptr);
    // The same sort on the calling thread, returning when it has ended; RequestStop from another
    // thread stops it as it stops a worker. For a front end with nothing else to do meanwhile: a
    // thread of its own cost a small sort more than the sorting.
    void Run(SortConfig config, OnEnd onEnd, Probes* probes = nullptr);
    // The running (or last) sort's counters.
    Progress& progress() { return control_.progress; }
    // Asks the worker to stop, waits for it, and lets it remove what it leaves on disk. A cancel
    // is not a failure. Does nothing when no sort runs.
    void Cancel();
    // Asks the worker to stop without waiting; safe from any thread (a signal watcher).
    void RequestStop();
    // Waits for the worker to end.
    void Join();
    bool Running() const;

private:
    void Prepare(SortConfig config, Probes* probes);
    // The sort itself, on whichever thread runs it.
    void Sort(const OnEnd& onEnd, std::stop_token st);

    std::jthread worker_;
    mutable std::mutex mu_;
    // A copy of the worker's, or Run's own, for RequestStop from other threads.
    std::stop_source stop_;
    std::atomic<bool> running_{false};
    SortConfig config_;
    SortControl control_;
};

}  // namespace merva
