#include "frontend/core/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "engine/runtime/job_progress.h"
#include "engine/base/parallel.h"

namespace merva {

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(250);

const char* PhaseName(Phase p) {
    switch (p) {
        case Phase::Reading: return "reading";
        case Phase::Sorting: return "sorting";
        case Phase::WritingRuns: return "writing runs";
        case Phase::Merging: return "merging";
        case Phase::WritingOutput: return "writing output";
        case Phase::Done: return "done";
        case Phase::Idle: break;
    }
    return "starting";
}

void WriteAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;  // a progress line is not worth failing for
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::string ProgressLine::Format(Phase phase, int percent, uint64_t bytesRead, double seconds) {
    const double mb = static_cast<double>(bytesRead) / 1e6;
    const double rate = seconds > 0 ? mb / seconds : 0;
    const auto secs = static_cast<long>(seconds);
    char buf[160];
    std::snprintf(buf, sizeof buf, "mervapm: %s %3d%%  %.1f MB/s  %ld:%02ld", PhaseName(phase),
                  percent, rate, secs / 60, secs % 60);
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
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (drawn_) WriteAll(fd_, "\r\033[K");
}

void ProgressLine::Draw() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto& p = *S_.progress;
    std::string line = Format(static_cast<Phase>(p.phase.load()), JobPercent(p, p.recordsRead.load()),
                              p.bytesRead.load(), secs);
    WriteAll(fd_, "\r" + line + "\033[K");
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
