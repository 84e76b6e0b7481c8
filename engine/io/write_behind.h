// Bounds what a file written from start to end leaves dirty in the page cache. In a memory group
// the page cache a sort dirties is the group's memory, and reclaim cannot free a dirty page
// before the disk has it: on a busy disk a small group then ran out of memory.
#pragma once

#include <cstdint>

namespace merva {

class WriteBehind {
public:
    // Every `step` bytes the writeback of the step is started, and the step before is waited
    // for, so at most two are dirty at a time; a step of 0 leaves it all to the kernel.
    explicit WriteBehind(uint64_t step = 0, uint64_t from = 0) : step_(step), started_(from) {}
    // An output's: bounded by `step` as above, or with a step of 0 each write's writeback
    // started and none waited for, so the fsync that makes it final has little left to do.
    static WriteBehind ForOutput(uint64_t step, uint64_t from) {
        return WriteBehind(step == 0 ? kEach : step, from);
    }
    // After fd was written up to `end`: 0, or the errno of a write that failed on its way to disk.
    int Written(int fd, uint64_t end);
    // Waits for the writeback of everything written up to `end`; 0 or the errno.
    int Finish(int fd, uint64_t end);
    // The writes go on at `at`, what lies between written by other means.
    void SkipTo(uint64_t at) { started_ = at; }

private:
    static constexpr uint64_t kEach = UINT64_MAX;
    uint64_t step_;
    uint64_t started_;  // writeback started up to here
};

// The step for a sort in a memory group with `groupRoom` bytes of room (UINT64_MAX: none).
uint64_t WriteBehindStep(uint64_t groupRoom);

}  // namespace merva
