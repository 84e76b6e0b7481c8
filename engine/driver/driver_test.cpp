#include "engine/driver/sort.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/direct_output.h"
#include "engine/base/errors.h"
#include "tests/fake_probes.h"
#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::FakeProbes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr uint64_t kMiB = 1u << 20;

// About 36 MB of records with a text, an integer and a float field, in no order.
std::string Input() {
    std::string data;
    uint64_t x = 12345;
    while (data.size() < 36 * kMiB) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const auto n = static_cast<unsigned>(x >> 33);
        std::string line(5, 'a');
        for (int i = 0; i < 5; ++i) line[i] = static_cast<char>((i % 2 ? 'a' : 'A') + (n >> (3 * i)) % 20);
        std::string num = std::to_string(static_cast<int>(n % 2000) - 1000);
        line += std::string(6 - num.size(), ' ') + num;
        line += std::to_string((n % 100000) / 7.0).substr(0, 9);
        line += std::string(20 + n % 60, '.');
        data += line + "\n";
    }
    return data;
}

std::vector<KEYENTRY> Keys() {
    return {{0, 5, 'a', 'i', 'n'}, {5, 6, 'd', 'c', 'l'}, {11, 9, 'a', 'c', 'f'}};
}

struct Outcome {
    int errcode = 0;
    uint64_t batches = 0;
    uint64_t direct = 0;  // output bytes written around the page cache
};

// Sorts dir/in.txt into dir/out.txt at -m`mem` on a machine whose figures are `probes`.
Outcome Sort(const TempDir& dir, FakeProbes& probes, std::stop_token stop = {},
             uint64_t mem = 40 * kMiB, RunCodecKind codec = RunCodecKind::None) {
    SortConfig config;
    config.compress = codec;
    config.input = dir / "in.txt";
    config.output = dir / "out.txt";
    config.recordLength = 120;
    config.memory = mem;
    config.keys = Keys();
    SortControl control;
    control.probes = &probes;
    control.stop = stop;
    const SortReport report = DoSortProc(config, control);
    Outcome r;
    r.errcode = report.cancelled ? -1 : report.code;
    r.batches = report.batches;
    r.direct = report.directBytes;
    return r;
}

// Sort files of ours left in dir besides in.txt and out.txt.
std::vector<std::string> Leftovers(const TempDir& dir) {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != "in.txt" && e.path().filename() != "out.txt")
            left.push_back(e.path().filename());
    return left;
}

FakeProbes Machine(uint64_t memAvailable, uint64_t cgroupRoom) {
    FakeProbes p;
    p.memAvailable = memAvailable;
    p.cgroupRoom = cgroupRoom;
    return p;
}

// An input the page cache cannot hold beside the budget is read into the sort's own memory, the
// next batch while the last is written, as mapped windows are: the result is the one the mapped
// path gives, and the reference's.
TEST(InputFromDisk, ReadBesideTheRunsGivesWhatThePageCacheGives) {
    TempDir dir;
    const std::string input = Input();
    WriteFile(dir / "in.txt", input);
    const std::string expected = ref::SortFile(input, Keys());

    FakeProbes roomy = Machine(64ull << 30, test::kNoLimit);
    const Outcome mapped = Sort(dir, roomy);
    ASSERT_EQ(mapped.errcode, 0);
    EXPECT_TRUE(ReadFile(dir / "out.txt") == expected) << "mapped";
    EXPECT_GE(mapped.batches, 2u);

    struct Case {
        const char* name;
        FakeProbes probes;
    } cases[] = {
        {"short of memory", Machine(32 * kMiB, test::kNoLimit)},
        {"a small memory cgroup", Machine(64ull << 30, 64 * kMiB)},
    };
    // Compressed runs are read around the page cache as well, frame by frame.
    for (auto& c : cases) {
        for (RunCodecKind codec : {RunCodecKind::None, RunCodecKind::Lz4, RunCodecKind::Zstd}) {
            SCOPED_TRACE(std::string(c.name) + ", runs " + RunCodecName(codec));
            std::filesystem::remove(dir / "out.txt");
            const Outcome read = Sort(dir, c.probes, {}, 40 * kMiB, codec);
            ASSERT_EQ(read.errcode, 0);
            EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
            // Mapped or read, the input goes through two areas of half the room each: the same
            // batches.
            EXPECT_EQ(read.batches, mapped.batches);
            EXPECT_TRUE(Leftovers(dir).empty());
        }
    }
}

// What ends the sort while a batch is being written beside the reading of the next one, on
// either thread, ends it with that failure's code and leaves no work file.
TEST(InputFromDisk, AFailureOnEitherThreadEndsTheSortCleanly) {
    TempDir dir;
    std::string input = Input();
    WriteFile(dir / "in.txt", input);
    FakeProbes tight = Machine(32 * kMiB, test::kNoLimit);
    {
        SCOPED_TRACE("the writing");
        ::setenv("MERVA_FAIL_ALLOC", "format", 1);
        const Outcome r = Sort(dir, tight);
        ::unsetenv("MERVA_FAIL_ALLOC");
        EXPECT_EQ(r.errcode, kBufferInit);
        EXPECT_TRUE(Leftovers(dir).empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
    }
    {
        SCOPED_TRACE("a cancel");
        std::stop_source source;
        std::atomic<bool> ended{false};
        std::jthread canceller([&] {
            // As soon as the work file is there.
            while (!ended && Leftovers(dir).empty()) std::this_thread::yield();
            source.request_stop();
        });
        const Outcome r = Sort(dir, tight, source.get_token());
        ended = true;
        canceller.join();
        EXPECT_EQ(r.errcode, -1);
        EXPECT_TRUE(Leftovers(dir).empty());
    }
    {
        SCOPED_TRACE("the reading");
        // A record too long for -r120, far enough in to be read beside the writing of a batch.
        input.insert(input.find('\n', input.size() * 3 / 4) + 1, std::string(200, 'z') + "\n");
        WriteFile(dir / "in.txt", input);
        const Outcome r = Sort(dir, tight);
        EXPECT_EQ(r.errcode, kRecordTooLong);
        EXPECT_TRUE(Leftovers(dir).empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
    }
}

// Whether the file system takes direct writes where the tests write.
bool DirectWritesWork(const TempDir& dir) {
    const int fd = ::open((dir / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && DirectFile::Open(fd) != nullptr;
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(dir / "probe");
    return ok;
}

// In a memory group a large output goes around the page cache on every path that writes it:
// from memory, merged on several threads (also more parts than CPUs, each waiting for its own
// writes) or on one; and where the file system refuses the direct writes, through the page
// cache after all. Outside a group it goes through the page cache. Each time the file is the
// reference's, whole to the last byte.
TEST(OutputAroundThePageCache, EveryPathGivesTheReference) {
    TempDir dir;
    const std::string input = Input();
    WriteFile(dir / "in.txt", input);
    const std::string expected = ref::SortFile(input, Keys());
    const bool direct = DirectWritesWork(dir);
    if (!direct) std::cerr << "direct writes are refused here: only the fallback is tested\n";

    struct Case {
        const char* name;
        uint64_t mem;
        unsigned cpus;  // 0: all the test may use
        bool refused;
        bool group = true;
    } cases[] = {
        {"in memory", 256 * kMiB, 0, false},
        {"merged on all CPUs", 40 * kMiB, 0, false},
        {"merged on two CPUs", 40 * kMiB, 2, false},
        {"merged on one CPU", 40 * kMiB, 1, false},
        {"in memory, refused", 256 * kMiB, 0, true},
        {"merged, refused", 40 * kMiB, 0, true},
        {"in memory, no group", 256 * kMiB, 0, false, false},
        {"merged, no group", 40 * kMiB, 0, false, false},
    };
    FakeProbes grouped = Machine(64ull << 30, 8ull << 30);
    FakeProbes roomy = Machine(64ull << 30, test::kNoLimit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "out.txt");
        if (c.refused) ::setenv("MERVA_FAIL_DIRECT", "write", 1);
        Outcome r;
        std::thread([&] {
            if (c.cpus > 0) {
                // The first c.cpus of the CPUs this thread may run on.
                cpu_set_t allowed, some;
                CPU_ZERO(&some);
                if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) == 0) {
                    unsigned taken = 0;
                    for (int i = 0; i < CPU_SETSIZE && taken < c.cpus; ++i)
                        if (CPU_ISSET(i, &allowed)) {
                            CPU_SET(i, &some);
                            ++taken;
                        }
                    ::pthread_setaffinity_np(::pthread_self(), sizeof some, &some);
                }
            }
            r = Sort(dir, c.group ? grouped : roomy, {}, c.mem);
        }).join();
        ::unsetenv("MERVA_FAIL_DIRECT");
        ASSERT_EQ(r.errcode, 0);
        EXPECT_EQ(r.batches > 1, c.mem < 64 * kMiB) << r.batches;
        EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
        if (direct && !c.refused && c.group)
            EXPECT_GT(r.direct, input.size() * 9 / 10) << "most of the output went directly";
        else
            EXPECT_EQ(r.direct, 0u);
        EXPECT_TRUE(Leftovers(dir).empty());
    }
}

}  // namespace
}  // namespace merva

namespace merva {
namespace {

// A machine that counts what the sort asks it, with a memory group and an address space of
// 1 KiB: a plan that took those figures would refuse the sort or keep it to one thread.
class AskedProbes final : public Probes {
public:
    int memory = 0, address = 0;
    uint64_t DiskFree(const std::string&) override { return test::kNoLimit; }
    uint64_t VirtualMemoryFree() override { return ++memory, 1024; }
    uint64_t MemAvailable() override { return ++memory, 1024; }
    uint64_t SwapTotal() override { return ++memory, 0; }
    uint64_t CgroupRoom() override { return ++memory, 1024; }
    uint64_t AddressSpaceRoom() override { return ++address, 1024; }
    std::string FirstSwapDir() override { return {}; }
    uint64_t DeviceOf(const std::string&) override { return 0; }
};

// A small file is planned without asking the machine: its plan could not use the figures, and
// asking cost a sort of 1,000 lines a tenth of its time. Past that size, or with enough lines for
// the sort to split, the figures are asked for (and here refuse the sort or keep it to one
// thread), so the asking is still there where it counts.
TEST(SmallInput, IsPlannedWithoutAskingTheMachine) {
    struct Case {
        const char* what;
        std::size_t lines, width;
        bool memoryAsked, threadsAsked;
    } cases[] = {
        {"1,000 lines of 100 bytes", 1000, 100, false, false},
        {"80,000 lines of 6 bytes: the sort could split them", 80000, 6, false, true},
        {"6,000 lines of 100 bytes: past the small size", 6000, 100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> lines;
        uint64_t x = 99;
        std::string data;
        for (std::size_t i = 0; i < c.lines; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            std::string line = std::to_string(x >> 20).substr(0, c.width - 1);
            line.resize(c.width - 1, '.');
            lines.push_back(line);
            data += line + "\n";
        }
        WriteFile(dir / "in.txt", data);
        SortConfig config;
        config.input = dir / "in.txt";
        config.output = dir / "out.txt";
        config.recordLength = static_cast<uint32_t>(c.width + 1);
        config.memory = 64 * kMiB;
        config.lfOnly = true;
        config.keys = {{0, static_cast<uint32_t>(c.width - 1), 'a', 'c', 'n'}};
        AskedProbes probes;
        SortControl control;
        control.probes = &probes;
        const SortReport report = DoSortProc(config, control);
        EXPECT_EQ(probes.memory > 0, c.memoryAsked) << probes.memory;
        EXPECT_EQ(probes.address > 0, c.threadsAsked) << probes.address;
        if (c.memoryAsked) {
            // A group of 1 KiB holds no merge of such records: refused, and nothing written.
            EXPECT_EQ(report.code, kSortBuffer);
            EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
            continue;
        }
        ASSERT_EQ(report.code, 0) << report.message << " " << report.detail;
        std::stable_sort(lines.begin(), lines.end());
        std::string want;
        for (const auto& l : lines) want += l + "\n";
        EXPECT_TRUE(ReadFile(dir / "out.txt") == want);
    }
}

}  // namespace
}  // namespace merva
