/*
 * Measures what the process may still use of disk, memory and address space, from system calls and
 * from /proc and cgroup files. Readers fetch whole texts, parsers that touch no files turn them
 * into figures, and the Probes implementation joins the two. A missing limit is the largest 64-bit
 * number, so the tightest of several limits is a plain minimum. A ProbeSnapshot, reached through a
 * thread-local pointer, keeps the memory figures, cgroup tables and cgroup room once read, and
 * must exist before the calls that are to share them.
 */
#include "engine/system/probes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/base/paths.h"
#include "engine/io/fd.h"
#include "engine/base/sizing.h"

namespace merva {

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// A v1 memory limit this high is the kernel's way of saying "none" (it prints LONG_MAX rounded
// down to a page).
constexpr uint64_t kV1NoLimit = uint64_t{1} << 62;

std::string_view Trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    // Text of nothing but white space has to leave here: substr at npos would throw.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits on runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
    // The fields are views into `line`, so they last no longer than the text it was cut from.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        // j equals i when blanks end the line, and no empty field is added for them.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Calls f for each line without its newline. A final newline adds no empty line, but blank lines
// in between are passed on: "a\n\nb" gives "a", "" and "b". The callback cannot stop the walk,
// which is why callers that want the first match keep a flag and ignore the rest.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct". With no comma left, substr(0,
// npos) is the rest of the list, and the last item is compared before giving up.
bool ListHas(std::string_view commaList, std::string_view item) {
    while (true) {
        const auto c = commaList.find(',');
        if (commaList.substr(0, c) == item) return true;
        if (c == std::string_view::npos) return false;
        commaList.remove_prefix(c + 1);
    }
}

// The value of `key` in a "key value" file such as memory.stat.
bool StatValue(std::string_view stat, std::string_view key, uint64_t& value) {
    // `value` is written on a match with a readable number and otherwise left alone, so callers
    // preset it to the figure a missing key should count as.
    bool found = false;
    ForEachLine(stat, [&](std::string_view line) {
        if (found) return;
        auto f = Fields(line);
        if (f.size() == 2 && f[0] == key && sysinfo::ParseU64(f[1], value)) found = true;
    });
    return found;
}

// Reclaimable pages are part of the usage, so they are added back. The cap keeps the sum within
// the limit: a limit of 1 MiB with no usage and 100 MiB reclaimable gives 1 MiB.
uint64_t RoomUnder(uint64_t limit, uint64_t usage, uint64_t reclaimable) {
    return std::min(limit, SatAdd(SatSub(limit, usage), reclaimable));
}

std::string ParentDir(const std::string& path) { return DirName(path, ""); }

std::string CurrentDir() {
    std::string buf(256, '\0');
    while (true) {
        // c_str() cuts the result at the terminating NUL; returning `buf` itself would keep the
        // padding. ERANGE means the buffer was too short, so it doubles and tries again, while
        // other errors fall back to ".".
        if (::getcwd(buf.data(), buf.size())) return buf.c_str();
        if (errno != ERANGE) return ".";
        buf.resize(buf.size() * 2);
    }
}

class SystemProbesImpl final : public Probes {
public:
    uint64_t DiskFree(const std::string& dir) override {
        struct statvfs v;
        if (::statvfs(dir.c_str(), &v) != 0) return kUnlimited;
        // f_bavail leaves out blocks reserved for the superuser. It counts in units of f_frsize,
        // with f_bsize used where that is reported as 0.
        return SatMul(v.f_bavail, v.f_frsize ? v.f_frsize : v.f_bsize);
    }
    uint64_t VirtualMemoryFree() override {
        // One reading serves both terms, so they belong to the same moment even without a
        // snapshot.
        const auto m = Meminfo();
        return SatAdd(m.MemAvailable, m.SwapFree);
    }
    uint64_t MemAvailable() override { return Meminfo().MemAvailable; }
    uint64_t SwapTotal() override { return Meminfo().SwapTotal; }
    uint64_t CgroupRoom() override {
        ProbeSnapshot* snap = ProbeSnapshot::Current();
        // The optional tells "not read yet" from a stored kUnlimited, so an unlimited cgroup is
        // not walked again within the snapshot.
        if (snap && snap->cgroupRoom) return *snap->cgroupRoom;
        const uint64_t room = sysinfo::CgroupMemoryRoom(sysinfo::OwnCgroupDirs("memory"));
        if (snap) snap->cgroupRoom = room;
        return room;
    }
    std::string FirstSwapDir() override {
        std::string text;
        if (!sysinfo::ReadTextFile("/proc/swaps", text)) return {};
        return sysinfo::ParseFirstSwapDir(text);
    }
    uint64_t DeviceOf(const std::string& dir) override {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return 0;
        return static_cast<uint64_t>(st.st_dev);
    }

private:
    // An unreadable /proc/meminfo gives zeros: the budget then falls to its floor rather than
    // trusting a figure nobody reported.
    static sysinfo::MemInfo Meminfo() {
        ProbeSnapshot* snap = ProbeSnapshot::Current();
        if (snap && snap->meminfo) return *snap->meminfo;
        std::string text;
        sysinfo::MemInfo m;
        if (sysinfo::ReadTextFile("/proc/meminfo", text)) m = sysinfo::ParseMeminfo(text);
        // Zeros from a failed read are stored too, and hold until the snapshot ends.
        if (snap) snap->meminfo = m;
        return m;
    }
};

// The soft limit is the one the kernel enforces. A failed query counts as no limit.
uint64_t SoftLimit(int resource) {
    struct rlimit r {};
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
    return static_cast<uint64_t>(r.rlim_cur);
}


// Points to the outermost snapshot alive on this thread, without owning it. Being thread-local it
// needs no lock, and snapshots on other threads stay apart.
thread_local ProbeSnapshot* t_snapshot = nullptr;

}  // namespace

uint64_t Probes::AddressSpaceRoom() {
    const uint64_t as = SoftLimit(RLIMIT_AS), data = SoftLimit(RLIMIT_DATA);
    // Without either limit the usage is irrelevant, and the read of statm is saved.
    if (as == kUnlimited && data == kUnlimited) return kUnlimited;
    std::string statm;
    // Unreadable: the limits themselves are the best guess of the room.
    if (!sysinfo::ReadTextFile("/proc/self/statm", statm)) statm.clear();
    return sysinfo::AddressRoom(as, data, statm, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// Each limit is set against its own usage and the smaller remainder wins. With 4096-byte pages,
// size 25000 and data 10000, limits of 200,000,000 and 500,000,000 leave 97,600,000 and
// 459,040,000, so the room is 97,600,000. Usage that is missing or unreadable counts as 0, and
// usage past a limit leaves 0.
uint64_t sysinfo::AddressRoom(uint64_t asLimit, uint64_t dataLimit, std::string_view statm,
                              uint64_t pageSize) {
    const auto f = Fields(Trim(statm));
    uint64_t size = 0, data = 0;
    if (f.size() >= 6) {
        if (!ParseU64(f[0], size)) size = 0;
        if (!ParseU64(f[5], data)) data = 0;
    }
    uint64_t room = kUnlimited;
    if (asLimit != kUnlimited) room = SatSub(asLimit, SatMul(size, pageSize));
    if (dataLimit != kUnlimited) room = std::min(room, SatSub(dataLimit, SatMul(data, pageSize)));
    return room;
}

// A nested snapshot does not register itself: its own fields stay empty and probes go on filling
// the outer one. Since the pointer is per thread, a snapshot must be destroyed on the thread that
// made it, and after those nested in it.
ProbeSnapshot::ProbeSnapshot() : outermost_(t_snapshot == nullptr) {
    if (outermost_) t_snapshot = this;
}

ProbeSnapshot::~ProbeSnapshot() {
    if (outermost_) t_snapshot = nullptr;
}

ProbeSnapshot* ProbeSnapshot::Current() { return t_snapshot; }

Probes& SystemProbes() {
    // Built on the first call, which the language makes safe against concurrent first calls.
    static SystemProbesImpl system;
    return system;
}

std::string GetDiskDrive(const std::string& filename) {
    const std::string dir = DirName(filename, "");
    // A bare file name has no directory part, so the current directory takes its place.
    return dir.empty() ? CurrentDir() : dir;
}

uint64_t getdiskfree(Probes& P, const std::string& drive) {
    if (drive.empty()) return 0;
    return P.DiskFree(drive);
}

bool SameDrive(Probes& P, const std::string& a, const std::string& b) {
    if (a == b) return true;
    const uint64_t da = P.DeviceOf(a);
    // 0 stands for a failed query; without the test, two directories that cannot be queried would
    // both give 0 and count as one device.
    return da != 0 && da == P.DeviceOf(b);
}

std::string GetSwapperDrive(Probes& P, std::string* swapPath) {
    if (swapPath) *swapPath = P.FirstSwapDir();
    return {};
}

uint64_t SwapSize(Probes& P) { return P.SwapTotal(); }

uint64_t Vir_MemoryFree(Probes& P) { return P.VirtualMemoryFree(); }

uint64_t getmemfree(Probes& P, uint64_t swapposs, uint64_t Diskspace, uint64_t RecLen,
                    uint64_t* Phymem) {
    // With the system probes, this figure and SwapSize each read /proc/meminfo unless a snapshot
    // is in force, so a caller that needs them from the same moment must hold one.
    const uint64_t vir = Vir_MemoryFree(P);
    return MemFreeFormula(swapposs, Diskspace, RecLen, vir, SwapSize(P), Phymem);
}

namespace sysinfo {

bool ReadTextFile(const std::string& path, std::string& text) {
    // Cleared first, so a file that cannot be opened leaves no old text behind. A read that fails
    // midway leaves the part already read, with false as the result.
    text.clear();
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[8192];
    // Reads to end of file instead of asking for the size, which /proc files report as 0.
    for (;;) {
        const ssize_t n = ReadSome(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool ParseU64(std::string_view text, uint64_t& value) {
    text = Trim(text);
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since v * 10 + d could wrap. For a last digit of 5 the bound
        // is 1844674407370955161, which admits 18446744073709551615; for 6 it is one less, so
        // 18446744073709551616 is refused.
        if (v > (kUnlimited - d) / 10) return false;
        v = v * 10 + d;
    }
    // Written on success alone; callers rely on their preset value surviving a failure.
    value = v;
    return true;
}

// Needs a backslash and three octal digits; a shorter tail such as "\04" is copied as it stands.
// "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. A decoded backslash is not looked at again,
// because the index has moved past the escape.
std::string UnescapeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

MemInfo ParseMeminfo(std::string_view text) {
    MemInfo m;
    bool haveAvailable = false;
    uint64_t memFree = 0, buffers = 0, cached = 0;
    ForEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const auto key = line.substr(0, colon);
        auto f = Fields(line.substr(colon + 1));
        uint64_t kb;
        // A line without a readable number is skipped and its figure stays 0.
        if (f.empty() || !ParseU64(f[0], kb)) return;
        // Figures are in kB unless the line carries no unit.
        const uint64_t bytes = f.size() > 1 && f[1] == "kB" ? SatMul(kb, 1024) : kb;
        if (key == "MemAvailable") {
            m.MemAvailable = bytes;
            haveAvailable = true;
        } else if (key == "SwapFree") {
            m.SwapFree = bytes;
        } else if (key == "SwapTotal") {
            m.SwapTotal = bytes;
        } else if (key == "MemFree") {
            memFree = bytes;
        } else if (key == "Buffers") {
            buffers = bytes;
        } else if (key == "Cached") {
            cached = bytes;
        }
    });
    // The flag keeps a reported MemAvailable of 0 apart from a missing line. In the second case
    // 100, 20 and 3 kB give 123 kB.
    if (!haveAvailable) m.MemAvailable = SatAdd(memFree, SatAdd(buffers, cached));
    return m;
}

std::string ParseFirstSwapDir(std::string_view text) {
    std::string dir;
    bool header = true;
    ForEachLine(text, [&](std::string_view line) {
        // The first line holds column titles and is dropped whatever it says.
        if (header) {
            header = false;
            return;
        }
        if (!dir.empty()) return;
        auto f = Fields(line);
        if (f.size() < 2 || f[1] != "file") return;
        // Unescaped after the split into fields, so a blank in the path cannot break it in two.
        dir = ParentDir(UnescapeOctal(f[0]));
    });
    return dir;
}

std::vector<CgroupDir> FindCgroupDirs(std::string_view controller, std::string_view procCgroup,
                                      std::string_view mountinfo) {
    std::string v1Path, v2Path;
    bool haveV1 = false, haveV2 = false;
    ForEachLine(procCgroup, [&](std::string_view line) {
        // A line is "id:controllers:path". Just the first two colons divide it, so a path may hold
        // more of them.
        const auto c1 = line.find(':');
        if (c1 == std::string_view::npos) return;
        const auto c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return;
        const auto ctrls = line.substr(c1 + 1, c2 - c1 - 1);
        const auto path = std::string(line.substr(c2 + 1));
        // The v2 hierarchy is the entry with id 0 and no controllers; other entries count when
        // they list the controller. In both cases the first match is kept.
        if (line.substr(0, c1) == "0" && ctrls.empty()) {
            if (!haveV2) v2Path = path, haveV2 = true;
        } else if (!haveV1 && ListHas(ctrls, controller)) {
            v1Path = path;
            haveV1 = true;
        }
    });

    struct Mount {
        std::string root, point;
    };
    std::vector<Mount> v1Mounts, v2Mounts;
    ForEachLine(mountinfo, [&](std::string_view line) {
        // The number of optional fields before " - " varies, so the file system type, source and
        // options are counted from the separator, and the root and mount point from the start of
        // the line.
        const auto sep = line.find(" - ");
        if (sep == std::string_view::npos) return;
        // Most mounts are of other file systems: their type is looked at before anything else.
        auto post = Fields(line.substr(sep + 3));
        if (post.size() < 3) return;
        const bool v2 = post[0] == "cgroup2";
        if (!v2 && !(post[0] == "cgroup" && ListHas(post[2], controller))) return;
        auto pre = Fields(line.substr(0, sep));
        if (pre.size() < 5) return;
        Mount m{UnescapeOctal(pre[3]), UnescapeOctal(pre[4])};
        (v2 ? v2Mounts : v1Mounts).push_back(std::move(m));
    });

    // The cgroup's directory within a mount whose root is `root`; the mount point itself when the
    // cgroup lies outside what the mount shows (a namespace root, for instance).
    auto dirsFor = [](const std::vector<Mount>& mounts, const std::string& path, bool v2) {
        std::vector<CgroupDir> dirs;
        if (mounts.empty()) return dirs;
        // Until a mount is found to show the cgroup, the first mount with an empty `rel` stands,
        // which yields its mount point alone.
        const Mount* use = &mounts.front();
        std::string rel;
        for (const auto& m : mounts) {
            if (m.root == "/") {
                use = &m, rel = path;
                break;
            }
            // The added "/" stops root "/docker/abc" from matching "/docker/abcd". For path
            // "/docker/abc/inner" the rest, "/inner", is appended to the mount point.
            if (path == m.root || path.compare(0, m.root.size() + 1, m.root + "/") == 0) {
                use = &m, rel = path.substr(m.root.size());
                break;
            }
        }
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        std::string point = use->point;
        while (point.size() > 1 && point.back() == '/') point.pop_back();
        // A mount point of "/" would otherwise give a doubled slash.
        std::string dir = point == "/" && !rel.empty() ? rel : point + rel;
        // Climbs one directory at a time and stops once `dir` is no longer than the mount point,
        // so nothing above it is listed. Mount point "/cg" with "/a/b" gives "/cg/a/b", "/cg/a"
        // and "/cg".
        while (true) {
            dirs.push_back({dir, v2});
            if (dir.size() <= point.size()) break;
            dir = ParentDir(dir);
        }
        return dirs;
    };
    // Needs both a membership and a mount; a v1 entry without a mount falls through to v2.
    if (haveV1 && !v1Mounts.empty()) return dirsFor(v1Mounts, v1Path, false);
    if (haveV2 && !v2Mounts.empty()) return dirsFor(v2Mounts, v2Path, true);
    return {};
}

std::vector<CgroupDir> OwnCgroupDirs(std::string_view controller) {
    ProbeSnapshot* snap = ProbeSnapshot::Current();
    ProbeSnapshot::CgroupTables read;
    // The raw tables are kept, not the directories, so one read serves every controller. A failed
    // read is kept as well, with `ok` false.
    if (!snap || !snap->cgroupTables) {
        read.ok = ReadTextFile("/proc/self/cgroup", read.procCgroup) &&
                  ReadTextFile("/proc/self/mountinfo", read.mountinfo);
        if (snap) snap->cgroupTables = std::move(read);
    }
    // With a snapshot, `read` was either moved from or not filled, so the stored copy is the one
    // to use.
    const ProbeSnapshot::CgroupTables& t = snap ? *snap->cgroupTables : read;
    if (!t.ok) return {};
    return FindCgroupDirs(controller, t.procCgroup, t.mountinfo);
}

// Reclaimable page cache counts as room: only inactive_file, which the kernel reclaims first
// and readily, less the file pages that are dirty or under writeback (wherever they are), which
// reclaim cannot free before the disk has them. Active file pages (the input just read, for one)
// go only after being demoted, and v2's `file` also holds tmpfs and shared memory, which cannot
// be reclaimed without swap; counting them would invite the out-of-memory killer, while
// undercounting costs at most an extra run.
uint64_t CgroupV2Room(std::string_view memoryMax, std::string_view memoryCurrent,
                      std::string_view memoryStat) {
    uint64_t limit, usage = 0, inactive = 0, dirty = 0, writeback = 0;
    if (!ParseU64(memoryMax, limit)) return kUnlimited;  // "max", or nothing readable
    ParseU64(memoryCurrent, usage);
    StatValue(memoryStat, "inactive_file", inactive);
    StatValue(memoryStat, "file_dirty", dirty);
    StatValue(memoryStat, "file_writeback", writeback);
    // A 1 GiB limit with 512 MiB used, 100 MiB inactive, 10 MiB dirty and 20 MiB under writeback
    // leaves 512 + 70 = 582 MiB. Missing figures count as 0.
    return RoomUnder(limit, usage, SatSub(inactive, SatAdd(dirty, writeback)));
}

uint64_t CgroupV1Room(std::string_view limitInBytes, std::string_view usageInBytes,
                      std::string_view memoryStat) {
    uint64_t limit, usage = 0, inactive = 0;
    if (!ParseU64(limitInBytes, limit) || limit >= kV1NoLimit) return kUnlimited;
    ParseU64(usageInBytes, usage);
    // v1 usage counts the whole subtree, and so do the total_ figures.
    const auto value = [&](std::string_view key, uint64_t& v) {
        if (!StatValue(memoryStat, "total_" + std::string(key), v)) StatValue(memoryStat, key, v);
    };
    uint64_t dirty = 0, writeback = 0;
    value("inactive_file", inactive);
    value("dirty", dirty);
    value("writeback", writeback);
    return RoomUnder(limit, usage, SatSub(inactive, SatAdd(dirty, writeback)));
}

// Memory charged to a cgroup is charged to its ancestors too, so an ancestor's limit can be the
// one that binds, and the minimum is taken over the whole chain.
uint64_t CgroupMemoryRoom(const std::vector<CgroupDir>& dirs) {
    uint64_t room = kUnlimited;
    for (const auto& d : dirs) {
        std::string limit, usage, stat;
        const std::string base = d.path + "/";
        // A directory without the file sets no limit, as at the root of a v2 hierarchy.
        if (!ReadTextFile(base + (d.v2 ? "memory.max" : "memory.limit_in_bytes"), limit))
            continue;
        // Without a limit the usage does not matter, and its files cost the most to read (a
        // root group's add up the whole machine).
        uint64_t figure;
        if (!ParseU64(limit, figure) || (!d.v2 && figure >= kV1NoLimit)) continue;
        ReadTextFile(base + (d.v2 ? "memory.current" : "memory.usage_in_bytes"), usage);
        ReadTextFile(base + "memory.stat", stat);
        room = std::min(room, d.v2 ? CgroupV2Room(limit, usage, stat)
                                   : CgroupV1Room(limit, usage, stat));
    }
    return room;
}

}  // namespace sysinfo

}  // namespace merva
