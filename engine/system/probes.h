// What the sort asks the system: free space, memory, swap. Tests give the driver any figures by
// substituting a Probes object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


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
    // Room left in the process's cgroup (v2 or v1), UINT64_MAX when unlimited or unknown.
    virtual uint64_t CgroupRoom() = 0;
    // Address space the process may still map under RLIMIT_AS and RLIMIT_DATA, UINT64_MAX when
    // neither limits it.
    virtual uint64_t AddressSpaceRoom();
    // Directory of the first swap file in /proc/swaps, empty if none.
    virtual std::string FirstSwapDir() = 0;
    // Device of a directory (st_dev), for "the same drive"; 0 when it cannot be queried.
    virtual uint64_t DeviceOf(const std::string& dir) = 0;
};

// The real system: /proc/meminfo, /proc/swaps, cgroups, statvfs. Every call reads afresh, except
// within a ProbeSnapshot.
Probes& SystemProbes();
// `p`, or the real system when it is null.
inline Probes& ProbesOr(Probes* p) { return p ? *p : SystemProbes(); }

// The directory holding a file (the part before the last '/', or the current directory).
std::string GetDiskDrive(const std::string& filename);
// Free bytes where `drive` lives; an empty drive (no swap drive) has none.
uint64_t getdiskfree(Probes& P, const std::string& drive);
// Two directories on one file system (same st_dev; names that cannot be queried only when equal).
bool SameDrive(Probes& P, const std::string& a, const std::string& b);
// Linux swap never grows into free disk space: no swap drive (empty). Gives the first swap
// file's directory in *swapPath, for diagnostics.
std::string GetSwapperDrive(Probes& P, std::string* swapPath = nullptr);
uint64_t SwapSize(Probes& P);
uint64_t Vir_MemoryFree(Probes& P);
// The memory formula, 64-bit, every subtraction clamped at zero.
uint64_t getmemfree(Probes& P, uint64_t swapposs, uint64_t Diskspace, uint64_t RecLen,
                    uint64_t* Phymem);

// Readers of the system's files, apart so they can be fed fixture text.
namespace sysinfo {

// Reads a whole (small or /proc) file; false when it cannot be opened or read.
bool ReadTextFile(const std::string& path, std::string& text);
// A decimal number, white space around it allowed; false for anything else or beyond 64 bits.
bool ParseU64(std::string_view text, uint64_t& value);
// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo and /proc/swaps.
std::string UnescapeOctal(std::string_view field);

// Room under the address-space limits: the soft RLIMIT_AS less VmSize and the soft RLIMIT_DATA
// less the data segment (pages of /proc/self/statm, fields 1 and 6); UINT64_MAX = no limit.
uint64_t AddressRoom(uint64_t asLimit, uint64_t dataLimit, std::string_view statm,
                     uint64_t pageSize);

struct MemInfo {
    uint64_t MemAvailable = 0;
    uint64_t SwapFree = 0;
    uint64_t SwapTotal = 0;
};
// /proc/meminfo (kB figures, returned in bytes). Without MemAvailable (kernels before 3.14)
// MemFree + Buffers + Cached stands in; missing fields count as 0.
MemInfo ParseMeminfo(std::string_view text);

// /proc/swaps: the directory of the first entry of type "file", empty when there is none.
std::string ParseFirstSwapDir(std::string_view text);

struct CgroupDir {
    std::string path;  // a directory of the cgroup file system
    bool v2 = false;
};
// The process's cgroup directories for one controller ("memory", "cpu"), its own first, then
// each ancestor up to the hierarchy's mount point; from the texts of /proc/self/cgroup and
// /proc/self/mountinfo. A v1 hierarchy carrying the controller is preferred to the v2 one (on a
// hybrid system the controller lives there). Empty when no hierarchy is mounted.
std::vector<CgroupDir> FindCgroupDirs(std::string_view controller, std::string_view procCgroup,
                                      std::string_view mountinfo);
std::vector<CgroupDir> OwnCgroupDirs(std::string_view controller);

// Room under one cgroup's limit, from its files' texts; UINT64_MAX when it has none.
// v2: memory.max ("max" = none) - memory.current + inactive_file of memory.stat.
uint64_t CgroupV2Room(std::string_view memoryMax, std::string_view memoryCurrent,
                      std::string_view memoryStat);
// v1: memory.limit_in_bytes (2^62 or more = none) - memory.usage_in_bytes + total_inactive_file
// (or inactive_file) of memory.stat.
uint64_t CgroupV1Room(std::string_view limitInBytes, std::string_view usageInBytes,
                      std::string_view memoryStat);
// The least room over the directories (their files read); UINT64_MAX when none limits.
uint64_t CgroupMemoryRoom(const std::vector<CgroupDir>& dirs);

}  // namespace sysinfo

// While one lives on a thread, the system probes called there read /proc/meminfo, the process's
// cgroup and mount tables and the cgroup's room at most once: the figures that size one sort
// come from one look at the system, and a small sort does not pay for reading them again.
// Nested snapshots share the outermost one.
class ProbeSnapshot {
public:
    ProbeSnapshot();
    ~ProbeSnapshot();
    ProbeSnapshot(const ProbeSnapshot&) = delete;
    ProbeSnapshot& operator=(const ProbeSnapshot&) = delete;

    // The snapshot in force on this thread, or null.
    static ProbeSnapshot* Current();

    struct CgroupTables {
        bool ok = false;  // both files were read
        std::string procCgroup, mountinfo;
    };
    std::optional<sysinfo::MemInfo> meminfo;
    std::optional<CgroupTables> cgroupTables;
    std::optional<uint64_t> cgroupRoom;

private:
    bool outermost_;
};

}  // namespace merva
