// Figures of an imagined machine for the sort's probes.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "engine/system/probes.h"

namespace merva::test {

// Answers the probes from plain fields a test fills in, with this largest value meaning no bound.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Free space and device per directory, memory counters.
class FakeProbes final : public Probes {
public:
    struct Dir {
        uint64_t free;
        uint64_t dev;
    };
    std::map<std::string, Dir> dirs;
    // A fresh object reports no memory and no swap, yet an unbounded cgroup.
    uint64_t memAvailable = 0, swapFree = 0, swapTotal = 0, cgroupRoom = kNoLimit;
    std::string swapDir;

    // Looks up the exact string, so "/a" and "/a/" are different entries; an unlisted directory
    // has unlimited room.
    uint64_t DiskFree(const std::string& d) override {
        auto it = dirs.find(d);
        return it == dirs.end() ? kNoLimit : it->second.free;
    }
    // The sum wraps past 64 bits: kNoLimit plus 1 gives 0.
    uint64_t VirtualMemoryFree() override { return memAvailable + swapFree; }
    uint64_t MemAvailable() override { return memAvailable; }
    uint64_t SwapTotal() override { return swapTotal; }
    uint64_t CgroupRoom() override { return cgroupRoom; }
    std::string FirstSwapDir() override { return swapDir; }
    // Unlisted directories all share device 0, so give a listed one a nonzero dev to set it apart.
    uint64_t DeviceOf(const std::string& d) override {
        auto it = dirs.find(d);
        return it == dirs.end() ? 0 : it->second.dev;
    }
};

}  // namespace merva::test
