// One self-updating line on a terminal while an unattended sort runs: the stage, the whole job's
// percentage, the rate of this stage and the time left, read from the engine's progress counters
// a few times a second, erased at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/runtime/job_progress.h"
#include "frontend/core/state.h"

namespace merva {

class ProgressLine {
public:
    // Draws on fd while the object lives, but only when fd is a terminal (or `force`), and never
    // when S.Quiet.
    explicit ProgressLine(const ProgramState& S, int fd = 2, bool force = false);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // "mervapm: <stage> <percent>%  <rate> MB/s  <time> left"; percent is of the whole job
    // (JobPercent), bytesPerSecond the stage's own rate; secondsLeft < 0: not known yet.
    static std::string Format(Stage stage, bool started, int percent, double bytesPerSecond,
                              double secondsLeft);

private:
    void Loop();
    void Draw();
    const ProgramState& S_;
    int fd_;
    std::chrono::steady_clock::time_point start_;
    JobEstimate estimate_;
    int shown_ = 0;  // the percentage never goes back on the line
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace merva
