// What a caller shares with a running sort: the counters it watches and the stop it may request.
// Everything else a sort reads comes in its settings, and everything it makes it owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

namespace merva {

class Probes;

// What a running sort is doing, for progress displays on another thread.
enum class Phase : int { Idle, Reading, Sorting, WritingRuns, Merging, WritingOutput, Done };

struct Progress {
    std::atomic<int> phase{static_cast<int>(Phase::Idle)};
    std::atomic<uint64_t> bytesRead{0};       // input bytes consumed, of totalBytes
    std::atomic<uint64_t> recordsRead{0};     // records read from the input
    std::atomic<uint64_t> recordsWritten{0};  // records written to the output
    std::atomic<uint64_t> totalBytes{0};      // the input's size once known
    // Input bytes whose batch has been sorted, and whose run is in the work file.
    std::atomic<uint64_t> bytesSorted{0};
    std::atomic<uint64_t> bytesInRuns{0};
    std::atomic<uint64_t> batchFrom{0};     // where the batch being worked on starts
    std::atomic<bool> external{false};      // the input takes more than one batch
    // Records the merge passes have written into longer runs (once per pass), the runs the
    // batches made, and how many runs one merge takes (0 until known).
    std::atomic<uint64_t> recordsMerged{0};
    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> fanIn{0};
    void Reset() {
        phase = static_cast<int>(Phase::Idle);
        bytesRead = 0;
        recordsRead = 0;
        recordsWritten = 0;
        totalBytes = 0;
        bytesSorted = 0;
        bytesInRuns = 0;
        batchFrom = 0;
        external = false;
        recordsMerged = 0;
        runs = 0;
        fanIn = 0;
    }
};

struct SortControl {
    Progress progress;
    std::stop_token stop;  // a stop request unwinds the sort, which then removes its files
    int stopFd = -1;       // readable once stop is requested, for waits in poll(); -1 = none
    Probes* probes = nullptr;  // what the sort asks the system; null = the real system
    bool Stopped() const { return stop.stop_requested(); }
};

}  // namespace merva
