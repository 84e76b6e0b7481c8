/*
 * Works out how many CPUs the process may use: the size of its affinity mask, or the online count
 * when the mask cannot be had, lowered to the tightest cgroup quota. In the helpers 0 stands for
 * unknown or unlimited, so it is tested before a minimum is taken. UsableCpus itself returns at
 * least 1.
 */
#include "engine/system/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace merva {

namespace {

// Rounds up, so 150000 over 100000 gives 2, and a fraction of a CPU gives 1 rather than 0, which
// would mean no limit.
unsigned Quota(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    const uint64_t cpus = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::min<uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

}  // namespace

unsigned AffinityCpus() {
    // The mask may be wider than cpu_set_t on very large machines: grow until the kernel accepts.
    for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        const int rc = ::sched_getaffinity(0, size, set);
        // Saved at once, because CPU_FREE may change errno before it is tested.
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(count);
        // Only EINVAL can mean that the mask is too small; a larger one cures no other error.
        if (err != EINVAL) return 0;
    }
    return 0;
}

unsigned UsableCpus() {
    unsigned cpus = AffinityCpus();
    if (cpus == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    const unsigned quota = sysinfo::CgroupCpuLimit(sysinfo::OwnCgroupDirs("cpu"));
    if (quota != 0) cpus = std::min(cpus, quota);
    return std::max(cpus, 1u);
}

namespace sysinfo {

unsigned CpuQuotaV2(std::string_view cpuMax) {
    const auto ws = " \t\r\n";
    const auto b = cpuMax.find_first_not_of(ws);
    if (b == std::string_view::npos) return 0;
    cpuMax.remove_prefix(b);
    // Without a second field find_first_of gives npos, on which substr would throw; the size gives
    // an empty rest, which keeps the default period.
    const auto e = std::min(cpuMax.find_first_of(ws), cpuMax.size());
    uint64_t quota, period = 100000;  // the kernel's default period
    if (!ParseU64(cpuMax.substr(0, e), quota)) return 0;  // "max"
    const auto rest = cpuMax.substr(e);
    if (rest.find_first_not_of(ws) != std::string_view::npos && !ParseU64(rest, period))
        return 0;
    return Quota(quota, period);
}

unsigned CpuQuotaV1(std::string_view quotaUs, std::string_view periodUs) {
    uint64_t quota, period;
    if (!ParseU64(quotaUs, quota) || !ParseU64(periodUs, period)) return 0;  // -1 = none
    return Quota(quota, period);
}

unsigned CgroupCpuLimit(const std::vector<CgroupDir>& dirs) {
    unsigned limit = 0;
    for (const auto& d : dirs) {
        unsigned q = 0;
        std::string a, b;
        if (d.v2) {
            if (ReadTextFile(d.path + "/cpu.max", a)) q = CpuQuotaV2(a);
        } else if (ReadTextFile(d.path + "/cpu.cfs_quota_us", a)) {
            // A quota of -1 (none) leaves the period unread.
            uint64_t quota;
            if (ParseU64(a, quota) && ReadTextFile(d.path + "/cpu.cfs_period_us", b))
                q = CpuQuotaV1(a, b);
        }
        // Zeros are skipped, or one unlimited group would hide the others: 0, 4 and 2 give 2.
        if (q != 0) limit = limit == 0 ? q : std::min(limit, q);
    }
    return limit;
}

}  // namespace sysinfo

}  // namespace merva
