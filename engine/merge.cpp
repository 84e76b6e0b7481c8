#include "engine/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "engine/errors.h"
#include "engine/io_guard.h"
#include "engine/loser_tree.h"
#include "engine/output_file.h"
#include "engine/parallel_merge.h"
#include "engine/pipelined_writer.h"
#include "engine/sizing.h"

namespace merva {

namespace {

constexpr uint64_t kMinRunBuffer = 64u << 10;
constexpr uint64_t kMaxRunBuffer = 8u << 20;
constexpr uint64_t kCheckEvery = 1u << 14;
// A part writing directly waits for the disk after each buffer it fills; with at least this
// many parts, others merge meanwhile and the disk has more than one write at a time (two cores,
// 1 GiB at -m256M: the merge with its output 1.32-1.77 -> 1.13-1.76 s, median 1.71 -> 1.45 s).
constexpr unsigned kMinDirectParts = 4;

struct Group {
    std::vector<RUN_ENT> runs;
    std::vector<uint64_t> ends;  // byte end of each run
};

// Merges one group of runs; each record goes to emit(prefix, rec).
template <class Emit>
void MergeGroup(ProgramState& S, const KeyEncoder& enc, const Group& g, uint64_t runBuffer,
                Emit&& emit) {
    MergeState& M = *S.RA;
    M.RA.clear();
    M.done.assign(g.runs.size(), false);
    try {
        for (std::size_t i = 0; i < g.runs.size(); ++i)
            M.RA.push_back(std::make_unique<RunReader>(M.fd, g.runs[i].Begin, g.ends[i],
                                                       g.runs[i].Count, runBuffer, S.RecLen,
                                                       &enc, M.release, M.direct.get()));
    } catch (const std::bad_alloc&) {
        Fail(S, kMergeBuffer);
    }
    for (std::size_t i = 0; i < M.RA.size(); ++i) M.done[i] = !FillRunBuffer(S, i);
    LoserTree tree([&M, &enc](uint32_t a, uint32_t b) {
        return RunBefore(enc, *M.RA[a], M.done[a], a, *M.RA[b], M.done[b], b);
    });
    tree.Build(static_cast<uint32_t>(M.RA.size()));
    uint64_t n = 0;
    for (;;) {
        uint32_t w = tree.Winner();
        if (M.done[w]) break;
        emit(M.RA[w]->prefix(), M.RA[w]->rec());
        M.done[w] = !FillRunBuffer(S, w);
        tree.Replay();
        if ((++n % kCheckEvery) == 0 && S.stop.stop_requested()) throw SortCancelled();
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
Merged MergeIntoRun(ProgramState& S, const KeyEncoder& enc, const Group& g, uint64_t runBuffer) {
    Merged m{RUN_ENT{S.fint->Tell(), 0}, 0, {}};
    MergeGroup(S, enc, g, runBuffer, [&](uint64_t prefix, Rec r) {
        if (m.run.Count % kSampleEvery == 0)
            m.samples.push_back(RunSample{m.run.Count, S.fint->Tell(), prefix, std::string(r.view())});
        FailOnIoError(S, kWorkIo, [&] { WriteRunRecord(*S.fint, prefix, r); });
        if ((++m.run.Count % kCheckEvery) == 0)
            S.progress.recordsMerged.fetch_add(kCheckEvery, std::memory_order_relaxed);
    });
    S.progress.recordsMerged.fetch_add(m.run.Count % kCheckEvery, std::memory_order_relaxed);
    FailOnIoError(S, kWorkIo, [&] { S.fint->Flush(); });
    m.end = S.fint->Tell();
    ::fallocate(S.fint->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(g.runs.front().Begin),
                static_cast<off_t>(g.ends.back() - g.runs.front().Begin));
    return m;
}

// Opens the work file for reading by the merge (code 11 when it cannot be).
void OpenMergeState(ProgramState& S, bool release, bool direct) {
    try {
        S.RA = std::make_unique<MergeState>();
    } catch (const std::bad_alloc&) {
        Fail(S, kMergeArray);
    }
    S.RA->fd = ReopenWorkFile(S);
    if (S.RA->fd < 0) Fail(S, kWorkReopen, FileDetail(S.IntName, errno));
    S.RA->release = release;
    if (direct) S.RA->direct = DirectFile::Open(S.RA->fd, O_RDWR);
    // The run buffers are the read-ahead: every run on every thread is read in large blocks. The
    // kernel's own read-ahead for each of them, on top, did not fit beside the buffers when
    // memory was tight (a memory cgroup), and what it had read was dropped and read again.
    ::posix_fadvise(S.RA->fd, 0, 0, POSIX_FADV_RANDOM);
}

}  // namespace

MergeState::MergeState() = default;
MergeState::~MergeState() {
    RA.clear();
    if (fd >= 0) ::close(fd);
}

RunList::RunList(const Budget& B)
    : samples_(B.SampleRoom()), fanIn_(PlanMerge(UINT64_MAX, B.RecLen(), B.MergeRoom()).fanIn),
      room_(B.MergeRoom()) {}

void RunList::Add(ProgramState& S, const KeyEncoder& enc, RunSamples samples, uint64_t end) {
    ends_.push_back(end);
    generation_.push_back(0);
    samples_.Add(std::move(samples));
    S.progress.runs.fetch_add(1, std::memory_order_relaxed);
    S.progress.fanIn.store(fanIn_, std::memory_order_relaxed);
    while (ends_.size() >= fanIn_) {
        const std::size_t first = ends_.size() - fanIn_;
        const uint8_t gen = generation_[first];
        for (std::size_t i = first; i < ends_.size(); ++i)
            if (generation_[i] != gen) return;
        Collapse(S, enc, first);
    }
}

void RunList::Collapse(ProgramState& S, const KeyEncoder& enc, std::size_t first) {
    S.progress.phase = static_cast<int>(Phase::Merging);
    // The batch is written: its memory is the merge's until the next batch is read.
    if (S.SortArray) {
        S.SortArray->window.Discard();
        S.SortArray->table.Discard();
    }
    std::vector<RUN_ENT> runs = S.Runs.ToVector();
    Group g;
    g.runs.assign(runs.begin() + static_cast<long>(first), runs.end());
    g.ends.assign(ends_.begin() + static_cast<long>(first), ends_.end());
    OpenMergeState(S, release_, direct_);
    const MergeSizes sz = PlanMerge(g.runs.size(), S.RecLen, room_);
    Merged m = MergeIntoRun(S, enc, g, sz.runBuffer);
    S.RA.reset();

    runs.resize(first);
    runs.push_back(m.run);
    FreeQueue(S.Runs);
    for (const RUN_ENT& r : runs) {
        auto body = std::make_unique<RUN_ENT>(r);
        if (!Enque(S.Runs, body)) Fail(S, kMergeEntry);
    }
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

bool FillRunBuffer(ProgramState& S, std::size_t x) {
    return FailOnIoError(S, kWorkIo, [&] { return S.RA->RA[x]->Next(); });
}

void WriteOutputBuffer(ProgramState& S) {
    FailOnIoError(S, kOutputIo, [&] { S.fout->Flush(); });
}

void Merge(ProgramState& S, const KeyEncoder& enc, const Budget& B, unsigned threads,
           RunList list) {
    OpenMergeState(S, list.Releases(), list.Direct());
    MergeState& M = *S.RA;
    std::vector<RUN_ENT> runs = S.Runs.ToVector();
    std::vector<uint64_t> runEnds = list.Ends();
    RunSampleSet samples = std::move(list.Samples());

    MergeSizes sz = PlanMerge(runs.size(), S.RecLen, B.MergeRoom());
    // Too many runs for one pass: merge consecutive groups into longer runs appended to the work
    // file. Consecutive groups keep the input order of equal records.
    while (runs.size() > sz.fanIn) {
        S.progress.phase = static_cast<int>(Phase::Merging);
        std::vector<RUN_ENT> next;
        std::vector<uint64_t> nextEnds;
        RunSampleSet nextSamples(samples.Room());
        for (std::size_t i = 0; i < runs.size(); i += sz.fanIn) {
            Group g;
            std::size_t j = std::min<std::size_t>(runs.size(), i + sz.fanIn);
            g.runs.assign(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
            g.ends.assign(runEnds.begin() + static_cast<long>(i), runEnds.begin() + static_cast<long>(j));
            Merged m = MergeIntoRun(S, enc, g, sz.runBuffer);
            next.push_back(m.run);
            nextEnds.push_back(m.end);
            nextSamples.Add(std::move(m.samples));
        }
        runs.swap(next);
        runEnds.swap(nextEnds);
        samples = std::move(nextSamples);
        sz = PlanMerge(runs.size(), S.RecLen, B.MergeRoom());
    }

    S.progress.phase = static_cast<int>(Phase::WritingOutput);
    Group g{runs, runEnds};
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) bytes += runEnds[i] - runs[i].Begin;
    const auto direct = DirectOutput(S, bytes);
    if (!S.TmpOutName.empty()) {
        try {
            S.fout->Flush();
            if (ParallelMerge(S, enc, M.fd, g.runs, g.ends, samples.Runs(), S.fout->fd(),
                              B.MergeRoom(),
                              direct && threads >= 2 ? std::max(threads, kMinDirectParts) : threads,
                              M.release, direct.get(),
                              M.direct.get())) {
                if (direct) S.DirectBytes += direct->written();
                S.RA.reset();
                S.fint->Close();
                S.fint.reset();
                return;
            }
        } catch (const MergeIoError& e) {
            Fail(S, e.output ? kOutputIo : kWorkIo, FileDetail(e.output ? S.OutName : S.IntName, e.err));
        } catch (const IoError& e) {
            Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
        } catch (const std::bad_alloc&) {
            Fail(S, kMergeBuffer);  // a part's run buffers
        }
    }
    // The output goes to the file on a thread of its own while the merge fills the next block.
    // (Measured against writing through mapped windows faulted in ahead: this was faster.)
    std::unique_ptr<PipelinedWriter> out;
    try {
        S.fout->Flush();
        out = std::make_unique<PipelinedWriter>(S.fout->fd(), B.Block(), S.LfOnly, S.fout->stopFd(),
                                                direct.get());
    } catch (const IoError& e) {
        Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
    } catch (const std::exception&) {
        Fail(S, kOutBuffAlloc);
    }
    MergeGroup(S, enc, g, sz.runBuffer, [&](uint64_t, Rec r) {
        FailOnIoError(S, kOutputIo, [&] { out->PutLine(r.p, r.n); });
        ++S.OutCount;
        if ((S.OutCount & 0xFFFF) == 0)
            S.progress.recordsWritten.store(S.OutCount, std::memory_order_relaxed);
    });
    FailOnIoError(S, kOutputIo, [&] { out->Finish(); });
    out.reset();
    if (direct) S.DirectBytes += direct->written();
    S.progress.recordsWritten.store(S.OutCount, std::memory_order_relaxed);
    WriteOutputBuffer(S);
    S.RA.reset();
    FailOnIoError(S, kWorkIo, [&] { S.fint->Close(); });
    S.fint.reset();
}

}  // namespace merva
