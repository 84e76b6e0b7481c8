// Sorting an entry table in pieces of a few milliseconds each, so a stop request is seen between
// them: large ranges are split around sampled pivots (in slices, on all threads), and what is
// left small enough is sorted whole by the threads, each taking the next range.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <concepts>
#include <cstdint>
#include <stop_token>
#include <utility>
#include <vector>

#include "engine/base/parallel.h"

namespace merva {

struct PieceSizes {
    uint64_t piece = 1u << 17;  // a range this small is sorted in one go
    uint64_t slice = 1u << 18;  // a larger range is split slice by slice
};

namespace piece_sort {

// An order that is that of an unsigned key first (Less::RadixKey), then less's own.
template <class T, class Less>
concept RadixOrder = requires(const T& x) {
    { Less::RadixKey(x) } -> std::convertible_to<uint64_t>;
};
// One whose order among equal keys is that of a second unsigned key (Less::TieKey).
template <class T, class Less>
concept TieRadixOrder = RadixOrder<T, Less> && requires(const T& x) {
    { Less::TieKey(x) } -> std::convertible_to<uint64_t>;
};

// Runs of one key this long are put in order by the tie key's bits too.
inline constexpr std::ptrdiff_t kTieRadixFrom = 4096;

// Sorts one piece whole. An order led by an integer key is sorted by that key's bits (Boost's
// spreadsort, faster than comparing on pieces of random keys), and each run of
// one key is then put in less's order, which a radix sort does not keep: by the tie key's bits
// too where there is one (few distinct keys make long runs, which comparing sorted slowest).
template <class T, class Less>
void SortPiece(T* first, T* last, Less& less) {
    if constexpr (RadixOrder<T, Less>) {
        // Where the radix sort hands a bin to comparing, keys alone decide: a bin of one key is
        // then passed over at once rather than sorted by less, which the runs below do anyway.
        boost::sort::spreadsort::integer_sort(
            first, last, [](const T& x, unsigned shift) { return Less::RadixKey(x) >> shift; },
            [](const T& x, const T& y) { return Less::RadixKey(x) < Less::RadixKey(y); });
        for (T* b = first; b != last;) {
            T* e = b + 1;
            while (e != last && Less::RadixKey(*e) == Less::RadixKey(*b)) ++e;
            if constexpr (TieRadixOrder<T, Less>) {
                if (e - b >= kTieRadixFrom) {
                    boost::sort::spreadsort::integer_sort(
                        b, e, [](const T& x, unsigned shift) { return Less::TieKey(x) >> shift; },
                        [](const T& x, const T& y) { return Less::TieKey(x) < Less::TieKey(y); });
                    b = e;
                    continue;
                }
            }
            if (e - b > 1) boost::sort::pdqsort(b, e, less);
            b = e;
        }
    } else {
        boost::sort::pdqsort(first, last, less);
    }
}

// Moves the entries for which pred holds to the front; returns where the rest begin. Every step
// swaps and only the front's end moves by the predicate: no branch to mispredict, four times as
// fast as std::partition on random keys. What is in place at either end already (input that is
// nearly in order) is passed over first.
template <class T, class Pred>
T* Partition(T* first, T* last, Pred pred) {
    while (first != last && pred(*first)) ++first;
    while (first != last && !pred(last[-1])) --last;
    T* front = first;
    for (T* p = first; p != last; ++p) {
        const T x = *p;
        const bool in = pred(x);
        *p = *front;
        *front = x;
        front += in;
    }
    return front;
}

template <class T>
struct Range {
    T* first;
    T* last;
    uint64_t size() const { return static_cast<uint64_t>(last - first); }
};

// The median of a few entries spread over the range; less must be a strict total order, so the
// median is never the least and both sides of a split are non-empty.
template <class T, class Less>
T Pivot(T* first, T* last, Less& less) {
    constexpr uint64_t kSamples = 31;
    const uint64_t n = static_cast<uint64_t>(last - first);
    T sample[kSamples];
    const uint64_t k = std::min(n, kSamples);
    for (uint64_t i = 0; i < k; ++i) sample[i] = first[n * i / k + n / (2 * k)];
    std::nth_element(sample, sample + k / 2, sample + k, less);
    return sample[k / 2];
}

// Moves the entries of each range that are less than its pivot to its front, slice by slice on
// up to `threads` threads, all ranges at once; returns each range's boundary, or nothing when a
// stop was requested.
template <class T, class Less>
std::vector<T*> SplitInSlices(const std::vector<Range<T>>& ranges, const std::vector<T>& pivots,
                              Less& less, unsigned threads, const PieceSizes& sz,
                              const std::stop_token& stop) {
    struct Slice {
        std::size_t range;
        T *b, *m, *e;
    };
    std::vector<Slice> slices;
    for (std::size_t r = 0; r < ranges.size(); ++r)
        for (T* b = ranges[r].first; b < ranges[r].last; b += std::min<uint64_t>(sz.slice, ranges[r].last - b))
            slices.push_back({r, b, nullptr, b + std::min<uint64_t>(sz.slice, ranges[r].last - b)});
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    // Takes items from a shared counter until they run out or a stop is requested.
    auto share = [&](std::size_t items, auto&& work) {
        next = 0;
        RunParts(static_cast<unsigned>(std::min<std::size_t>(threads, items)), [&](unsigned) {
            for (std::size_t i; (i = next.fetch_add(1)) < items;) {
                if (stop.stop_requested()) {
                    stopped = true;
                    return;
                }
                work(i);
            }
        });
    };
    share(slices.size(), [&](std::size_t i) {
        Slice& s = slices[i];
        const T& pivot = pivots[s.range];
        s.m = Partition(s.b, s.e, [&](const T& x) { return less(x, pivot); });
    });
    if (stopped) return {};
    // High entries before the boundary trade places with low entries after it, pair by pair in
    // position order; both lists hold the same number of entries.
    struct Lists {
        std::vector<Range<T>> high, low;
        std::vector<uint64_t> atHigh{0}, atLow{0};
    };
    std::vector<T*> bounds(ranges.size());
    for (std::size_t r = 0; r < ranges.size(); ++r) bounds[r] = ranges[r].first;
    for (const Slice& s : slices) bounds[s.range] += s.m - s.b;
    std::vector<Lists> lists(ranges.size());
    for (const Slice& s : slices) {
        T* const bound = bounds[s.range];
        Lists& l = lists[s.range];
        if (s.m < bound) {
            l.high.push_back({s.m, std::min(s.e, bound)});
            l.atHigh.push_back(l.atHigh.back() + l.high.back().size());
        }
        if (s.m > bound) {
            l.low.push_back({std::max(s.b, bound), s.m});
            l.atLow.push_back(l.atLow.back() + l.low.back().size());
        }
    }
    std::vector<std::pair<std::size_t, uint64_t>> pieces;  // range, first pair
    for (std::size_t r = 0; r < ranges.size(); ++r)
        for (uint64_t j = 0; j < lists[r].atHigh.back(); j += sz.slice) pieces.emplace_back(r, j);
    // The entry at index j of a list of ranges whose starting indexes are `at`.
    auto locate = [](const std::vector<Range<T>>& rs, const std::vector<uint64_t>& at,
                     uint64_t j) {
        std::size_t r = static_cast<std::size_t>(
            std::upper_bound(at.begin(), at.end(), j) - at.begin() - 1);
        return std::pair{r, rs[r].first + (j - at[r])};
    };
    share(pieces.size(), [&](std::size_t i) {
        const Lists& l = lists[pieces[i].first];
        uint64_t j = pieces[i].second;
        const uint64_t end = std::min(l.atHigh.back(), j + sz.slice);
        auto [rh, h] = locate(l.high, l.atHigh, j);
        auto [rl, lo] = locate(l.low, l.atLow, j);
        while (j < end) {
            const uint64_t run = std::min({end - j, static_cast<uint64_t>(l.high[rh].last - h),
                                           static_cast<uint64_t>(l.low[rl].last - lo)});
            std::swap_ranges(h, h + run, lo);
            h += run;
            lo += run;
            j += run;
            if (j < end && h == l.high[rh].last) h = l.high[++rh].first;
            if (j < end && lo == l.low[rl].last) lo = l.low[++rl].first;
        }
    });
    if (stopped) return {};
    return bounds;
}

// Sorts r on the calling thread, piece by piece; false when a stop was requested.
template <class T, class Less>
bool SortAlone(Range<T> r, Less& less, const PieceSizes& sz, const std::stop_token& stop) {
    std::vector<Range<T>> ahead{r};
    while (!ahead.empty()) {
        if (stop.stop_requested()) return false;
        Range<T> cur = ahead.back();
        ahead.pop_back();
        if (cur.size() <= sz.piece) {
            SortPiece(cur.first, cur.last, less);
            continue;
        }
        const T pivot = Pivot(cur.first, cur.last, less);
        T* mid;
        if (cur.size() > sz.slice) {
            auto bounds = SplitInSlices<T>({cur}, {pivot}, less, 1, sz, stop);
            if (bounds.empty()) return false;
            mid = bounds[0];
        } else {
            mid = Partition(cur.first, cur.last, [&](const T& x) { return less(x, pivot); });
        }
        ahead.push_back({cur.first, mid});
        ahead.push_back({mid, cur.last});
    }
    return true;
}

}  // namespace piece_sort

// Sorts [first, last) by less, a strict total order (ties broken, as by input order), on up to
// `threads` threads. False when a stop was requested: the range then holds the same entries in
// some order.
template <class T, class Less>
bool SortInPieces(T* first, T* last, Less less, unsigned threads, const std::stop_token& stop,
                  const PieceSizes& sz = {}) {
    using piece_sort::Range;
    threads = std::max(threads, 1u);
    // What is in order already costs one look: a sorted file sorted again, or ties on a word that
    // the next word does not break (the entries are in input order from the word before).
    if (std::is_sorted(first, last, less)) return true;
    const uint64_t n = static_cast<uint64_t>(last - first);
    if (n <= sz.piece) {
        if (stop.stop_requested()) return false;
        piece_sort::SortPiece(first, last, less);
        return true;
    }
    // Split on all threads, a level at a time, until every range is a share one thread can
    // take alone.
    const uint64_t alone = threads == 1 ? n : std::max(sz.piece, n / (4 * threads));
    std::vector<Range<T>> ahead{{first, last}}, ready;
    while (!ahead.empty()) {
        std::vector<Range<T>> split;
        std::vector<T> pivots;
        for (const Range<T>& r : ahead) {
            if (r.size() <= alone) {
                ready.push_back(r);
            } else {
                split.push_back(r);
                pivots.push_back(piece_sort::Pivot(r.first, r.last, less));
            }
        }
        ahead.clear();
        if (split.empty()) break;
        const auto bounds = piece_sort::SplitInSlices(split, pivots, less, threads, sz, stop);
        if (bounds.empty()) return false;
        for (std::size_t r = 0; r < split.size(); ++r) {
            ahead.push_back({split[r].first, bounds[r]});
            ahead.push_back({bounds[r], split[r].last});
        }
    }
    // Largest first, so no thread is left with a big range at the end.
    std::sort(ready.begin(), ready.end(),
              [](const Range<T>& a, const Range<T>& b) { return a.size() > b.size(); });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    RunParts(static_cast<unsigned>(std::min<std::size_t>(threads, ready.size())), [&](unsigned) {
        Less mine = less;
        for (std::size_t i; (i = next.fetch_add(1)) < ready.size();)
            if (!piece_sort::SortAlone(ready[i], mine, sz, stop)) {
                stopped = true;
                return;
            }
    });
    return !stopped;
}

}  // namespace merva
