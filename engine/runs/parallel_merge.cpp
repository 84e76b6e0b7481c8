#include "engine/runs/parallel_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "engine/io/direct_output.h"
#include "engine/io/write_behind.h"
#include "engine/base/errors.h"
#include "engine/runs/loser_tree.h"
#include "engine/base/parallel.h"
#include "engine/base/seams.h"
#include "engine/base/sizing.h"
#include "engine/runs/work_file.h"

namespace merva {

namespace {

// Below both of these one thread merges as fast.
constexpr uint64_t kLeastRecords = 1u << 18;
constexpr uint64_t kLeastBytes = 32u << 20;
constexpr uint64_t kMinBuffer = 64u << 10;
constexpr uint64_t kMaxBuffer = 4u << 20;
constexpr uint64_t kCheckEvery = 1u << 14;
// A part's share of the output's write-behind step, at least.
constexpr uint64_t kLeastPartStep = 256u << 10;

// Where a part begins or ends in a run: at record `index`, read from `offset` (a compressed run's
// frame) after `skip` records of it, the run's `raw` bytes before it; a part that ends there
// reads up to `limit` (the end of that frame).
struct Pos {
    uint64_t index;
    uint64_t offset;
    uint64_t raw = 0;
    uint64_t skip = 0;
    uint64_t limit = offset;
};

struct Key {
    uint64_t prefix;
    Rec rec;
    uint32_t run;
    uint64_t index;
};

// The merge order: key, then the earlier run, then the earlier record of a run.
bool KeyBefore(const KeyEncoder& enc, const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (int c = enc.CompareTied(a.rec, b.rec)) return c < 0;
    if (a.run != b.run) return a.run < b.run;
    return a.index < b.index;
}

Key SampleKey(const RunSample& s, uint32_t run) {
    return Key{s.prefix, Rec{s.rec.data(), s.rec.size()}, run, s.index};
}

// The first record of run j that does not go out before X.
Pos PositionIn(const MergeOutput& out, const KeyEncoder& enc, int fd, const RUN_ENT& run,
               uint64_t end, const RunSamples& samples, uint32_t j, const Key& X) {
    // The last sample before X, found by bisection: the samples are in merge order.
    auto it = std::partition_point(samples.begin(), samples.end(), [&](const RunSample& s) {
        return KeyBefore(enc, SampleKey(s, j), X);
    });
    uint64_t index = 0, raw = 0, from = run.Begin;
    if (it != samples.begin()) {
        --it;
        index = it->index;
        raw = it->raw;
        from = it->offset;
    }
    // A batch kept in memory is read from its table (the positions count as if it was written).
    const auto r = OpenRun(run, fd, index, from, end, run.Count - index, kMinBuffer, out.recLen,
                           nullptr, false, nullptr, out.codec);
    while (r->Next()) {
        if (!KeyBefore(enc, Key{r->prefix(), r->rec(), j, index}, X))
            return Pos{index, r->FrameBegin(), raw, r->InFrame(),
                       r->InFrame() ? r->FrameEnd() : r->FrameBegin()};
        ++index;
        raw += kRunHeader + r->rec().n;
    }
    return Pos{run.Count, end, run.Raw, 0, end};
}

// Where the part beginning at the sample of run record `index` begins.
Pos SamplePos(const RunSamples& samples, uint64_t index) {
    const RunSample& s = *std::partition_point(
        samples.begin(), samples.end(), [index](const RunSample& s) { return s.index < index; });
    return Pos{index, s.offset, s.raw, 0, s.offset};
}

}  // namespace

uint64_t RunSampleSet::Bytes(const RunSample& s) {
    // The sample and the splitting key ParallelMerge makes of it.
    return sizeof(RunSample) + s.rec.capacity() + sizeof(Key);
}

void RunSampleSet::Add(RunSamples run) {
    for (const auto& s : run) bytes_ += Bytes(s);
    runs_.push_back(std::move(run));
    Thin();
}

void RunSampleSet::ReplaceTail(std::size_t n, RunSamples run) {
    for (; n > 0 && !runs_.empty(); --n) {
        for (const auto& s : runs_.back()) bytes_ -= Bytes(s);
        runs_.pop_back();
    }
    Add(std::move(run));
}

void RunSampleSet::Thin() {
    while (bytes_ > room_) {
        bool any = false;
        for (auto& r : runs_) {
            std::size_t keep = 0;
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (i % 2 == 0) {
                    if (keep != i) r[keep] = std::move(r[i]);
                    ++keep;
                } else {
                    bytes_ -= Bytes(r[i]);
                    any = true;
                }
            }
            r.resize(keep);
            r.shrink_to_fit();
        }
        if (any) continue;
        // One sample per run left and still too many: none at all (no parallel last pass).
        for (auto& r : runs_) r = RunSamples();
        bytes_ = 0;
    }
}

RunSamples SampleRun(const SortArea& A, uint64_t begin) {
    RunSamples out;
    const SortEntry* e = A.entries();
    uint64_t off = begin;
    for (uint64_t i = 0; i < A.count; ++i) {
        const Rec r = A.RecordAt(e[i].ref);
        if (SampleDue(out, i, off - begin))
            out.push_back(RunSample{i, off, off - begin, e[i].prefix, std::string(r.view())});
        off += kRunHeader + r.n;
    }
    return out;
}

RunSamples SampleFrames(const SortArea& A, uint64_t begin, const std::vector<FrameStart>& frames) {
    RunSamples out;
    const SortEntry* e = A.entries();
    for (const FrameStart& f : frames) {
        if (f.index >= A.count || !SampleDue(out, f.index, f.raw)) continue;
        const Rec r = A.RecordAt(e[f.index].ref);
        out.push_back(RunSample{f.index, begin + f.offset, f.raw, e[f.index].prefix, std::string(r.view())});
    }
    return out;
}

unsigned ParallelMerge(const MergeOutput& out, const KeyEncoder& enc, int workFd,
                   const std::vector<RUN_ENT>& runs, const std::vector<uint64_t>& ends,
                   const std::vector<RunSamples>& samples, int outFd, uint64_t room,
                   unsigned threads, bool release, DirectFile* direct,
                   const DirectFile* workDirect, SortControl& ctl, uint64_t* recordsOut) {
    uint64_t total = 0, bytes = 0;
    for (const auto& r : runs) total += r.Count, bytes += r.Raw;
    const uint64_t least = std::max<uint64_t>(kMinBuffer, SatAdd(out.recLen, kRunHeader));
    // Each thread holds a buffer per run and one for its stretch of the output, and compressed
    // runs its codec's state.
    const uint64_t state = out.codec ? out.codec->ThreadBytes() : 0;
    threads = static_cast<unsigned>(
        std::min<uint64_t>(threads, room / SatAdd(SatMul(runs.size() + 1, least), state)));
    if (threads < 2 || runs.size() < 2 || samples.size() != runs.size() ||
        (total < kLeastRecords && bytes < kLeastBytes))
        return 0;
    for (const auto& s : samples)
        if (s.empty()) return 0;
    const auto R = static_cast<uint32_t>(runs.size());
    const std::size_t buffer = static_cast<std::size_t>(std::clamp<uint64_t>(
        SatSub(room / threads, state) / (R + 1), kMinBuffer, std::max(least, kMaxBuffer)));

    // Splitters: evenly spaced among all samples in merge order.
    std::vector<Key> all;
    for (uint32_t j = 0; j < R; ++j)
        for (const auto& s : samples[j]) all.push_back(SampleKey(s, j));
    std::sort(all.begin(), all.end(), [&](const Key& a, const Key& b) { return KeyBefore(enc, a, b); });
    std::vector<Key> split;
    for (unsigned t = 1; t < threads; ++t) {
        const Key& k = all[all.size() * t / threads];
        if (split.empty() || split.back().run != k.run || split.back().index != k.index)
            split.push_back(k);
    }
    const auto T = static_cast<unsigned>(split.size() + 1);
    if (T < 2) return 0;

    // bounds[t][j]: where range t begins in run j.
    std::vector<std::vector<Pos>> bounds(T + 1, std::vector<Pos>(R));
    std::vector<int> errs(T, 0);
    for (uint32_t j = 0; j < R; ++j) {
        bounds[0][j] = Pos{0, runs[j].Begin, 0, 0, runs[j].Begin};
        bounds[T][j] = Pos{runs[j].Count, ends[j], runs[j].Raw, 0, ends[j]};
    }
    RunParts(T - 1, [&](unsigned t) {
        try {
            for (uint32_t j = 0; j < R; ++j)
                bounds[t + 1][j] = split[t].run == j
                                       ? SamplePos(samples[j], split[t].index)
                                       : PositionIn(out, enc, workFd, runs[j], ends[j], samples[j], j, split[t]);
        } catch (const IoError& e) {
            errs[t] = e.err;
        }
    });
    for (int e : errs)
        if (e) throw MergeIoError{false, e};

    // Each record's run header becomes its line end in the output.
    const uint64_t eol = out.lfOnly ? 1 : 2;
    const char eol0 = out.lfOnly ? '\n' : '\r';
    std::vector<uint64_t> at(T + 1, 0);
    for (unsigned t = 0; t < T; ++t) {
        uint64_t bytes = 0;
        for (uint32_t j = 0; j < R; ++j) {
            const uint64_t n = bounds[t + 1][j].index - bounds[t][j].index;
            bytes += bounds[t + 1][j].raw - bounds[t][j].raw - n * (kRunHeader - eol);
        }
        at[t + 1] = at[t] + bytes;
    }

    // Direct writes into blocks the file already has run side by side; into a hole or past the
    // end, each part would wait for the others. Where the space cannot be reserved the writes
    // still work.
    if (direct && at[T] > 0) ::fallocate(outFd, 0, 0, static_cast<off_t>(at[T]));

    std::vector<MergeIoError> fails(T, MergeIoError{false, 0});
    std::atomic<uint64_t> written{0};
    std::optional<SharedBlocks> shared;
    if (direct) shared.emplace(*direct, outFd);
    // Each part keeps its share of what the output may leave dirty.
    const uint64_t partStep =
        out.writeBehind ? std::max<uint64_t>(out.writeBehind / T, kLeastPartStep) : 0;
    RunParts(T, [&](unsigned t) {
        if (t + 1 == T && MERVA_SEAM("MERVA_FAIL_ALLOC", "merge")) throw std::bad_alloc();
        try {
            std::vector<std::unique_ptr<RunReader>> rd(R);
            std::vector<bool> done(R, true);
            for (uint32_t j = 0; j < R; ++j) {
                const Pos lo = bounds[t][j], hi = bounds[t + 1][j];
                // A compressed part shares the frames at its ends with the parts beside it, whose
                // bytes it must leave in the file.
                rd[j] = OpenRun(runs[j], workFd, lo.index, lo.offset, hi.limit,
                                hi.index - lo.index + lo.skip, buffer, out.recLen, &enc,
                                release && !out.codec, workDirect, out.codec);
                done[j] = !rd[j]->Next();
                for (uint64_t k = 0; k < lo.skip && !done[j]; ++k) done[j] = !rd[j]->Next();
            }
            LoserTree tree([&](uint32_t i) { return RunKey(*rd[i], done[i]); },
                           [&](uint32_t a, uint32_t b) {
                               return RunBefore(enc, *rd[a], done[a], a, *rd[b], done[b], b);
                           });
            tree.Build(R);
            // Whole blocks of this stretch go directly; the partial ones at its ends, shared
            // with the stretches beside it, through the page cache.
            DirectStretch stretch(direct, outFd, at[t], shared ? &*shared : nullptr);
            const std::size_t align = direct ? direct->block() : 64;
            AlignedBytes out;
            out.Reserve(static_cast<std::size_t>(buffer) + (direct ? align : 0), align);
            char* base = out.data() + stretch.Head();
            std::size_t room = out.size - stretch.Head(), used = 0;
            uint64_t n = 0;
            WriteBehind behind = WriteBehind::ForOutput(partStep, at[t]);
            auto flush = [&] {
                if (int err = stretch.Put(out.data(), used)) throw MergeIoError{true, err};
                if (int err = direct ? 0 : behind.Written(outFd, stretch.Pos()))
                    throw MergeIoError{true, err};
                used = 0;
                base = out.data() + stretch.Head();
                room = out.size - stretch.Head();
            };
            for (;;) {
                const uint32_t w = tree.Winner();
                if (done[w]) break;
                const Rec r = rd[w]->rec();
                if (r.n + 2 > room - used) {
                    flush();
                    if (r.n + 2 > room) {
                        out.Reserve(static_cast<std::size_t>(r.n + 2) + align, align);
                        base = out.data() + stretch.Head();
                        room = out.size - stretch.Head();
                    }
                }
                std::memcpy(base + used, r.p, r.n);
                // Room for two is there: with LF alone the second byte is overwritten next.
                base[used + r.n] = eol0;
                base[used + r.n + 1] = '\n';
                used += r.n + eol;
                done[w] = !rd[w]->Next();
                tree.Replay();
                if ((++n % kCheckEvery) == 0) {
                    written.fetch_add(kCheckEvery, std::memory_order_relaxed);
                    ctl.progress.recordsWritten.store(written.load(std::memory_order_relaxed),
                                                    std::memory_order_relaxed);
                    if (ctl.Stopped()) return;
                }
            }
            flush();
            if (int err = stretch.Finish()) throw MergeIoError{true, err};
        } catch (const MergeIoError& e) {
            fails[t] = e;
        } catch (const IoError& e) {
            fails[t] = MergeIoError{false, e.err};
        }
    });
    for (const auto& f : fails)
        if (f.err) throw f;
    if (ctl.Stopped()) throw SortCancelled();
    if (shared)
        if (int err = shared->Finish()) throw MergeIoError{true, err};
    *recordsOut = total;
    ctl.progress.recordsWritten.store(total, std::memory_order_relaxed);
    return T;
}

}  // namespace merva
