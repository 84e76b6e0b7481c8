// How many CPUs the sort may keep busy.
#pragma once

#include <string_view>
#include <vector>

#include "engine/system/probes.h"

namespace merva {

// The CPUs in this thread's affinity mask, capped by the CPU quota of the process's cgroup (and
// its ancestors), at least 1.
unsigned UsableCpus();

// The CPUs in this thread's affinity mask; 0 when it cannot be read.
unsigned AffinityCpus();

namespace sysinfo {

// CPUs a quota grants, a part CPU rounded up; 0 when it sets no limit.
// v2 cpu.max: "<quota> <period>", or "max <period>" for none.
unsigned CpuQuotaV2(std::string_view cpuMax);
// v1 cpu.cfs_quota_us (-1 = none) over cpu.cfs_period_us.
unsigned CpuQuotaV1(std::string_view quotaUs, std::string_view periodUs);
// The tightest quota over the directories (their files read); 0 when none limits.
unsigned CgroupCpuLimit(const std::vector<CgroupDir>& dirs);

}  // namespace sysinfo

}  // namespace merva
