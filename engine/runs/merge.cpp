#include "engine/runs/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>

#include "engine/base/errors.h"
#include "engine/io/io_guard.h"
#include "engine/runs/loser_tree.h"
#include "engine/output/output_file.h"
#include "engine/runs/parallel_merge.h"
#include "engine/io/pipelined_writer.h"
#include "engine/base/sizing.h"
#include "engine/sort/unique.h"

namespace merva {

namespace {

constexpr uint64_t kMinRunBuffer = 64u << 10;
constexpr uint64_t kMaxRunBuffer = 8u << 20;
constexpr uint64_t kCheckEvery = 1u << 14;
// A part writing directly waits for the disk after each buffer it fills; with at least this
// many parts, others merge meanwhile and the disk has more than one write at a time, even on
// two cores.
constexpr unsigned kMinDirectParts = 4;

struct Group {
    std::vector<RUN_ENT> runs;
    std::vector<uint64_t> ends;  // byte end of each run
};

// Merges one group of runs; each record goes to emit(prefix, rec).
template <class Emit>
void MergeGroup(MergeState& M, const KeyEncoder& enc, const Group& g, uint64_t runBuffer,
                uint64_t recLen, const std::string& workName, const SortControl& ctl,
                Emit&& emit) {
    M.RA.clear();
    M.done.assign(g.runs.size(), false);
    try {
        for (std::size_t i = 0; i < g.runs.size(); ++i)
            M.RA.push_back(OpenRun(g.runs[i], M.fd.get(), 0, g.runs[i].Begin, g.ends[i],
                                   g.runs[i].Count, runBuffer, recLen, &enc, M.release,
                                   M.direct.get(), M.codec));
    } catch (const std::bad_alloc&) {
        Fail(kMergeBuffer);
    }
    for (std::size_t i = 0; i < M.RA.size(); ++i) M.done[i] = !FillRunBuffer(M, i, workName);
    LoserTree tree([&M](uint32_t i) { return RunKey(*M.RA[i], M.done[i]); },
                   [&M, &enc](uint32_t a, uint32_t b) {
                       return RunBefore(enc, *M.RA[a], M.done[a], a, *M.RA[b], M.done[b], b);
                   });
    tree.Build(static_cast<uint32_t>(M.RA.size()));
    uint64_t n = 0;
    // The record last passed on, when equal ones are dropped: ties go to the earlier run, so the
    // first of a group is the first in input order.
    std::string last;
    uint64_t lastPrefix = 0;
    bool any = false;
    for (;;) {
        uint32_t w = tree.Winner();
        if (M.done[w]) break;
        const Rec r = M.RA[w]->rec();
        if (M.unique) {
            if (!any || !SameUnderKeys(enc, lastPrefix, Rec{last.data(), last.size()},
                                       M.RA[w]->prefix(), r)) {
                last.assign(r.p, r.n);
                lastPrefix = M.RA[w]->prefix();
                any = true;
                emit(M.RA[w]->prefix(), r);
            }
        } else {
            emit(M.RA[w]->prefix(), r);
        }
        M.done[w] = !FillRunBuffer(M, w, workName);
        tree.Replay();
        if ((++n % kCheckEvery) == 0 && ctl.Stopped()) throw SortCancelled();
    }
    M.RA.clear();
}

// A run merged from a group and appended to the work file.
struct Merged {
    RUN_ENT run;
    uint64_t end;
    RunSamples samples;
};

// Merges group g into a new run at the end of the work file, sampled as a written batch is, and
// gives the group's space back: its runs are never read again, so the passes need room for the
// runs and one group rather than a copy of everything per pass. Where holes cannot be punched
// the file just keeps them.
Merged MergeIntoRun(MergeState& M, const KeyEncoder& enc, const Group& g, uint64_t runBuffer,
                    RunFile& work, SortControl& ctl) {
    TextWriter& w = work.writer;
    const std::string& name = work.file.Name();
    const uint64_t begin = w.Tell();
    Merged m{RUN_ENT{begin, 0, 0}, 0, {}};
    std::optional<RunWriter> out;
    try {
        out.emplace(w, work.codec);
    } catch (const std::bad_alloc&) {
        Fail(kMergeBuffer);
    }
    MergeGroup(M, enc, g, runBuffer, work.recLen, name, ctl, [&](uint64_t prefix, Rec r) {
        FailOnIoError(kWorkIo, name, [&] {
            // A sample where a reader can begin: when one is due, or in frames the first frame's
            // record from there on.
            if (SampleDue(m.samples, m.run.Count, out->Raw()) &&
                out->StartsAt(static_cast<uint32_t>(r.n))) {
                m.samples.push_back(RunSample{m.run.Count, w.Tell(), out->Raw(), prefix,
                                              std::string(r.view())});
            }
            out->Put(prefix, r);
        });
        if ((++m.run.Count % kCheckEvery) == 0)
            ctl.progress.recordsMerged.fetch_add(kCheckEvery, std::memory_order_relaxed);
    });
    ctl.progress.recordsMerged.fetch_add(m.run.Count % kCheckEvery, std::memory_order_relaxed);
    FailOnIoError(kWorkIo, name, [&] {
        out->Finish();
        w.Flush();
    });
    m.run.Raw = out->Raw();
    m.end = w.Tell();
    ::fallocate(w.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(g.runs.front().Begin),
                static_cast<off_t>(g.ends.back() - g.runs.front().Begin));
    return m;
}

// Opens the work file again for reading by the merge (code 11 when it cannot be).
std::unique_ptr<MergeState> OpenMergeState(const RunFile& work, bool release, bool direct) {
    std::unique_ptr<MergeState> M;
    try {
        M = std::make_unique<MergeState>();
    } catch (const std::bad_alloc&) {
        Fail(kMergeArray);
    }
    M->fd = WorkFile::Reopen(work.writer.fd(), O_RDWR);
    if (!M->fd) Fail(kWorkReopen, FileDetail(work.file.Name(), errno));
    M->release = release;
    if (direct) M->direct = DirectFile::Open(M->fd.get(), O_RDWR);
    // The run buffers are the read-ahead: every run on every thread is read in large blocks. The
    // kernel's own read-ahead for each of them, on top, did not fit beside the buffers when
    // memory was tight (a memory cgroup), and what it had read was dropped and read again.
    ::posix_fadvise(M->fd.get(), 0, 0, POSIX_FADV_RANDOM);
    return M;
}

}  // namespace

MergeState::MergeState() = default;
MergeState::~MergeState() = default;  // the readers go before the descriptor they read

RunList::RunList(const Budget& B, const RunCodec* codec)
    : samples_(B.SampleRoom()),
      fanIn_(PlanMerge(UINT64_MAX, B.RecLen(), CursorRoom(B.MergeRoom(), codec)).fanIn),
      room_(CursorRoom(B.MergeRoom(), codec)), recLen_(B.RecLen()) {}

uint64_t CursorRoom(uint64_t room, const RunCodec* codec) {
    // The sort compresses only where the room holds this several times over.
    return codec ? SatSub(room, SatAdd(codec->WriterBytes(), codec->ThreadBytes())) : room;
}

bool RunList::CanHold(uint64_t bytes) const {
    if (bytes >= room_ || runs_.empty()) return false;
    const uint64_t n = runs_.size() + 1;
    const uint64_t useful = std::max(kMinRunBuffer, SatAdd(recLen_, kRunHeader));
    return (room_ - bytes) / useful >= n;
}

void RunList::AddHeld(RUN_ENT run, RunSamples samples, uint64_t end, uint64_t bytes,
                      SortControl& ctl) {
    try {
        runs_.push_back(run);
        ends_.push_back(end);
        generation_.push_back(0);
    } catch (const std::bad_alloc&) {
        Fail(kMergeEntry);
    }
    samples_.Add(std::move(samples));
    held_ = bytes;
    ctl.progress.runs.fetch_add(1, std::memory_order_relaxed);
}

void RunList::Add(const KeyEncoder& enc, RUN_ENT run, RunSamples samples, uint64_t end,
                  RunFile& work, SortArea* batch, SortControl& ctl) {
    try {
        runs_.push_back(run);
    } catch (const std::bad_alloc&) {
        Fail(kMergeEntry);
    }
    ends_.push_back(end);
    generation_.push_back(0);
    samples_.Add(std::move(samples));
    ctl.progress.runs.fetch_add(1, std::memory_order_relaxed);
    ctl.progress.fanIn.store(fanIn_, std::memory_order_relaxed);
    while (ends_.size() >= fanIn_) {
        const std::size_t first = ends_.size() - fanIn_;
        const uint8_t gen = generation_[first];
        for (std::size_t i = first; i < ends_.size(); ++i)
            if (generation_[i] != gen) return;
        // The batch is written: its memory is the merge's until the next batch is read.
        if (batch) {
            batch->window.Discard();
            batch->table.Discard();
        }
        Collapse(enc, first, work, ctl);
    }
}

void RunList::Collapse(const KeyEncoder& enc, std::size_t first, RunFile& work,
                       SortControl& ctl) {
    ctl.progress.phase = static_cast<int>(Phase::Merging);
    Group g;
    g.runs.assign(runs_.begin() + static_cast<long>(first), runs_.end());
    g.ends.assign(ends_.begin() + static_cast<long>(first), ends_.end());
    const MergeSizes sz = PlanMerge(g.runs.size(), work.recLen, room_);
    auto state = OpenMergeState(work, release_, direct_);
    state->unique = unique_;
    state->codec = work.codec;
    Merged m = MergeIntoRun(*state, enc, g, sz.runBuffer, work, ctl);
    runs_.resize(first);
    runs_.push_back(m.run);
    ends_.resize(first);
    ends_.push_back(m.end);
    const uint8_t gen = generation_[first];
    generation_.resize(first);
    generation_.push_back(static_cast<uint8_t>(gen + 1));
    samples_.ReplaceTail(g.runs.size(), std::move(m.samples));
}

MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t room) {
    // Every cursor may have to hold a longest record; below kMinRunBuffer the reads get too
    // small to be worth it, so we merge fewer runs at a time instead, down to kLeastFanIn. A
    // cursor grows to a record longer than its buffer, so the buffer need not be that long.
    const uint64_t record = SatAdd(RecLen, kRunHeader);
    const uint64_t useful = std::max(kMinRunBuffer, record);
    uint64_t fanIn = room / useful;
    if (fanIn < kLeastFanIn) fanIn = std::clamp<uint64_t>(room / record, 2, kLeastFanIn);
    fanIn = std::min(fanIn, std::max<uint64_t>(runs, 1));
    const uint64_t runBuffer =
        std::clamp<uint64_t>(room / fanIn, std::min(record, kMinRunBuffer), kMaxRunBuffer);
    return {fanIn, runBuffer};
}

bool FillRunBuffer(MergeState& M, std::size_t x, const std::string& workName) {
    return FailOnIoError(kWorkIo, workName, [&] { return M.RA[x]->Next(); });
}

void WriteOutputBuffer(TextWriter& out, const std::string& outName) {
    FailOnIoError(kOutputIo, outName, [&] { out.Flush(); });
}

MergeResult Merge(const KeyEncoder& enc, const Budget& B, unsigned threads, RunList list,
                  RunFile& work, SortOutput& out, SortControl& ctl) {
    const std::string& workName = work.file.Name();
    std::unique_ptr<MergeState> state = OpenMergeState(work, list.Releases(), list.Direct());
    MergeState& M = *state;
    M.unique = list.Unique();
    M.codec = work.codec;
    // A batch still in memory takes its share of the merge's room.
    const uint64_t held = list.Held();
    const uint64_t room = SatSub(CursorRoom(B.MergeRoom(), work.codec), held);
    std::vector<RUN_ENT> runs = list.Runs();
    std::vector<uint64_t> runEnds = list.Ends();
    RunSampleSet samples = std::move(list.Samples());
    MergeResult result;

    MergeSizes sz = PlanMerge(runs.size(), work.recLen, room);
    // Too many runs for one pass: merge consecutive groups into longer runs appended to the work
    // file. Consecutive groups keep the input order of equal records.
    while (runs.size() > sz.fanIn) {
        ctl.progress.phase = static_cast<int>(Phase::Merging);
        std::vector<RUN_ENT> next;
        std::vector<uint64_t> nextEnds;
        RunSampleSet nextSamples(samples.Room());
        for (std::size_t i = 0; i < runs.size(); i += sz.fanIn) {
            Group g;
            std::size_t j = std::min<std::size_t>(runs.size(), i + sz.fanIn);
            g.runs.assign(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
            g.ends.assign(runEnds.begin() + static_cast<long>(i), runEnds.begin() + static_cast<long>(j));
            Merged m = MergeIntoRun(M, enc, g, sz.runBuffer, work, ctl);
            next.push_back(m.run);
            nextEnds.push_back(m.end);
            nextSamples.Add(std::move(m.samples));
        }
        runs.swap(next);
        runEnds.swap(nextEnds);
        samples = std::move(nextSamples);
        sz = PlanMerge(runs.size(), work.recLen, room);
    }

    ctl.progress.phase = static_cast<int>(Phase::WritingOutput);
    Group g{runs, runEnds};
    uint64_t bytes = 0;
    for (const RUN_ENT& r : runs) bytes += r.Raw;
    const auto direct = out.Direct(bytes);
    TextWriter& fout = out.Writer();
    // Parts split between equal records, so dropping them stays with the one merge.
    if (out.Temporary() && !M.unique) {
        try {
            fout.Flush();
            if (const unsigned parts = ParallelMerge(
                    MergeOutput{work.recLen, out.LfOnly(), work.codec, out.DirtyStep()}, enc,
                    M.fd.get(), g.runs, g.ends, samples.Runs(), fout.fd(),
                    SatSub(B.MergeRoom(), held),
                    direct && threads >= 2 ? std::max(threads, kMinDirectParts) : threads,
                    M.release, direct.get(), M.direct.get(), ctl, &result.records)) {
                result.parts = parts;
                if (direct) result.directBytes += direct->written();
                state.reset();
                FailOnIoError(kWorkIo, workName, [&] { work.writer.Close(); });
                return result;
            }
        } catch (const MergeIoError& e) {
            Fail(e.output ? kOutputIo : kWorkIo, FileDetail(e.output ? out.Name() : workName, e.err));
        } catch (const IoError& e) {
            Fail(kWorkIo, FileDetail(workName, e.err));
        } catch (const std::bad_alloc&) {
            Fail(kMergeBuffer);  // a part's run buffers
        }
    }
    // The output goes to the file on a thread of its own while the merge fills the next block.
    // (Measured against writing through mapped windows faulted in ahead: this was faster.)
    std::unique_ptr<PipelinedWriter> pipe;
    try {
        fout.Flush();
        pipe = std::make_unique<PipelinedWriter>(fout.fd(), B.Block(), out.LfOnly(), fout.stopFd(),
                                                 direct.get(), out.DirtyStep());
    } catch (const IoError& e) {
        Fail(kOutputIo, FileDetail(out.Name(), e.err));
    } catch (const std::exception&) {
        Fail(kOutBuffAlloc);
    }
    uint64_t& written = result.records;
    MergeGroup(M, enc, g, sz.runBuffer, work.recLen, workName, ctl, [&](uint64_t, Rec r) {
        FailOnIoError(kOutputIo, out.Name(), [&] { pipe->PutLine(r.p, r.n); });
        ++written;
        if ((written & 0xFFFF) == 0)
            ctl.progress.recordsWritten.store(written, std::memory_order_relaxed);
    });
    FailOnIoError(kOutputIo, out.Name(), [&] { pipe->Finish(); });
    pipe.reset();
    if (direct) result.directBytes += direct->written();
    ctl.progress.recordsWritten.store(written, std::memory_order_relaxed);
    WriteOutputBuffer(fout, out.Name());
    state.reset();
    FailOnIoError(kWorkIo, workName, [&] { work.writer.Close(); });
    return result;
}

}  // namespace merva
