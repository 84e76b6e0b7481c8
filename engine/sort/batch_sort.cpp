#include "engine/sort/batch_sort.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/parallel.h"
#include "engine/sort/piece_sort.h"
#include "engine/base/seams.h"

namespace merva {

namespace {

// How many words past the prefix ties are settled word by word. Each word costs one pass over
// the tied records; past this many, what is still tied (long equal text) is compared directly.
constexpr uint64_t kWordLevels = 8;
// How many entries ahead a record is fetched from memory.
constexpr std::ptrdiff_t kAhead = 16;

// The entries' prefix field holds a word of the normalised key while its ties are settled, and
// the word at 0 (the prefix) again afterwards.
// A type of its own rather than a function pointer, so that the sorts inline it.
struct WordThenInput {
    bool operator()(const SortEntry& x, const SortEntry& y) const {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        return x.ref < y.ref;
    }
    static uint64_t RadixKey(const SortEntry& x) { return x.prefix; }
    static uint64_t TieKey(const SortEntry& x) { return x.ref; }
};

// False when a stop was requested.
template <class Less = WordThenInput>
bool SortEntries(SortEntry* first, SortEntry* last, unsigned threads, const std::stop_token& stop,
                 Less less = {}) {
    if (static_cast<uint64_t>(last - first) < kSortThreadsFrom) threads = 1;
    return SortInPieces(first, last, less, threads, stop);
}

inline SortEntry* TieEnd(SortEntry* first, SortEntry* last) {
    SortEntry* e = first + 1;
    while (e != last && e->prefix == first->prefix) ++e;
    return e;
}

struct Ties {
    const SortArea& A;
    const KeyEncoder& enc;
    const std::stop_token& stop;

    // [first, last) agree on the normalised bytes before `off`: puts them in comp's order, then
    // input order. Entries hold the word before `off`, which is put back at the end, stopped or
    // not. False when a stop was requested.
    bool Settle(SortEntry* first, SortEntry* last, uint64_t off, uint64_t level,
                unsigned threads) const {
        const uint64_t saved = first->prefix;
        const uint64_t n = static_cast<uint64_t>(last - first);
        const unsigned parts = threads > 1 && n >= kSortThreadsFrom ? threads : 1;
        auto slice = [first, n, parts](unsigned i) {
            return std::pair{first + n * i / parts, first + n * (i + 1) / parts};
        };
        bool done;
        if (level >= kWordLevels) {
            done = SortEntries(first, last, parts, stop,
                               [this, off](const SortEntry& x, const SortEntry& y) {
                                   if (int c = enc.CompareFrom(A.RecordAt(x.ref),
                                                               A.RecordAt(y.ref), off))
                                       return c < 0;
                                   return x.ref < y.ref;
                               });
        } else {
            RunParts(parts, [&](unsigned i) {
                auto [b, e] = slice(i);
                // The records lie in input order, the entries in key order: every record is a
                // cache miss, so the next ones are asked for while this one is read.
                const char* base = A.window.data();
                for (SortEntry* p = b; p != e; ++p) {
                    if (e - p > kAhead) __builtin_prefetch(base + off + (p[kAhead].ref >> kLenBits));
                    p->prefix = enc.Word(A.RecordAt(p->ref), off);
                }
            });
            done = SortEntries(first, last, parts, stop);
            if (done && off + 8 < enc.Size()) done = Groups(first, last, off + 8, level + 1, parts);
        }
        RunParts(parts, [&](unsigned i) {
            auto [b, e] = slice(i);
            for (SortEntry* p = b; p != e; ++p) p->prefix = saved;
        });
        return done;
    }

    // [first, last) is sorted by the word before `off`: settles every run of equal words.
    // Threads take whole runs; a run larger than a thread's share is settled afterwards with all.
    // False when a stop was requested.
    bool Groups(SortEntry* first, SortEntry* last, uint64_t off, uint64_t level,
                unsigned threads) const {
        const uint64_t n = static_cast<uint64_t>(last - first);
        if (threads <= 1 || n < kSortThreadsFrom) return Alone(first, last, off, level);
        // Part i starts at the first run that begins at or after its even share.
        std::vector<SortEntry*> starts(threads + 1, last);
        starts[0] = first;
        for (unsigned i = 1; i < threads; ++i) {
            SortEntry* s = std::max(first + n * i / threads, starts[i - 1]);
            if (s != first && s != last && s->prefix == s[-1].prefix)
                s = std::upper_bound(s, last, s[-1].prefix,
                                     [](uint64_t w, const SortEntry& x) { return w < x.prefix; });
            starts[i] = s;
        }
        const uint64_t share = std::max(kSortThreadsFrom, n / threads);
        std::vector<std::vector<std::pair<SortEntry*, SortEntry*>>> large(threads);
        std::atomic<bool> stopped{false};
        RunParts(threads, [&](unsigned i) {
            if (i + 1 == threads && MERVA_SEAM("MERVA_FAIL_ALLOC", "sort")) throw std::bad_alloc();
            for (SortEntry *b = starts[i], *end = starts[i + 1]; b != end;) {
                SortEntry* e = TieEnd(b, end);
                bool done = true;
                if (static_cast<uint64_t>(e - b) > share) {
                    try {
                        large[i].emplace_back(b, e);
                    } catch (const std::bad_alloc&) {
                        done = Settle(b, e, off, level, 1);  // slower, still right
                    }
                } else if (e - b > 1) {
                    done = Settle(b, e, off, level, 1);
                }
                if (!done) {
                    stopped = true;
                    return;
                }
                b = e;
            }
        });
        if (stopped) return false;
        for (const auto& part : large)
            for (auto [b, e] : part)
                if (!Settle(b, e, off, level, threads)) return false;
        return true;
    }

    // Groups on the calling thread.
    bool Alone(SortEntry* first, SortEntry* last, uint64_t off, uint64_t level) const {
        for (SortEntry* b = first; b != last;) {
            SortEntry* e = TieEnd(b, last);
            if (e - b > 1 && !Settle(b, e, off, level, 1)) return false;
            b = e;
        }
        return true;
    }
};

// The order SortBatch leaves: prefix, the rest of the key, input order.
struct FullOrder {
    const SortArea& A;
    const KeyEncoder& enc;
    bool operator()(const SortEntry& x, const SortEntry& y) const {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        if (int c = enc.CompareTied(A.RecordAt(x.ref), A.RecordAt(y.ref))) return c < 0;
        return x.ref < y.ref;
    }
};

// Sorts [first, last) by prefix and then by its ties: the general way, fit for any order.
bool SortByWords(SortEntry* first, SortEntry* last, const SortArea& A, const KeyEncoder& enc,
                 unsigned threads, const std::stop_token& stop) {
    bool done = SortEntries(first, last, threads, stop);
    if (done && !enc.PrefixIsWhole() && last - first > 1)
        done = Ties{A, enc, stop}.Groups(first, last, 8, 0, threads);
    return done;
}

// Input nearly in order (a log, an extract with lines appended) is mostly one run with a few
// entries out of place. Sorting it by words pays a pass and a radix sort per word all the same,
// and a timestamp key's prefix is the same for the whole batch. So, where a sample says the
// batch is nearly in order: one pass keeps the entries that continue the run and drops the
// others (an entry above the ones after it is dropped in place of them), the few dropped are
// sorted the general way and merged back from the end. Too many dropped, and the batch is
// left to the general way. Threads take a stretch each; the stretches, each then in order,
// overlap only near their ends, which are merged.
constexpr uint64_t kRunFrom = 1u << 12;        // below this the general way is quick anyway
constexpr uint64_t kRunStretchFrom = 1u << 15;  // the least a thread takes
constexpr uint64_t kSamplePairs = 256;         // neighbours compared to judge the order
constexpr uint64_t kSampleDescents = 16;       // more out of order than this: not nearly sorted
constexpr uint64_t kDroppedShare = 16;         // at most 1 entry in this many may be dropped
constexpr uint64_t kStopEvery = 1u << 16;      // entries between looks at a stop request
constexpr uint64_t kInARow = 8;                // dropped in a row: the run's end is at fault

// Whether a sample of neighbours says the entries nearly all fall (`falling`) or rise.
bool NearlyInOrder(const SortEntry* first, uint64_t n, const FullOrder& less, bool falling = false) {
    uint64_t against = 0;
    for (uint64_t i = 0; i < kSamplePairs; ++i) {
        const uint64_t at = (n - 1) * i / kSamplePairs;
        against += falling ? less(first[at], first[at + 1]) : less(first[at + 1], first[at]);
    }
    return against <= kSampleDescents;
}

// How many threads take `n` entries, each at least kRunStretchFrom.
unsigned StretchParts(uint64_t n, unsigned threads) {
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, n / kRunStretchFrom)));
}

// Turns the entries round, on up to `threads` threads, each swapping a stretch of the first half
// with its mirror in the second.
void Reverse(SortEntry* first, uint64_t n, unsigned threads) {
    const uint64_t half = n / 2;
    const unsigned parts = StretchParts(half, threads);
    RunParts(parts, [&](unsigned i) {
        for (uint64_t k = half * i / parts, end = half * (i + 1) / parts; k < end; ++k)
            std::swap(first[k], first[n - 1 - k]);
    });
}

enum class RunResult { kSorted, kNotNearly, kStopped };

// One stretch on the calling thread. Stopped or given up, it holds the same entries.
RunResult SortStretch(SortEntry* first, SortEntry* last, const SortArea& A,
                      const KeyEncoder& enc, const std::stop_token& stop) {
    const FullOrder less{A, enc};
    const uint64_t n = static_cast<uint64_t>(last - first);
    std::vector<SortEntry> dropped;
    try {
        dropped.reserve(n / kDroppedShare + 1);
    } catch (const std::bad_alloc&) {
        return RunResult::kNotNearly;
    }
    // The run kept so far is [first, kept), in order; what is dropped keeps its own input order.
    SortEntry* kept = first;
    auto putBack = [&](RunResult r) {
        std::copy(dropped.begin(), dropped.end(), kept);
        return r;
    };
    uint64_t inARow = 0;  // entries dropped since the run last grew
    for (SortEntry* p = first; p != last; ++p) {
        if (((p - first) & (kStopEvery - 1)) == 0 && stop.stop_requested())
            return putBack(RunResult::kStopped);
        const SortEntry x = *p;
        if (kept == first || !less(x, kept[-1])) {
            *kept++ = x;
            inARow = 0;
        } else if (kept - first >= 2 && !less(x, kept[-2])) {
            // kept[-1] stands above both neighbours: it is the one out of place
            dropped.push_back(kept[-1]);
            kept[-1] = x;
            inARow = 0;
        } else if (inARow < kInARow) {
            dropped.push_back(x);
            ++inARow;
        } else {
            // So many below the run's end in a row: the end is what is out of place (two or
            // more entries far above the rest). It is dropped, and those after it looked at
            // again; they still lie where they were, since the run ends before them.
            dropped.resize(dropped.size() - inARow);
            dropped.push_back(*--kept);
            p -= inARow + 1;
            inARow = 0;
        }
        if (dropped.size() > n / kDroppedShare) return putBack(RunResult::kNotNearly);
    }
    if (dropped.empty()) return RunResult::kSorted;
    if (!SortByWords(dropped.data(), dropped.data() + dropped.size(), A, enc, 1, stop))
        return putBack(RunResult::kStopped);
    // Merge from the end: the place being filled is never before the last kept entry not yet
    // placed, so no kept entry is overwritten before it has moved.
    SortEntry* out = last;
    SortEntry* k = kept;
    auto d = dropped.end();
    while (d != dropped.begin()) {
        if (k != first && less(d[-1], k[-1]))
            *--out = *--k;
        else
            *--out = *--d;
    }
    return RunResult::kSorted;
}

RunResult SortNearlySorted(SortEntry* first, SortEntry* last, const SortArea& A,
                           const KeyEncoder& enc, unsigned threads, const std::stop_token& stop) {
    const FullOrder less{A, enc};
    const uint64_t n = static_cast<uint64_t>(last - first);
    // Input in reverse order (an extract newest first, a key against the file's order) is a run
    // too: turned round, what is out of place is put right as in a run in order. Records with
    // equal keys, which now stand against their input order, are among that.
    if (!NearlyInOrder(first, n, less)) {
        if (!NearlyInOrder(first, n, less, true)) return RunResult::kNotNearly;
        Reverse(first, n, threads);
    }
    const unsigned parts = StretchParts(n, threads);
    std::vector<SortEntry*> at(parts + 1);
    for (unsigned i = 0; i <= parts; ++i) at[i] = first + n * i / parts;
    std::vector<RunResult> result(parts, RunResult::kSorted);
    RunParts(parts, [&](unsigned i) { result[i] = SortStretch(at[i], at[i + 1], A, enc, stop); });
    for (RunResult r : result)
        if (r != RunResult::kSorted) return r;
    if (parts == 1) return RunResult::kSorted;
    // Where stretch i meets i + 1, the entries of i above i + 1's least and those of i + 1
    // below i's greatest lie side by side: merging them puts the two in order, as long as an
    // entry left alone separates them from the next such window.
    std::vector<std::pair<SortEntry*, SortEntry*>> windows(parts - 1);
    for (unsigned i = 0; i + 1 < parts; ++i)
        windows[i] = {std::upper_bound(at[i], at[i + 1], *at[i + 1], less),
                      std::lower_bound(at[i + 1], at[i + 2], at[i + 1][-1], less)};
    for (unsigned i = 0; i + 2 < parts; ++i)
        if (windows[i].second >= windows[i + 1].first) return RunResult::kNotNearly;
    RunParts(static_cast<unsigned>(std::min<std::size_t>(threads, windows.size())), [&](unsigned t) {
        const unsigned shares = std::min<unsigned>(threads, parts - 1);
        for (unsigned i = t; i + 1 < parts; i += shares)
            std::inplace_merge(windows[i].first, at[i + 1], windows[i].second, less);
    });
    return stop.stop_requested() ? RunResult::kStopped : RunResult::kSorted;
}

}  // namespace

void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads, const std::stop_token& stop) {
    SortEntry* first = A.entries();
    SortEntry* last = first + A.count;
    if (A.count >= kRunFrom) {
        switch (SortNearlySorted(first, last, A, enc, threads, stop)) {
            case RunResult::kSorted: return;
            case RunResult::kStopped: throw SortCancelled();
            case RunResult::kNotNearly: break;
        }
    }
    // Whole integers first; only records whose prefixes tie look at their keys again, one word
    // of the normalised key at a time, so a number is converted once per word, not per compare.
    if (!SortByWords(first, last, A, enc, threads, stop)) throw SortCancelled();
}

}  // namespace merva
