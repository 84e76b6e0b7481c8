#include "engine/runtime/job_progress.h"

#include <algorithm>

namespace merva {

namespace {

// Relative cost per input byte, from timed 3 GB sorts (in memory, and through the work file):
// reading and sorting a batch are cheap beside writing it out; the merge reads every run back
// and writes the output; the closing sync waits for what the disk has not yet taken.
constexpr long double kRead = 1, kSort = 1, kRuns = 8, kWrite = 8, kMerge = 24, kSync = 2;

}  // namespace

int JobPercent(const Progress& p, uint64_t totalRecs) {
    const auto phase = static_cast<Phase>(p.phase.load(std::memory_order_relaxed));
    if (phase == Phase::Done) return 100;
    const long double total = p.totalBytes.load(std::memory_order_relaxed);
    if (total <= 0) return 0;
    const bool external = p.external.load(std::memory_order_relaxed);
    auto part = [total](uint64_t bytes) { return std::min<long double>(bytes, total); };
    const uint64_t written = p.recordsWritten.load(std::memory_order_relaxed);
    const long double out =
        totalRecs ? std::min<long double>(1, static_cast<long double>(written) / totalRecs) : 0;
    const long double outWeight = external ? kMerge : kWrite;
    long double done = kRead * part(p.bytesRead.load(std::memory_order_relaxed)) +
                       kSort * part(p.bytesSorted.load(std::memory_order_relaxed)) +
                       outWeight * total * out;
    long double all = (kRead + kSort + outWeight + kSync) * total;
    if (external) {
        done += kRuns * part(p.bytesInRuns.load(std::memory_order_relaxed));
        all += kRuns * total;
    }
    return std::min(99, static_cast<int>(done * 100 / all));
}

}  // namespace merva
