/*
 * Checks how a CPU count follows from cgroup quotas and the thread's affinity mask. Quota parsing
 * is fed literal texts, the walk over ancestors reads files laid out in a temporary directory, and
 * the last test asks the running system, so its expected values are worked out from the mask and
 * quota found at run time.
 */
#include "engine/system/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/test_util.h"

namespace merva {
namespace {

using namespace sysinfo;

// A part CPU rounds up, so 250000 over 100000 is 2.5 and gives 3. A lone "200000" gives 2, which
// means a missing v2 period counts as 100000; a zero v2 period or an empty v1 one gives 0, no
// limit.
TEST(CpuQuota, V2AndV1Texts) {
    struct Case {
        const char* text;
        unsigned cpus;
    } v2[] = {
        {"max 100000\n", 0},   {"100000 100000\n", 1}, {"50000 100000\n", 1},
        {"150000 100000\n", 2}, {"400000 100000", 4},   {"250000 50000\n", 5},
        {"200000\n", 2},        {"", 0},                {"garbage\n", 0},
        {"100000 0\n", 0},
    };
    for (const auto& c : v2) EXPECT_EQ(CpuQuotaV2(c.text), c.cpus) << c.text;
    EXPECT_EQ(CpuQuotaV1("-1\n", "100000\n"), 0u);
    EXPECT_EQ(CpuQuotaV1("250000\n", "100000\n"), 3u);
    EXPECT_EQ(CpuQuotaV1("100000\n", "100000\n"), 1u);
    EXPECT_EQ(CpuQuotaV1("100000\n", ""), 0u);
}

TEST(CpuQuota, TightestOverTheAncestors) {
    test::TempDir t;
    const std::string root = t / "cg";
    std::filesystem::create_directories(root + "/a/b");
    test::WriteFile(root + "/a/b/cpu.max", "max 100000\n");
    test::WriteFile(root + "/a/cpu.max", "300000 100000\n");
    test::WriteFile(root + "/cpu.max", "800000 100000\n");
    const std::string v2 = "40 30 0:26 / " + root + " rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(CgroupCpuLimit(FindCgroupDirs("cpu", "0::/a/b\n", v2)), 3u);
    // The own quota of 1.2 CPUs rounds up to 2 and now beats the parent's 3.
    test::WriteFile(root + "/a/b/cpu.max", "120000 100000\n");
    EXPECT_EQ(CgroupCpuLimit(FindCgroupDirs("cpu", "0::/a/b\n", v2)), 2u);
    EXPECT_EQ(CgroupCpuLimit({}), 0u);

    std::filesystem::create_directories(root + "/v1/job");
    test::WriteFile(root + "/v1/job/cpu.cfs_quota_us", "-1\n");
    test::WriteFile(root + "/v1/job/cpu.cfs_period_us", "100000\n");
    const std::string v1 = "41 30 0:27 / " + root + "/v1 rw - cgroup cgroup rw,cpu,cpuacct\n";
    EXPECT_EQ(CgroupCpuLimit(FindCgroupDirs("cpu", "3:cpu,cpuacct:/job\n", v1)), 0u);
    test::WriteFile(root + "/v1/job/cpu.cfs_quota_us", "50000\n");
    EXPECT_EQ(CgroupCpuLimit(FindCgroupDirs("cpu", "3:cpu,cpuacct:/job\n", v1)), 1u);
}

// The CPUs of this thread's mask, in order.
std::vector<int> MaskCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// Runs UsableCpus on a thread whose affinity is limited to the first `n` CPUs we may use.
unsigned UsableOnFirst(std::size_t n) {
    unsigned result = 0;
    // Affinity belongs to a thread, so narrowing it on a short-lived one leaves the mask of the
    // test's own thread as it was.
    std::thread th([&] {
        const auto cpus = MaskCpus();
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < n && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
        // A refused mask leaves `result` at 0, which fails the callers' expectations because
        // UsableCpus gives at least 1.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        result = UsableCpus();
    });
    th.join();
    return result;
}

TEST(UsableCpus, FollowsTheAffinityMask) {
    const auto mine = MaskCpus();
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(AffinityCpus(), mine.size());
    const unsigned quota = CgroupCpuLimit(OwnCgroupDirs("cpu"));
    // 0 means no quota, so it has to be kept out of the min.
    const auto capped = [&](unsigned n) { return quota ? std::min(n, quota) : n; };

    EXPECT_EQ(UsableCpus(), std::max(1u, capped(static_cast<unsigned>(mine.size()))));
    EXPECT_EQ(UsableOnFirst(1), 1u);
    if (mine.size() >= 2) {
        EXPECT_EQ(UsableOnFirst(2), std::max(1u, capped(2)));
    }
}

}  // namespace
}  // namespace merva
