#include "engine/system/budget.h"

#include <sys/resource.h>

#include <algorithm>

#include "engine/system/cpus.h"
#include "engine/system/probes.h"
#include "engine/base/sizing.h"

namespace merva {

namespace {

constexpr std::size_t kLeastBlock = 4096;
constexpr std::size_t kMostBlock = 4u << 20;

// What one thread's stack takes of the address space.
uint64_t StackBytes() {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 8u << 20;
    return std::max<uint64_t>(r.rlim_cur, 1u << 20);
}

}  // namespace

Budget::Budget(uint64_t total, uint64_t RecLen)
    : total_(OptionBudget(total, RecLen)), recLen_(RecLen) {
    block_ = static_cast<std::size_t>(std::clamp<uint64_t>(total / 16, kLeastBlock, kMostBlock));
    samples_ = total / 32;
    // A block's least size is not the budget's to pay: a tiny budget keeps its bytes for records.
    batch_ = SatSub(total, SatAdd(2 * std::min<uint64_t>(block_, total / 16), samples_));
    // The batch gets what was asked for, down to one record (so a tiny budget makes runs of a
    // record or two); the merge gets at least its least fan-in of one-record cursors.
    merge_ = std::max(batch_, SatMul(kLeastFanIn, SatAdd(RecLen, kRecordOverhead)));
}

unsigned ThreadsWithin(unsigned cpus, Probes& P) {
    const uint64_t room = P.AddressSpaceRoom();
    const uint64_t fit = room / 4 / StackBytes();
    return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, std::max(cpus, 1u)));
}

unsigned SortThreads(unsigned limit, Probes& P) {
    const unsigned t = ThreadsWithin(UsableCpus(), P);
    return limit != 0 ? std::min(t, limit) : t;
}

Budget PlanBudget(Probes& P, uint64_t memOption, uint64_t recLen, unsigned threads,
                  uint64_t inputSize) {
    if (memOption) return Budget(memOption, recLen);
    // The system is asked only for figures that can change the budget: a small input's does
    // not depend on them. No swap drive: nothing of a disk counts as memory.
    uint64_t MemFree = 0, Phymem = 0;
    if (MaxMemUsesFigures(inputSize)) MemFree = getmemfree(P, 0, 0, recLen, &Phymem);
    const uint64_t MaxMem = MaxMemRules(inputSize, MemFree, Phymem);
    if (MaxMem <= AutomaticFloor(recLen)) return Budget(AutomaticFloor(recLen), recLen);
    const uint64_t address = SatSub(P.AddressSpaceRoom(), SatMul(threads, StackBytes()));
    return Budget(AutomaticBudget(MaxMem, recLen, P.MemAvailable(), P.CgroupRoom(), address),
                  recLen);
}

}  // namespace merva
