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

// Below this many records threads cost more than they save.
constexpr uint64_t kParallelFrom = 1u << 16;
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
    if (static_cast<uint64_t>(last - first) < kParallelFrom) threads = 1;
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
        const unsigned parts = threads > 1 && n >= kParallelFrom ? threads : 1;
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
        if (threads <= 1 || n < kParallelFrom) return Alone(first, last, off, level);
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
        const uint64_t share = std::max(kParallelFrom, n / threads);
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

}  // namespace

void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads, const std::stop_token& stop) {
    SortEntry* first = A.entries();
    SortEntry* last = first + A.count;
    // Whole integers first; only records whose prefixes tie look at their keys again, one word
    // of the normalised key at a time, so a number is converted once per word, not per compare.
    bool done = SortEntries(first, last, threads, stop);
    if (done && !enc.PrefixIsWhole() && A.count > 1)
        done = Ties{A, enc, stop}.Groups(first, last, 8, 0, threads);
    if (!done) throw SortCancelled();
}

}  // namespace merva
