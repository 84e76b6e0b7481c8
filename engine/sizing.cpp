/*
 * Turns memory and record-length figures into a sort budget, then into record slots, batches and
 * merge buffers, and judges whether the disks have room. The functions keep no state:
 * MaxMemFromFigures chains MemFreeFormula and MaxMemRules, and a budget passes through
 * SortArraySize to BatchSizes and SplitMergeMemory. Sums, differences and products that could
 * leave the 64-bit range saturate, so a huge figure cannot wrap into a small one.
 */
#include "engine/sizing.h"

#include <algorithm>
#include <limits>

namespace merva {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Three quarters of x without overflow.
uint64_t ThreeQuarters(uint64_t x) { return x / 4 * 3 + x % 4 * 3 / 4; }

// Tests the remainder instead of adding b - 1, which could wrap near kMax; b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
}  // namespace

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t SatSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t SatMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// With OutFree 150, EndAdr 100 and WorkChosen false, the output fits but only 50 is left for a
// second 100, so the answer is kNoRoomOutputAndWork.
DiskCheckResult CheckDiskSpace(const DiskFigures& d) {
    if (d.OutFree < d.EndAdr) return kNoRoomOutput;
    if (d.WorkChosen && d.WorkFree < d.EndAdr) return kNoRoomWork;
    // OutFree < 2 x EndAdr, asked so that it cannot wrap (OutFree >= EndAdr here).
    if ((!d.WorkChosen || d.WorkOnOutput) && d.OutFree - d.EndAdr < d.EndAdr)
        return kNoRoomOutputAndWork;
    return kDiskOk;
}

uint64_t SwapPossible(uint64_t SwapDriveFree, uint64_t EndAdr, bool SwapOnWork, bool SwapOnOut) {
    uint64_t r = SwapDriveFree;
    if (SwapOnWork) r = SatSub(r, EndAdr);
    if (SwapOnOut) r = SatSub(r, EndAdr);
    return r;
}

// With 1000 available and SwapSz 300, Phymem gets 700 and swap_free 300. If RecLen is 100, 1000 is
// less than 300 records (30000), so half of swapposs is added to the result while Phymem stays
// 700.
uint64_t MemFreeFormula(uint64_t swapposs, uint64_t Diskspace, uint64_t RecLen,
                        uint64_t VirMemoryFree, uint64_t SwapSz, uint64_t* Phymem) {
    const uint64_t mem_avail = SatSub(VirMemoryFree, Diskspace);
    uint64_t swap_free;
    if (mem_avail > SwapSz) {
        *Phymem = mem_avail - SwapSz;
        swap_free = SwapSz;
    } else {
        *Phymem = 0;
        swap_free = mem_avail;
    }
    uint64_t rc = swap_free + *Phymem;  // == mem_avail, cannot wrap
    if (rc < SatMul(RecLen, 300)) rc = SatAdd(rc, swapposs / 2);
    return rc;
}

bool MaxMemUsesFigures(uint64_t EndAdr) { return SatMul(EndAdr, 2) >= kFourMiB; }

uint64_t MaxMemRules(uint64_t EndAdr, uint64_t MemFree, uint64_t Phymem) {
    if (!MaxMemUsesFigures(EndAdr)) return SatMul(EndAdr, 2);
    const uint64_t MaxMem = SatSub(MemFree, 4096);
    return MaxMem > kFourMiB ? SatAdd(Phymem, kFourMiB) : MaxMem;
}

MemBudget MaxMemFromFigures(const MemFigures& m) {
    MemBudget b;
    b.MemFree =
        MemFreeFormula(m.swapposs, m.Diskspace, m.RecLen, m.VirMemoryFree, m.SwapSz, &b.Phymem);
    b.MaxMem = MaxMemRules(m.EndAdr, b.MemFree, b.Phymem);
    return b;
}

uint64_t LeastBudget(uint64_t RecLen, uint64_t runs) {
    const uint64_t charged = SatAdd(RecLen, kSlotCharge);
    const uint64_t slot = SatAdd(RecLen, 2);
    // The merge's share per buffer must reach one charged record: MemLeft >= (runs+1) x charged.
    const uint64_t need = SatAdd(SatMul(SatAdd(runs, 1), charged), SatMul(kCursorCharge, runs));
    // Works backwards from SplitMergeMemory: a slot yields RecLen + 2 bytes there but costs the
    // charged size in SortArraySize, so need is divided by the first and the slots are priced at
    // the second.
    const uint64_t slots = std::max<uint64_t>(1, CeilDiv(need, slot));
    return SatMul(slots, charged);
}

uint64_t AutomaticBudget(uint64_t MaxMem, uint64_t RecLen, uint64_t MemAvailable,
                         uint64_t CgroupRoom) {
    const uint64_t cap = std::min(ThreeQuarters(MemAvailable), ThreeQuarters(CgroupRoom));
    // The floor is applied last, so it wins even over the three-quarter cap.
    return std::max(std::min(MaxMem, cap), AutomaticFloor(RecLen));
}

uint64_t AutomaticFloor(uint64_t RecLen) { return std::max(kOneMiB, LeastBudget(RecLen)); }

uint64_t OptionBudget(uint64_t MemOption, uint64_t RecLen) {
    return std::max(MemOption, LeastBudget(RecLen));
}

uint64_t SortArraySize(uint64_t MaxMem, uint64_t RecLen) {
    return MaxMem / SatAdd(RecLen, kSlotCharge);
}

MergeSplit SplitMergeMemory(uint64_t RecLen, uint64_t S_ArraySize, uint64_t runs) {
    MergeSplit m;
    const uint64_t slot = SatAdd(RecLen, 2);
    m.MemLeft = SatSub(SatMul(slot, S_ArraySize), SatMul(kCursorCharge, runs));
    m.Share = m.MemLeft / SatAdd(runs, 1);
    // Every run gets at least one buffer record, whatever the budget left.
    m.BufCount = std::max<uint64_t>(1, m.Share / SatAdd(RecLen, kSlotCharge));
    // With a budget below LeastBudget, the one-record minimum can make the buffers together larger
    // than MemLeft.
    m.BufSize = SatMul(slot, m.BufCount);
    return m;
}

std::vector<uint64_t> BatchSizes(uint64_t records, uint64_t S_ArraySize) {
    std::vector<uint64_t> runs;
    // CeilDiv would divide by zero below. An empty result can therefore also mean that no record
    // fits, not just that there are none.
    if (S_ArraySize == 0) return runs;
    runs.reserve(static_cast<std::size_t>(std::min<uint64_t>(CeilDiv(records, S_ArraySize), 1 << 20)));
    while (records > 0) {
        const uint64_t n = std::min(records, S_ArraySize);
        runs.push_back(n);
        records -= n;
    }
    return runs;
}

}  // namespace merva
