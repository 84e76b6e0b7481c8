// The sizing arithmetic of a sort: disk checks, memory budget and sort area.
// Pure functions over the figures the probes report, so every figure can be checked by hand.
// All of it is 64-bit and saturating: a difference that would go below zero is zero, a sum or
// product that would pass UINT64_MAX stays at UINT64_MAX.
#pragma once

#include <cstdint>

namespace merva {

inline constexpr uint64_t kFourMiB = 4194304;
inline constexpr uint64_t kOneMiB = 1048576;
// Budget bytes charged per record slot beyond its RecLen (slot of RecLen + 2 plus its pointer).
inline constexpr uint64_t kSlotCharge = 6;
// Bytes beyond its characters that one record takes at most: in a batch (its table entry and a
// CR LF), in a merge cursor (its run header).
inline constexpr uint64_t kRecordOverhead = 28;
// Runs a merge takes at least at once, each cursor holding at least one record.
inline constexpr uint64_t kLeastFanIn = 16;

uint64_t SatAdd(uint64_t a, uint64_t b);
uint64_t SatSub(uint64_t a, uint64_t b);
uint64_t SatMul(uint64_t a, uint64_t b);

// Result of the disk checks: 0 when the sort may go on, else the error code of the first
// failed check.
enum DiskCheckResult : int {
    kDiskOk = 0,
    kNoRoomOutput = 13,         // "Not Enough Diskspace on Output File Drive"
    kNoRoomWork = 14,           // "Not Enough Diskspace on Work Disk Drive"
    kNoRoomOutputAndWork = 15,  // "Not Enough Diskspace on Output File Drive and Work Drive"
};

struct DiskFigures {
    uint64_t EndAdr = 0;         // input size
    uint64_t OutFree = 0;        // free space where the output goes
    bool WorkChosen = false;     // a work directory was named
    uint64_t WorkFree = 0;       // its free space (only read when WorkChosen)
    bool WorkOnOutput = false;   // the work directory is on the output's file system
    uint64_t WorkNeed = UINT64_MAX;  // what the work file needs; UINT64_MAX: the input's size
};

// The three checks in their order: the output must hold the input; a chosen work directory must
// hold the work file (the input's size, or WorkNeed); and where the work file shares the
// output's file system, that one must hold both.
DiskCheckResult CheckDiskSpace(const DiskFigures& d);

// The memory formula, from what the system reports (Vir_MemoryFree, SwapSize). Stores the part of
// available memory beyond the swap file in *Phymem.
uint64_t MemFreeFormula(uint64_t swapposs, uint64_t Diskspace, uint64_t RecLen,
                        uint64_t VirMemoryFree, uint64_t SwapSz, uint64_t* Phymem);

// The rules applied to the memory formula's result: less 4096; an input under 2 MiB gets twice
// its size; otherwise a budget above 4 MiB becomes Phymem + 4 MiB.
uint64_t MaxMemRules(uint64_t EndAdr, uint64_t MemFree, uint64_t Phymem);

// Whether the system's memory figures can change what the rules give for an input of EndAdr
// bytes: not under 2 MiB.
bool MaxMemUsesFigures(uint64_t EndAdr);

// The least budget that works: one batch record and a merge of kLeastFanIn runs with one record
// in each cursor.
uint64_t LeastBudget(uint64_t RecLen);

// What the process holds beyond its budget (code, stacks, cursors, the least blocks): the budget's
// promise is a peak of at most the budget plus this.
inline constexpr uint64_t kProcessAllowance = 6u << 20;

// The automatic budget: never below 1 MiB nor below LeastBudget, and never above three quarters
// of MemAvailable or of the cgroup's room less the process's own allowance (a small cgroup counts
// the program too), nor above half the address space the process has left (UINT64_MAX = no
// limit). When a cap falls below the floor, the floor wins: a sort that may fail for memory is
// better than one refused for sure.
uint64_t AutomaticBudget(uint64_t MaxMem, uint64_t RecLen, uint64_t MemAvailable,
                         uint64_t CgroupRoom, uint64_t AddressRoom = UINT64_MAX);
// That floor: a MaxMem at or below it is the automatic budget whatever the memory figures.
uint64_t AutomaticFloor(uint64_t RecLen);

// A -m budget replaces MaxMem, raised to LeastBudget.
uint64_t OptionBudget(uint64_t MemOption, uint64_t RecLen);

// Record slots of the sort area: each is charged RecLen + 6 budget bytes.
uint64_t SortArraySize(uint64_t MaxMem, uint64_t RecLen);

}  // namespace merva
