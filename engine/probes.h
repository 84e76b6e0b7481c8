// What the sort asks the system: free space, memory, swap. Tests give the driver any figures by
// substituting a Probes object.
#pragma once

#include <cstdint>
#include <string>

#include "engine/state.h"

namespace merva {

class Probes {
public:
    virtual ~Probes() = default;
    // statvfs of a directory: f_bavail * f_frsize; UINT64_MAX when it cannot be queried (the
    // check then passes and the later open fails with its own message).
    virtual uint64_t DiskFree(const std::string& dir) = 0;
    // MemAvailable + SwapFree.
    virtual uint64_t VirtualMemoryFree() = 0;
    // MemAvailable alone (caps the automatic budget at three quarters).
    virtual uint64_t MemAvailable() = 0;
    // SwapTotal.
    virtual uint64_t SwapTotal() = 0;
    // Room left in the process's cgroup (v2 or v1), UINT64_MAX when unlimited.
    virtual uint64_t CgroupRoom() = 0;
    // Directory of the first swap file in /proc/swaps, empty if none.
    virtual std::string FirstSwapDir() = 0;
    // Device of a directory (st_dev), for "the same drive"; 0 when it cannot be queried.
    virtual uint64_t DeviceOf(const std::string& dir) = 0;
};

// The real system: /proc/meminfo, /proc/swaps, cgroups, statvfs.
Probes& SystemProbes();

// The directory holding a file (the part before the last '/', or the current directory).
std::string GetDiskDrive(const std::string& filename);
uint64_t getdiskfree(ProgramState& S, const std::string& drive);
// Linux swap never grows into free disk space: no swap drive. Fills SwapPath for diagnostics.
std::string GetSwapperDrive(ProgramState& S);
uint64_t SwapSize(ProgramState& S);
uint64_t Vir_MemoryFree(ProgramState& S);
// The memory formula, 64-bit, every subtraction clamped at zero.
uint64_t getmemfree(ProgramState& S, uint64_t swapposs, uint64_t Diskspace, uint64_t RecLen,
                    uint64_t* Phymem);

}  // namespace merva
