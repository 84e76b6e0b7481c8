// One self-updating line on a terminal while an unattended sort runs: phase, percent, rate and
// elapsed time, read from the engine's progress counters a few times a second, erased at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

    // The line's text: percent is of the whole job (JobPercent).
    static std::string Format(Phase phase, int percent, uint64_t bytesRead, double seconds);

private:
    void Loop();
    void Draw();
    const ProgramState& S_;
    int fd_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace merva
