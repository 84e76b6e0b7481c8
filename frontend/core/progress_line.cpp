/*
 * Keeps a status line up to date from a thread that lives no longer than its object. The
 * constructor decides whether that thread starts; its loop samples the shared progress counters,
 * feeds them to the estimate, overwrites the line and sleeps until the next refresh or a stop. The
 * destructor raises the stop flag, joins the thread and only then erases the line.
 */
#include "frontend/core/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "engine/runtime/job_progress.h"
#include "engine/base/parallel.h"
#include "engine/io/fd.h"

namespace merva {

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(250);

const char* StageName(Stage s) {
    switch (s) {
        case Stage::Read: return "reading";
        case Stage::Sort: return "sorting";
        case Stage::Runs: return "writing runs";
        case Stage::Merge: return "merging";
        case Stage::Output: return "writing output";
        case Stage::Sync: return "syncing output";
    }
    return "starting";
}

// A progress line is not worth failing for: a write error is let go.
void Emit(int fd, const std::string& s) { WriteFull(fd, s.data(), s.size()); }

}  // namespace

std::string ProgressLine::Format(Stage stage, bool started, int percent, double bytesPerSecond,
                                 double secondsLeft) {
    char left[32] = "-:--";
    if (secondsLeft >= 0) {
        // Adding a half rounds to the nearest second: 2.4 shows as 0:02. From an hour up the
        // minutes wrap at 60, so 3725 gives 1, 62 % 60 = 2 and 5, shown as 1:02:05.
        const auto secs = static_cast<long>(secondsLeft + 0.5);
        if (secs >= 3600)
            std::snprintf(left, sizeof left, "%ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
        else
            std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "mervapm: %s %3d%%  %.1f MB/s  %s left",
                  started ? StageName(stage) : "starting", percent, bytesPerSecond / 1e6, left);
    return buf;
}

ProgressLine::ProgressLine(const ProgramState& S, int fd, bool force)
    : S_(S), fd_(fd), start_(std::chrono::steady_clock::now()) {
    // Sorted lines on the terminal would be overdrawn by the line.
    const bool outputOnTerminal = S.OutName == kStdName && ::isatty(STDOUT_FILENO) == 1;
    // Without a thread of its own there is simply no progress line.
    if (!S.Quiet && (force || (::isatty(fd) == 1 && !outputOnTerminal)))
        TryStartThread(thread_, "progress", [this] { Loop(); });
}

ProgressLine::~ProgressLine() {
    if (!thread_.joinable()) return;
    {
        // Setting the flag under the mutex keeps the loop from missing it between its test and its
        // sleep, which would hold up the join for a whole refresh.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // After the join no other thread writes drawn_ or the line, and a thread stopped before its
    // first draw has nothing to erase.
    if (drawn_) Emit(fd_, "\r\033[K");
}

void ProgressLine::Draw() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto& p = *S_.progress;
    const uint64_t recs = p.recordsRead.load();
    const JobWork w = MeasureJob(p, recs);
    estimate_.Sample(w, secs);
    shown_ = std::max(shown_, JobPercent(p, recs));
    const bool started = static_cast<Phase>(p.phase.load()) != Phase::Idle;
    std::string line = Format(estimate_.Current(), started, shown_, estimate_.StageRate(),
                              w.known ? estimate_.SecondsLeft() : -1);
    // The line goes back to column one and clears to its end, or the tail of a longer earlier line
    // would remain.
    Emit(fd_, "\r" + line + "\033[K");
    drawn_ = true;
}

void ProgressLine::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        Draw();
        cv_.wait_for(lock, kRefresh, [this] { return stop_; });
    }
}

}  // namespace merva
