// The memory of one sort. Made once from the budget rules, it hands each part that grows with the
// data its share: the batch (input window and entry table), the writers' blocks, the run samples
// and the merge's read buffers, so that together they never hold more than the total. What the
// process holds besides is not counted: its code and stacks, the short run list, the least sizes
// of a writer block (4 KiB) and of a cursor (one record). All of that stays within 6 MiB, so a
// sort's peak resident memory is at most Total() + 6 MiB at any budget and CPU count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace merva {

class Probes;

class Budget {
public:
    Budget() = default;
    // `total` bytes for records of up to RecLen characters.
    Budget(uint64_t total, uint64_t RecLen);

    // What the sort may hold: `total`, raised to the least that works (LeastBudget).
    uint64_t Total() const { return total_; }
    uint64_t RecLen() const { return recLen_; }
    // One block of a writer; a writer holds at most two (one filling, one being written).
    std::size_t Block() const { return block_; }
    // Both blocks of the one writer that runs at a time.
    std::size_t Writers() const { return 2 * block_; }
    // The bytes the run samples may take together.
    uint64_t SampleRoom() const { return samples_; }
    // The batch: window and entry table (the table's entry and the window's line end of one
    // record are its least). The batch and the merge never hold memory at once.
    uint64_t BatchArea() const { return batch_; }
    // The merge's read buffers, of every run and every thread together.
    uint64_t MergeRoom() const { return merge_; }

private:
    uint64_t total_ = 0;
    uint64_t recLen_ = 0;
    std::size_t block_ = 4096;
    uint64_t samples_ = 0;
    uint64_t batch_ = 0;
    uint64_t merge_ = 0;
};

// The threads a sort may run: `cpus`, fewer when their stacks would take more than a quarter of
// the address space the process has left; at least 1.
unsigned ThreadsWithin(unsigned cpus, Probes& P);
// ThreadsWithin the CPUs this process may use, at most `limit` (--threads; 0: no limit).
unsigned SortThreads(unsigned limit, Probes& P);

// The budget rules applied to an input of `inputSize` bytes of records up to recLen: memOption
// (-m; 0 = automatic) raised to the
// least that works, or the automatic budget between its floor and its caps (available memory, the
// cgroup's room, the address space left once the stacks of `threads` threads are set aside).
Budget PlanBudget(Probes& P, uint64_t memOption, uint64_t recLen, unsigned threads,
                  uint64_t inputSize);

}  // namespace merva
