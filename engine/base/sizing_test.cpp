#include "engine/base/sizing.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "engine/system/probes.h"
#include "tests/fake_probes.h"

namespace merva {
namespace {

using test::FakeProbes;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();


// The memory formula through the probes: available 20 000 000, 5 000 000 free on the swap drive,
// a swap file of 4 000 000.
TEST(MemoryFormula, SplitsAvailableMemoryAtTheSwapFileSize) {
    FakeProbes fake;
    fake.memAvailable = 20'000'000;
    fake.swapTotal = 4'000'000;
    Probes& P = fake;
    uint64_t Phymem = 1;
    EXPECT_EQ(getmemfree(P, 0, 5'000'000, 82, &Phymem), 15'000'000u);
    EXPECT_EQ(Phymem, 11'000'000u);
    EXPECT_EQ(Vir_MemoryFree(P), 20'000'000u);
    EXPECT_EQ(SwapSize(P), 4'000'000u);

    // Less than the swap file left: nothing counts as beyond it.
    fake.memAvailable = 7'000'000;
    EXPECT_EQ(getmemfree(P, 0, 5'000'000, 82, &Phymem), 2'000'000u);
    EXPECT_EQ(Phymem, 0u);
}

TEST(MemoryFormula, LittleMemoryBorrowsHalfOfTheSwapDrive) {
    uint64_t Phymem;
    // 20 000 < 82 x 300 = 24 600: half of swapposs is added.
    EXPECT_EQ(MemFreeFormula(1'000'001, 0, 82, 20'000, 0, &Phymem), 520'000u);
    // 24 600 is not below: nothing added.
    EXPECT_EQ(MemFreeFormula(1'000'000, 0, 82, 24'600, 0, &Phymem), 24'600u);
}

TEST(MemoryFormula, CannotWrap) {
    uint64_t Phymem = 1;
    // More free swap-drive space than memory: nothing available, not 2^64 - something.
    EXPECT_EQ(MemFreeFormula(0, 5'000'000, 82, 4'000'000, 1'000'000, &Phymem), 0u);
    EXPECT_EQ(Phymem, 0u);
    // A record length whose x 300 passes 64 bits, and a swapposs that would carry past it.
    EXPECT_EQ(MemFreeFormula(kMax, 0, kMax / 2, kMax - 1, 0, &Phymem), kMax);
    EXPECT_EQ(Phymem, kMax - 1);
}

TEST(MemoryRules, TwiceTheInputUnderTwoMiBElsePhymemPlusFourMiB) {
    struct Case {
        uint64_t EndAdr, MemFree, Phymem, MaxMem;
    } cases[] = {
        {82'000, 50'000'000, 1, 164'000},        // small input: twice its size, whatever memory says
        {0, 50'000'000, 1, 0},                   // empty input: no budget before the floor
        {2'097'151, 50'000'000, 1, 4'194'302},   // 2 x EndAdr just under 4 MiB
        {2'097'152, 10'000'000, 2'000'000, 6'194'304},  // from here the formula counts
        {2'097'152, 4'198'400, 7, 4'194'304},    // less 4096 it is exactly 4 MiB: kept
        {2'097'152, 4'198'401, 7, 4'194'311},    // one more: Phymem + 4 MiB
        {2'097'152, 1'000, 7, 0},                // less than 4096 left: zero, not a wrap
        {kMax / 2 + 1, kMax, kMax, kMax},        // 2 x EndAdr and Phymem + 4 MiB saturate
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaxMemRules(c.EndAdr, c.MemFree, c.Phymem), c.MaxMem)
            << "EndAdr " << c.EndAdr << " MemFree " << c.MemFree;
}

// 121 951 lines of 80 characters with CR LF; 60 000 000 bytes available; swap file (8 000 000),
// output and work file all on one file system with 50 000 000 free; no work directory.
TEST(Sizing, LargeInputMakesTwoRunsThroughTheProbes) {
    FakeProbes fake;
    fake.memAvailable = 60'000'000;
    fake.swapTotal = 8'000'000;
    fake.dirs["/c"] = {50'000'000, 3};
    fake.dirs["/c/swap"] = {50'000'000, 3};
    Probes& P = fake;
    const uint64_t EndAdr = 121'951ull * 82;
    ASSERT_EQ(EndAdr, 9'999'982u);
    const uint64_t RecLen = 82;

    const std::string OutDisk = GetDiskDrive("/c/data.SRT");
    ASSERT_EQ(OutDisk, "/c");
    const uint64_t DiskFree = getdiskfree(P, OutDisk);
    EXPECT_EQ(CheckDiskSpace({EndAdr, DiskFree, false, 0, false}), kDiskOk);

    // Linux swap never grows into free disk space: nothing of the swap drive counts as memory.
    const std::string swapdisk = "/c/swap";
    const uint64_t swapFree = 0;

    uint64_t Phymem = 0;
    const uint64_t memfree = getmemfree(P, swapFree, getdiskfree(P, swapdisk), RecLen, &Phymem);
    EXPECT_EQ(memfree, 10'000'000u);
    EXPECT_EQ(Phymem, 2'000'000u);
    // 10 000 000 - 4096 = 9 995 904 is above 4 MiB, so the budget is Phymem + 4 MiB.
    const uint64_t MaxMem = MaxMemRules(EndAdr, memfree, Phymem);
    EXPECT_EQ(MaxMem, 6'194'304u);
    // Well within three quarters of what is available: the automatic budget keeps it.
    EXPECT_EQ(AutomaticBudget(MaxMem, RecLen, fake.MemAvailable(), fake.CgroupRoom()), MaxMem);

    const uint64_t S_ArraySize = SortArraySize(MaxMem, RecLen);
    EXPECT_EQ(S_ArraySize, 70'389u);
    EXPECT_EQ(121'951 - S_ArraySize, 51'562u);  // two runs
}

// 1000 lines of 80 characters with CR LF: 82 000 bytes, RecLen 82.
TEST(Sizing, SmallInputGoesOnePass) {
    const uint64_t MaxMem = MaxMemRules(82'000, 60'000'000, 20'000'000);
    EXPECT_EQ(MaxMem, 164'000u);
    EXPECT_EQ(SortArraySize(MaxMem, 82), 1'863u);
}

TEST(DiskChecks, InOrderThroughTheProbes) {
    const uint64_t E = 1'000'000;
    struct Case {
        const char* what;
        uint64_t outFree;
        const char* work;  // nullptr: none chosen
        uint64_t workFree;
        uint64_t workDev;  // the output is on device 1
        int code;
    } cases[] = {
        {"room for input and work file", 2 * E, nullptr, 0, 0, kDiskOk},
        {"room for the input only, no work dir", 2 * E - 1, nullptr, 0, 0, kNoRoomOutputAndWork},
        {"room for the input only, work dir elsewhere with room", E, "/w", E, 2, kDiskOk},
        {"work dir elsewhere without room", 2 * E, "/w", E - 1, 2, kNoRoomWork},
        {"output cannot hold the input: first check wins", E - 1, "/w", 0, 2, kNoRoomOutput},
        {"work dir on the output's device, room for one", E + 5, "/w", E + 5, 1,
         kNoRoomOutputAndWork},
        {"work dir on the output's device, work check first", 2 * E, "/w", E - 1, 1,
         kNoRoomWork},
        {"work dir names the output dir", 2 * E - 1, "/out", 0, 1, kNoRoomOutputAndWork},
        {"work dir cannot be queried: not limiting", 2 * E, "/nowhere", 0, 0, kDiskOk},
    };
    for (const auto& c : cases) {
        FakeProbes fake;
        fake.dirs["/out"] = {c.outFree, 1};
        if (c.work && std::string(c.work) != "/out" && std::string(c.work) != "/nowhere")
            fake.dirs[c.work] = {c.workFree, c.workDev};
        Probes& P = fake;
        const std::string workdisk = c.work ? c.work : "";
        const std::string OutDisk = GetDiskDrive("/out/result.SRT");
        DiskFigures d;
        d.EndAdr = E;
        d.OutFree = getdiskfree(P, OutDisk);
        d.WorkChosen = !workdisk.empty();
        if (d.WorkChosen) {
            d.WorkFree = getdiskfree(P, workdisk);
            d.WorkOnOutput = SameDrive(P, workdisk, OutDisk);
        }
        EXPECT_EQ(CheckDiskSpace(d), c.code) << c.what;
    }
}

TEST(DiskChecks, CannotWrap) {
    // 2 x EndAdr passes 64 bits: a doubled figure would wrap to 2 and pass.
    EXPECT_EQ(CheckDiskSpace({kMax / 2 + 2, kMax, false, 0, false}), kNoRoomOutputAndWork);
    EXPECT_EQ(CheckDiskSpace({kMax / 2, kMax, false, 0, false}), kDiskOk);
    // Files beyond 4 GiB: 5 GiB free is not enough for a 3 GiB input and its work file.
    EXPECT_EQ(CheckDiskSpace({3ull << 30, 5ull << 30, false, 0, false}), kNoRoomOutputAndWork);
    EXPECT_EQ(CheckDiskSpace({0, 0, true, 0, true}), kDiskOk);
}

// Compressed runs: the work file's estimated need takes the input's size's place in the work
// checks, never in the output's.
TEST(DiskChecks, AWorkNeedTakesTheInputsPlaceInTheWorkChecks) {
    const uint64_t E = 1000;
    struct Case {
        const char* what;
        DiskFigures d;
        DiskCheckResult code;
    } cases[] = {
        {"no work dir: the output drive holds input and need", {E, E + 300, false, 0, false, 300}, kDiskOk},
        {"no work dir: one byte short", {E, E + 299, false, 0, false, 300}, kNoRoomOutputAndWork},
        {"work dir elsewhere holds the need", {E, E, true, 300, false, 300}, kDiskOk},
        {"work dir elsewhere one byte short", {E, E, true, 299, false, 300}, kNoRoomWork},
        {"the output must still hold the input", {E, E - 1, true, 5000, false, 0}, kNoRoomOutput},
        {"a need of nothing (not known yet)", {E, E, false, 0, false, 0}, kDiskOk},
        {"a need beyond the input's size counts too", {E, 3 * E, true, 3 * E, true, 2 * E + 1}, kNoRoomOutputAndWork},
        {"a huge need cannot wrap", {E, kMax, false, 0, false, kMax - 1}, kNoRoomOutputAndWork},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckDiskSpace(c.d), c.code) << c.what;
}

TEST(Budget, LeastBudgetHoldsOneBatchRecordAndTheLeastMerge) {
    for (uint64_t RecLen : {0ull, 1ull, 4ull, 82ull, 4096ull, 1ull << 20, 1ull << 31}) {
        const uint64_t least = LeastBudget(RecLen);
        // Sixteen cursors of one record and its header, and one record with its entry.
        EXPECT_GE(least, kLeastFanIn * (RecLen + 12) + RecLen + 1 + 16) << RecLen;
        EXPECT_GE(SortArraySize(least, RecLen), 1u) << RecLen;
    }
    EXPECT_EQ(LeastBudget(kMax), kMax);
}

TEST(Budget, AutomaticFloorAndCap) {
    const uint64_t GiB = 1ull << 30;
    struct Case {
        const char* what;
        uint64_t MaxMem, RecLen, MemAvailable, CgroupRoom, budget;
    } cases[] = {
        {"small input rises to 1 MiB", 164'000, 82, 8 * GiB, kMax, kOneMiB},
        {"empty input rises to 1 MiB", 0, 0, 8 * GiB, kMax, kOneMiB},
        {"within three quarters: kept", 6'194'304, 82, 60'000'000, kMax, 6'194'304},
        {"three quarters of MemAvailable", 10 * GiB, 82, 8 * GiB, kMax, 6 * GiB},
        {"three quarters of the cgroup room less the program's own", 10 * GiB, 82, 8 * GiB,
         4 * GiB, (4 * GiB - kProcessAllowance) / 4 * 3},
        {"a small cgroup leaves the program its room", 10 * GiB, 82, 8 * GiB, 8 * kOneMiB,
         (8 * kOneMiB - kProcessAllowance) / 4 * 3},
        {"a cgroup smaller than the program: the floor", 10 * GiB, 82, 8 * GiB, 5 * kOneMiB,
         kOneMiB},
        {"three quarters rounds down", 10 * GiB, 82, 4 * GiB + 3, kMax, 3 * GiB + 2},
        {"cap below the floor: the floor wins", 10 * GiB, 82, 1'000'000, kMax, kOneMiB},
        {"huge records: the merge's need is the floor", 0, 1ull << 30, 8 * GiB, kMax,
         LeastBudget(1ull << 30)},
        {"unlimited everything", kMax, 82, kMax, kMax, kMax / 4 * 3 + 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutomaticBudget(c.MaxMem, c.RecLen, c.MemAvailable, c.CgroupRoom), c.budget)
            << c.what;
    // The address space left: half of it, whatever the memory figures allow.
    const struct {
        const char* what;
        uint64_t MaxMem, AddressRoom, budget;
    } address[] = {
        {"no limit", 10 * GiB, kMax, 6 * GiB},
        {"half of a gigabyte left", 10 * GiB, GiB, GiB / 2},
        {"room above the memory cap", 10 * GiB, 20 * GiB, 6 * GiB},
        {"nothing left: the floor", 10 * GiB, 0, kOneMiB},
        {"an odd byte rounds down", 10 * GiB, 2 * kOneMiB + 1, kOneMiB},
    };
    for (const auto& c : address)
        EXPECT_EQ(AutomaticBudget(c.MaxMem, 82, 8 * GiB, kMax, c.AddressRoom), c.budget) << c.what;
    EXPECT_GT(LeastBudget(1ull << 30), kOneMiB);
}

// The driver leaves the system's memory figures unread where they cannot change the budget;
// these are the rules that make that safe.
TEST(Budget, FiguresLeftUnreadCannotChangeIt) {
    const uint64_t GiB = 1ull << 30;
    const struct {
        uint64_t VirMemoryFree, SwapSz, MemAvailable, CgroupRoom;
    } figures[] = {
        {0, 0, 0, 0}, {8 * GiB, GiB, 6 * GiB, kMax}, {100'000, 0, 50'000, 10'000},
        {kMax, kMax, kMax, kMax}};
    for (uint64_t EndAdr : {uint64_t{0}, uint64_t{1}, uint64_t{82'000}, uint64_t{2'097'151}}) {
        EXPECT_FALSE(MaxMemUsesFigures(EndAdr)) << EndAdr;
        const uint64_t unread = MaxMemRules(EndAdr, 0, 0);
        for (const auto& f : figures) {
            uint64_t Phymem = 0;
            const uint64_t MemFree = MemFreeFormula(0, 0, 82, f.VirMemoryFree, f.SwapSz, &Phymem);
            EXPECT_EQ(MaxMemRules(EndAdr, MemFree, Phymem), unread) << EndAdr;
        }
    }
    EXPECT_TRUE(MaxMemUsesFigures(2'097'152));
    EXPECT_NE(MaxMemRules(2'097'152, 10'000'000, 10'000'000), MaxMemRules(2'097'152, 0, 0));

    for (uint64_t RecLen : {uint64_t{0}, uint64_t{82}, uint64_t{1} << 30}) {
        const uint64_t floor = AutomaticFloor(RecLen);
        EXPECT_GE(floor, std::max(kOneMiB, LeastBudget(RecLen)));
        for (uint64_t MaxMem : {uint64_t{0}, floor / 2, floor})
            for (const auto& f : figures)
                EXPECT_EQ(AutomaticBudget(MaxMem, RecLen, f.MemAvailable, f.CgroupRoom), floor)
                    << RecLen << " " << MaxMem;
        EXPECT_GT(AutomaticBudget(floor + 1, RecLen, kMax, kMax), floor);
    }
}

TEST(Budget, OptionReplacesTheBudgetButKeepsTheLeast) {
    EXPECT_EQ(OptionBudget(50'000'000, 82), 50'000'000u);  // no cap: the user asked for it
    EXPECT_EQ(OptionBudget(1'000'000, 82), 1'000'000u);
    EXPECT_EQ(OptionBudget(1'000, 82), LeastBudget(82));
    EXPECT_EQ(OptionBudget(1, 1ull << 20), LeastBudget(1ull << 20));
    EXPECT_EQ(OptionBudget(1, 82), LeastBudget(82));
}

TEST(SortArea, SlotsAndBatches) {
    EXPECT_EQ(SortArraySize(0, 82), 0u);
    EXPECT_EQ(SortArraySize(87, 82), 0u);
    EXPECT_EQ(SortArraySize(88, 82), 1u);
    EXPECT_EQ(SortArraySize(kMax, kMax), 1u);  // no division by a wrapped zero
    // Lines of 2 characters: each slot costs 10 budget bytes while each line adds 8.
    EXPECT_EQ(SortArraySize(MaxMemRules(1000 * 4, 0, 0), 4), 800u);
}

}  // namespace
}  // namespace merva
