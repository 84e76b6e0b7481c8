/*
 * Works out whether a sort's disks have room and how much memory it may use. MemFreeFormula gives
 * the available memory and its Phymem share, MaxMemRules turns these into MaxMem, and
 * AutomaticBudget caps that and applies a floor, while OptionBudget starts from a given figure
 * instead. SortArraySize divides a budget into record slots. Nothing here keeps state between
 * calls.
 */
#include "engine/base/sizing.h"

#include <algorithm>
#include <limits>

namespace merva {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Three quarters of x without overflow.
uint64_t ThreeQuarters(uint64_t x) { return x / 4 * 3 + x % 4 * 3 / 4; }

}  // namespace

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t SatSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t SatMul(uint64_t a, uint64_t b) {
    // Divides first, so the product is never formed when it would wrap; a != 0 guards the
    // division.
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

DiskCheckResult CheckDiskSpace(const DiskFigures& d) {
    const uint64_t work = d.WorkNeed == UINT64_MAX ? d.EndAdr : d.WorkNeed;
    if (d.OutFree < d.EndAdr) return kNoRoomOutput;
    if (d.WorkChosen && d.WorkFree < work) return kNoRoomWork;
    // OutFree < EndAdr + work, asked so that it cannot wrap (OutFree >= EndAdr here).
    if ((!d.WorkChosen || d.WorkOnOutput) && d.OutFree - d.EndAdr < work)
        return kNoRoomOutputAndWork;
    return kDiskOk;
}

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
    // Below room for 300 records, half of swapposs is added to the result; Phymem stays as it was.
    if (rc < SatMul(RecLen, 300)) rc = SatAdd(rc, swapposs / 2);
    return rc;
}

// Saturating, so that a huge EndAdr cannot wrap round and look small.
bool MaxMemUsesFigures(uint64_t EndAdr) { return SatMul(EndAdr, 2) >= kFourMiB; }

uint64_t MaxMemRules(uint64_t EndAdr, uint64_t MemFree, uint64_t Phymem) {
    if (!MaxMemUsesFigures(EndAdr)) return SatMul(EndAdr, 2);
    const uint64_t MaxMem = SatSub(MemFree, 4096);
    return MaxMem > kFourMiB ? SatAdd(Phymem, kFourMiB) : MaxMem;
}

// For a RecLen of 100 this is 17 * 128 = 2176 bytes.
uint64_t LeastBudget(uint64_t RecLen) {
    return SatMul(kLeastFanIn + 1, SatAdd(RecLen, kRecordOverhead));
}

uint64_t AutomaticBudget(uint64_t MaxMem, uint64_t RecLen, uint64_t MemAvailable,
                         uint64_t CgroupRoom, uint64_t AddressRoom) {
    // UINT64_MAX stands for no limit and must pass through whole; halved or reduced, it would
    // become a real figure.
    const uint64_t address = AddressRoom == kMax ? kMax : AddressRoom / 2;
    const uint64_t cgroup = CgroupRoom == kMax ? kMax : SatSub(CgroupRoom, kProcessAllowance);
    const uint64_t cap = std::min({ThreeQuarters(MemAvailable), ThreeQuarters(cgroup), address});
    return std::max(std::min(MaxMem, cap), AutomaticFloor(RecLen));
}

// The 1 MiB decides up to a RecLen of 61652; from 61653 on LeastBudget is larger.
uint64_t AutomaticFloor(uint64_t RecLen) { return std::max(kOneMiB, LeastBudget(RecLen)); }

uint64_t OptionBudget(uint64_t MemOption, uint64_t RecLen) {
    return std::max(MemOption, LeastBudget(RecLen));
}

// 1 MiB at a RecLen of 100 gives 1048576 / 106 = 9892 slots, rounded down.
uint64_t SortArraySize(uint64_t MaxMem, uint64_t RecLen) {
    return MaxMem / SatAdd(RecLen, kSlotCharge);
}

}  // namespace merva
