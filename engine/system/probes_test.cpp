/*
 * Checks the system probes at two levels. Parsers and formulas get fixture texts with exact
 * answers, and cgroup walks get files laid out in a temporary directory. Tests on the running
 * machine can assert only bounds, agreement between two readings, or results that hold on any
 * Linux system. The snapshot test needs a thread with no snapshot in force at its start.
 */
#include "engine/system/probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

using namespace sysinfo;
using test::TempDir;
using test::WriteFile;

// The figure that means "no limit", and also the free space of a directory that cannot be queried.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A name directly under the root keeps "/" as its directory, and a name without a slash gives the
// full path of the current one.
TEST(Probes, DriveOfAFileName) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(GetDiskDrive("/d/out/x.srt"), "/d/out");
    EXPECT_EQ(GetDiskDrive("/x.srt"), "/");
    EXPECT_EQ(GetDiskDrive("sub/x.srt"), "sub");
    EXPECT_EQ(GetDiskDrive("x.srt"), cwd);
}

// The figures differ from machine to machine, so they are compared with bounds. A failed query has
// a fixed answer: the largest number for free space, 0 for a device.
TEST(Probes, SystemFiguresArePlausible) {
    Probes& p = SystemProbes();
    {
        // One reading of meminfo for both: between two, other processes move MemAvailable.
        ProbeSnapshot once;
        const uint64_t avail = p.MemAvailable();
        EXPECT_GT(avail, 0u);
        EXPECT_GE(p.VirtualMemoryFree(), avail);
    }
    EXPECT_GT(p.CgroupRoom(), 0u);
    EXPECT_GT(p.DiskFree("/tmp"), 0u);
    EXPECT_LT(p.DiskFree("/tmp"), kMax);
    EXPECT_EQ(p.DiskFree("/no/such/dir/here"), kMax);
    EXPECT_NE(p.DeviceOf("/tmp"), 0u);
    EXPECT_EQ(p.DeviceOf("/no/such/dir/here"), 0u);

    // Without substituted probes the free functions ask the system.
    TempDir t;
    Probes& P = SystemProbes();
    EXPECT_GT(getdiskfree(P, t.path()), 0u);
    EXPECT_LT(getdiskfree(P, t.path()), kMax);
    EXPECT_EQ(getdiskfree(P, "/no/such/dir/here"), kMax);
    EXPECT_EQ(getdiskfree(P, ""), 0u);
    // The added "/." makes the strings differ, so this reaches the comparison of devices. The next
    // line passes through equal strings alone, since neither directory can be queried.
    EXPECT_TRUE(SameDrive(P, t.path(), t.path() + "/."));
    EXPECT_TRUE(SameDrive(P, "/no/such", "/no/such"));
    // One device is known and the other is 0, so they do not match.
    EXPECT_FALSE(SameDrive(P, t.path(), "/no/such"));
    EXPECT_FALSE(SameDrive(P, t.path(), "/proc"));  // procfs is never the temp dir's file system
    EXPECT_EQ(GetSwapperDrive(P), "");
    uint64_t Phymem = 0;
    EXPECT_GT(getmemfree(P, 0, 0, 82, &Phymem), 0u);
}

// Within a snapshot the figures hold still while the system changes, for each controller its
// own directories, on the snapshot's thread only, until the outermost snapshot ends.
TEST(Probes, SnapshotReadsTheSystemOnce) {
    Probes& p = SystemProbes();
    // Taken before any snapshot exists, as the reference for the cached answers below.
    const auto memoryDirs = OwnCgroupDirs("memory"), cpuDirs = OwnCgroupDirs("cpu");
    auto same = [](const std::vector<CgroupDir>& a, const std::vector<CgroupDir>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].path != b[i].path || a[i].v2 != b[i].v2) return false;
        return true;
    };
    // With a snapshot already in force, `outer` would be a nested one and the checks below would
    // not hold.
    ASSERT_EQ(ProbeSnapshot::Current(), nullptr);
    {
        ProbeSnapshot outer;
        EXPECT_EQ(ProbeSnapshot::Current(), &outer);
        EXPECT_TRUE(same(OwnCgroupDirs("memory"), memoryDirs));
        // The call for "memory" has already filled the tables. This shows that they are worked
        // through again for another controller instead of the first answer being repeated.
        EXPECT_TRUE(same(OwnCgroupDirs("cpu"), cpuDirs));
        const uint64_t avail = p.MemAvailable();
        const uint64_t swap = p.SwapTotal();
        // 64 MiB touched: MemAvailable as the kernel reports it moves.
        std::vector<char> ballast(64u << 20);
        for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
        // Equality with the earlier figure shows that it came from the snapshot, not from a new
        // reading.
        EXPECT_EQ(p.MemAvailable(), avail);
        EXPECT_EQ(p.SwapTotal(), swap);
        {
            ProbeSnapshot inner;
            // A nested snapshot leaves the outer one in force, and its end must not clear the
            // pointer either, which the check after the block covers.
            EXPECT_EQ(ProbeSnapshot::Current(), &outer);
        }
        EXPECT_EQ(ProbeSnapshot::Current(), &outer);
        EXPECT_EQ(p.MemAvailable(), avail);
        // The pointer is thread-local, so a new thread sees none even while `outer` lives.
        std::thread([] { EXPECT_EQ(ProbeSnapshot::Current(), nullptr); }).join();
        EXPECT_TRUE(same(OwnCgroupDirs("memory"), memoryDirs));
    }
    EXPECT_EQ(ProbeSnapshot::Current(), nullptr);
}

TEST(Probes, SwapPathComesFromProcSwaps) {
    std::string text;
    ASSERT_TRUE(ReadTextFile("/proc/swaps", text));
    // The preset text shows that the path is overwritten even on a machine without a swap file,
    // where it must become empty.
    std::string swapPath = "stale";
    GetSwapperDrive(SystemProbes(), &swapPath);
    // Both sides read the same file through the same parser, so the test holds whatever swap the
    // machine has.
    EXPECT_EQ(swapPath, ParseFirstSwapDir(text));
}

TEST(Meminfo, Parse) {
    const char* text =
        "MemTotal:       32756912 kB\n"
        "MemFree:         1125680 kB\n"
        "MemAvailable:   24285284 kB\n"
        "Buffers:          428572 kB\n"
        "Cached:         21040132 kB\n"
        "SwapCached:            0 kB\n"
        "SwapTotal:       8388604 kB\n"
        "SwapFree:        8123456 kB\n"
        "HugePages_Total:       0\n";
    // MemAvailable is present here, so MemFree, Buffers and Cached must not affect the result.
    MemInfo m = ParseMeminfo(text);
    // The ull suffix makes the product 64-bit; 24285284 * 1024 does not fit in 32 bits.
    EXPECT_EQ(m.MemAvailable, 24285284ull * 1024);
    EXPECT_EQ(m.SwapTotal, 8388604ull * 1024);
    EXPECT_EQ(m.SwapFree, 8123456ull * 1024);

    // An old kernel without MemAvailable: free, buffers and page cache stand in.
    m = ParseMeminfo("MemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\nSwapTotal: 0 kB\n");
    // 100 + 20 + 3 = 123 kB. The absent SwapFree line leaves its figure at 0.
    EXPECT_EQ(m.MemAvailable, 123u * 1024);
    EXPECT_EQ(m.SwapFree, 0u);

    // Empty text is no error: the fields keep their zeros.
    m = ParseMeminfo("");
    EXPECT_EQ(m.MemAvailable, 0u);
    EXPECT_EQ(m.SwapTotal, 0u);
}

// Covers a table with no entries, a partition alone, a partition ahead of two swap files, a file
// directly under the root, and a path with an escaped blank. Partitions are passed over, and of
// two swap files the first one in the table decides.
TEST(Swaps, FirstSwapFilesDirectory) {
    const char* header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    struct Case {
        std::string body, dir;
    } cases[] = {
        {"", ""},
        {"/dev/sda2                               partition\t8388604\t\t0\t\t-2\n", ""},
        {"/dev/sda2 partition 8388604 0 -2\n/var/swap/file1 file 1048572 0 -3\n"
         "/other/file2 file 1048572 0 -4\n",
         "/var/swap"},
        {"/swapfile                               file\t\t2097148\t\t524\t\t-2\n", "/"},
        {"/mnt/my\\040disk/swap.img file 1024 0 -2\n", "/mnt/my disk"},
    };
    // The title line goes in front of each body, because the parser drops the first line unseen.
    for (const auto& c : cases) EXPECT_EQ(ParseFirstSwapDir(header + c.body), c.dir) << c.body;
}

// Each case pairs a membership text with a mount table and lists the directories expected, the
// process's own first and the mount point last.
TEST(Cgroup, FindsTheProcesssDirectories) {
    const std::string v2Mount =
        "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
        "rw,nsdelegate,memory_recursiveprot\n";
    // Both hierarchies at once: cpu and memory have v1 mounts, and other controllers are left to
    // the v2 mount. The tmpfs line shares the path prefix but must be ignored for its type.
    const std::string hybridMounts =
        "25 24 0:22 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
        "26 25 0:23 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
        "27 25 0:24 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "28 25 0:25 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    using Dirs = std::vector<std::string>;
    // For the bind mount, the mount's root "/docker/abc" is cut from the path and "/inner" is
    // appended to the mount point. A path outside that root gives the mount point alone. `v2` is
    // compared for each directory found, so it has no effect where none is expected.
    struct Case {
        const char* what;
        std::string controller, procCgroup, mountinfo;
        Dirs dirs;
        bool v2;
    } cases[] = {
        {"v2, a systemd session", "memory", "0::/user.slice/user-1000.slice/session-2.scope\n",
         v2Mount,
         Dirs{"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope",
              "/sys/fs/cgroup/user.slice/user-1000.slice", "/sys/fs/cgroup/user.slice",
              "/sys/fs/cgroup"},
         true},
        {"v2 in a cgroup namespace", "cpu", "0::/\n", v2Mount, Dirs{"/sys/fs/cgroup"}, true},
        {"hybrid: memory lives in v1", "memory",
         "4:memory:/process_api/1a82\n3:cpu,cpuacct:/\n0::/\n", hybridMounts,
         Dirs{"/sys/fs/cgroup/memory/process_api/1a82", "/sys/fs/cgroup/memory/process_api",
              "/sys/fs/cgroup/memory"},
         false},
        {"hybrid: a joint v1 controller", "cpu",
         "4:memory:/process_api/1a82\n3:cpu,cpuacct:/batch\n0::/\n", hybridMounts,
         Dirs{"/sys/fs/cgroup/cpu,cpuacct/batch", "/sys/fs/cgroup/cpu,cpuacct"}, false},
        {"hybrid: no v1 hierarchy for it, v2 instead", "io", "4:memory:/x\n0::/app\n",
         hybridMounts, Dirs{"/sys/fs/cgroup/unified/app", "/sys/fs/cgroup/unified"}, true},
        {"a container's bind mount of its own cgroup", "memory", "0::/docker/abc/inner\n",
         "40 30 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         Dirs{"/sys/fs/cgroup/inner", "/sys/fs/cgroup"}, true},
        {"the cgroup outside what is mounted", "memory", "0::/../elsewhere\n",
         "40 30 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         Dirs{"/sys/fs/cgroup"}, true},
        {"a mount point with a blank", "memory", "0::/a\n",
         "40 30 0:26 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n", Dirs{"/mnt/c g/a", "/mnt/c g"},
         true},
        {"no cgroup file system mounted", "memory", "0::/a\n",
         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", Dirs{}, true},
    };
    for (const auto& c : cases) {
        const auto found = FindCgroupDirs(c.controller, c.procCgroup, c.mountinfo);
        Dirs paths;
        for (const auto& d : found) {
            paths.push_back(d.path);
            EXPECT_EQ(d.v2, c.v2) << c.what;
        }
        // The vectors are compared in order, so this also checks that the walk goes from the
        // cgroup upwards.
        EXPECT_EQ(paths, c.dirs) << c.what;
    }
}

// Works through the room formula on texts, for v2 first and then v1.
TEST(Cgroup, RoomUnderOneLimit) {
    const uint64_t MiB = 1 << 20;
    // 300 MiB of file pages, 200 active and 100 inactive. The 100 MiB of inactive pages are what
    // may be added back as room.
    const std::string stat =
        "anon 300000000\nfile 314572800\nactive_file 209715200\ninactive_file 104857600\n"
        "shmem 52428800\n";
    EXPECT_EQ(CgroupV2Room("max\n", "536870912\n", stat), kMax);
    // 1 GiB less 512 MiB used leaves 512 MiB, and 100 MiB of inactive pages make it 612 MiB.
    // Adding all file pages would give 812 MiB.
    EXPECT_EQ(CgroupV2Room("1073741824\n", "536870912\n", stat), 512 * MiB + 100 * MiB);
    // Over the limit for a moment: only what can be reclaimed.
    EXPECT_EQ(CgroupV2Room("1073741824\n", "1173741824\n", stat), 100 * MiB);
    // Never more than the limit itself.
    EXPECT_EQ(CgroupV2Room("1048576\n", "0\n", stat), MiB);
    EXPECT_EQ(CgroupV2Room("", "", ""), kMax);  // nothing readable: not a limit

    const std::string stat1 =
        "cache 5582848\nrss 1822720\ninactive_file 1000\nactive_file 3956736\n"
        "total_inactive_file 1593344\ntotal_active_file 3956736\n";
    // The kernel's "no limit" in v1 is LONG_MAX rounded down to a page.
    EXPECT_EQ(CgroupV1Room("9223372036854771712\n", "11649024\n", stat1), kMax);
    EXPECT_EQ(CgroupV1Room("4611686018427387904\n", "0\n", stat1), kMax);  // 2^62
    // One page below 2^62 is still a real limit, so this and the line above pin the boundary from
    // both sides. Usage equal to the limit leaves 0.
    EXPECT_EQ(CgroupV1Room("4611686018427383808\n", "4611686018427383808\n", ""), 0u);
    // The total_ figure of 1593344 is used, not the plain 1000. The next check has no total_ line,
    // and there the plain one counts.
    EXPECT_EQ(CgroupV1Room("2147483648\n", "11649024\n", stat1), 2147483648u - 11649024 + 1593344);
    EXPECT_EQ(CgroupV1Room("2147483648\n", "11649024\n", "inactive_file 1000\n"),
              2147483648u - 11649024 + 1000);

    // Dirty file pages and those under writeback are not reclaimable, active or inactive; more
    // of them than inactive pages leave none.
    EXPECT_EQ(CgroupV2Room("1073741824\n", "536870912\n",
                           stat + "file_dirty 10485760\nfile_writeback 20971520\n"),
              512 * MiB + 70 * MiB);
    // 200 MiB dirty exceeds the 100 MiB inactive. The remainder is clamped to 0, so the free part
    // of the limit stays whole.
    EXPECT_EQ(CgroupV2Room("1073741824\n", "536870912\n", stat + "file_dirty 209715200\n"),
              512 * MiB);
    // total_dirty and total_writeback win over the plain figures, so 8192 plays no part.
    EXPECT_EQ(CgroupV1Room("2147483648\n", "11649024\n",
                           stat1 + "dirty 8192\nwriteback 0\ntotal_dirty 593344\n"
                                   "total_writeback 4096\n"),
              2147483648u - 11649024 + 1593344 - 593344 - 4096);
    // Without total_ lines the plain keys serve for all three: 10000 - 1000 - 500 = 8500.
    EXPECT_EQ(CgroupV1Room("2147483648\n", "11649024\n",
                           "inactive_file 10000\ndirty 1000\nwriteback 500\n"),
              2147483648u - 11649024 + 8500);
}

// Lays out a cgroup tree as plain files and points a made-up mount table at it, so finding the
// directories and reading their limits are tested together.
TEST(Cgroup, TightestLimitOverTheAncestors) {
    TempDir t;
    const std::string root = t / "cg";
    std::filesystem::create_directories(root + "/a/b");
    std::filesystem::create_directories(root + "/c");
    const uint64_t GiB = 1ull << 30;
    // The process in a/b, itself unlimited; a limits to 1 GiB of which 600 MiB are used.
    WriteFile(root + "/a/b/memory.max", "max\n");
    WriteFile(root + "/a/b/memory.current", "314572800\n");
    WriteFile(root + "/a/memory.max", "1073741824\n");
    WriteFile(root + "/a/memory.current", "629145600\n");
    WriteFile(root + "/a/memory.stat", "inactive_file 10485760\n");
    const std::string mountinfo = "40 30 0:26 / " + root + " rw - cgroup2 cgroup2 rw\n";

    auto dirs = FindCgroupDirs("memory", "0::/a/b\n", mountinfo);
    // The three are a/b, a and the mount root. The root has no memory files and must be skipped,
    // not taken as a failure.
    ASSERT_EQ(dirs.size(), 3u);
    // The limit comes from the parent: 1073741824 - 629145600 + 10485760 = 455081984.
    EXPECT_EQ(CgroupMemoryRoom(dirs), GiB - 629145600 + 10485760);

    // A tighter own limit wins.
    WriteFile(root + "/a/b/memory.max", "400000000\n");
    // 400000000 - 314572800 = 85427200, below the parent's 455081984. No memory.stat exists in
    // a/b, so nothing is added back.
    EXPECT_EQ(CgroupMemoryRoom(dirs), 400000000u - 314572800);

    // A cgroup without limits anywhere (no files at the mount root either).
    EXPECT_EQ(CgroupMemoryRoom(FindCgroupDirs("memory", "0::/c\n", mountinfo)), kMax);
    EXPECT_EQ(CgroupMemoryRoom({}), kMax);

    // v1 files, same walk.
    std::filesystem::create_directories(root + "/v1/job");
    WriteFile(root + "/v1/job/memory.limit_in_bytes", "9223372036854771712\n");
    WriteFile(root + "/v1/job/memory.usage_in_bytes", "1000\n");
    WriteFile(root + "/v1/memory.limit_in_bytes", "2000000\n");
    WriteFile(root + "/v1/memory.usage_in_bytes", "500000\n");
    WriteFile(root + "/v1/memory.stat", "total_inactive_file 1000\n");
    dirs = FindCgroupDirs("memory", "5:memory:/job\n",
                          "41 30 0:27 / " + root + "/v1 rw - cgroup cgroup rw,memory\n");
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_FALSE(dirs[0].v2);
    // The job's own figure is the kernel's "none", so the mount root decides: 2,000,000 - 500,000
    // + 1,000.
    EXPECT_EQ(CgroupMemoryRoom(dirs), 1'501'000u);
}

TEST(TextFiles, ReadAndParseNumbers) {
    TempDir t;
    // Starts with content to show that a failed open clears it.
    std::string text = "x";
    EXPECT_FALSE(ReadTextFile(t / "missing", text));
    EXPECT_TRUE(text.empty());
    // Longer than the 8192-byte buffer of the reader, so the text has to be put together from
    // several reads.
    const std::string big(100'000, 'q');
    WriteFile(t / "big", big);
    ASSERT_TRUE(ReadTextFile(t / "big", text));
    EXPECT_EQ(text, big);
    // /proc files report size 0 but have content.
    ASSERT_TRUE(ReadTextFile("/proc/self/status", text));
    EXPECT_NE(text.find("Name:"), std::string::npos);
    EXPECT_FALSE(ReadTextFile(t.path(), text));  // a directory opens, then fails to read

    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {" 42\n", true, 42},
        {"18446744073709551615", true, kMax},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"max", false, 0},
        {"12 34", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 7;
        EXPECT_EQ(ParseU64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(UnescapeOctal("a\\040b\\011c\\134d"), "a b\tc\\d");
    EXPECT_EQ(UnescapeOctal("end\\04"), "end\\04");
}

TEST(AddressSpace, RoomUnderTheLimits) {
    constexpr uint64_t kNone = UINT64_MAX;
    // size resident shared text lib data dt, in pages of 4096
    const std::string statm = "25000 3000 1000 500 0 10000 0\n";
    const struct {
        const char* what;
        uint64_t as, data;
        std::string_view statm;
        uint64_t room;
    } cases[] = {
        {"no limit", kNone, kNone, statm, kNone},
        {"address space less VmSize", 1'000'000'000, kNone, statm, 1'000'000'000 - 25000 * 4096},
        {"data limit less the data segment", kNone, 500'000'000, statm, 500'000'000 - 10000 * 4096},
        {"the tighter of the two", 200'000'000, 500'000'000, statm, 200'000'000 - 25000 * 4096},
        {"usage past the limit: none left", 50'000'000, kNone, statm, 0},
        {"unreadable statm: the limit itself", 1'000'000, kNone, "", 1'000'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddressRoom(c.as, c.data, c.statm, 4096), c.room) << c.what;
}

}  // namespace
}  // namespace merva
