#include "engine/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "engine/cpus.h"
#include "engine/errors.h"
#include "engine/io_guard.h"
#include "engine/loser_tree.h"
#include "engine/parallel_merge.h"
#include "engine/pipelined_writer.h"
#include "engine/sizing.h"

namespace merva {

namespace {

constexpr uint64_t kMinRunBuffer = 64u << 10;
constexpr uint64_t kMaxRunBuffer = 8u << 20;
constexpr uint64_t kCheckEvery = 1u << 14;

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
                                                       &enc));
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

}  // namespace

MergeState::MergeState() = default;
MergeState::~MergeState() {
    RA.clear();
    if (fd >= 0) ::close(fd);
}

MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t room) {
    // Every cursor holds at least one whole record; below kMinRunBuffer the reads get too small
    // to be worth it, so we merge fewer runs at a time instead, down to kLeastFanIn.
    const uint64_t record = SatAdd(RecLen, kRunHeader);
    const uint64_t useful = std::max(kMinRunBuffer, record);
    uint64_t fanIn = room / useful;
    if (fanIn < kLeastFanIn) fanIn = std::clamp<uint64_t>(room / record, 2, kLeastFanIn);
    fanIn = std::min(fanIn, std::max<uint64_t>(runs, 1));
    const uint64_t runBuffer =
        std::clamp<uint64_t>(room / fanIn, record, std::max(record, kMaxRunBuffer));
    return {fanIn, runBuffer};
}

bool FillRunBuffer(ProgramState& S, std::size_t x) {
    return FailOnIoError(S, kWorkIo, [&] { return S.RA->RA[x]->Next(); });
}

void WriteOutputBuffer(ProgramState& S) {
    FailOnIoError(S, kOutputIo, [&] { S.fout->Flush(); });
}

void Merge(ProgramState& S, const KeyEncoder& enc, const Budget& B, RunSampleSet samples) {
    try {
        S.RA = std::make_unique<MergeState>();
    } catch (const std::bad_alloc&) {
        Fail(S, kMergeArray);
    }
    MergeState& M = *S.RA;
    M.fd = ::open(S.IntName.c_str(), O_RDONLY | O_CLOEXEC);
    if (M.fd < 0) Fail(S, kWorkReopen);

    std::vector<RUN_ENT> runs = S.Runs.ToVector();
    uint64_t fileEnd = S.fint->Tell();
    auto ends = [&](const std::vector<RUN_ENT>& rs, uint64_t last) {
        std::vector<uint64_t> e(rs.size());
        for (std::size_t i = 0; i < rs.size(); ++i) e[i] = i + 1 < rs.size() ? rs[i + 1].Begin : last;
        return e;
    };

    MergeSizes sz = PlanMerge(runs.size(), S.RecLen, B.MergeRoom());
    // Too many runs for one pass: merge consecutive groups into longer runs appended to the work
    // file. Consecutive groups keep the input order of equal records.
    while (runs.size() > sz.fanIn) {
        S.progress.phase = static_cast<int>(Phase::Merging);
        std::vector<RUN_ENT> next;
        RunSampleSet nextSamples(samples.Room());
        std::vector<uint64_t> allEnds = ends(runs, fileEnd);
        for (std::size_t i = 0; i < runs.size(); i += sz.fanIn) {
            Group g;
            std::size_t j = std::min<std::size_t>(runs.size(), i + sz.fanIn);
            g.runs.assign(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
            g.ends.assign(allEnds.begin() + static_cast<long>(i), allEnds.begin() + static_cast<long>(j));
            RUN_ENT out{S.fint->Tell(), 0};
            RunSamples taken;
            MergeGroup(S, enc, g, sz.runBuffer, [&](uint64_t prefix, Rec r) {
                if (out.Count % kSampleEvery == 0)
                    taken.push_back(
                        RunSample{out.Count, S.fint->Tell(), prefix, std::string(r.view())});
                FailOnIoError(S, kWorkIo, [&] { WriteRunRecord(*S.fint, prefix, r); });
                ++out.Count;
            });
            FailOnIoError(S, kWorkIo, [&] { S.fint->Flush(); });
            // The group's runs are never read again: give their space back, so that the passes
            // need room for the runs and one group rather than a copy of everything per pass.
            // Where holes cannot be punched the file just keeps them.
            ::fallocate(S.fint->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(g.runs.front().Begin),
                        static_cast<off_t>(g.ends.back() - g.runs.front().Begin));
            next.push_back(out);
            nextSamples.Add(std::move(taken));
        }
        fileEnd = S.fint->Tell();
        runs.swap(next);
        samples = std::move(nextSamples);
        sz = PlanMerge(runs.size(), S.RecLen, B.MergeRoom());
    }

    S.progress.phase = static_cast<int>(Phase::WritingOutput);
    Group g{runs, ends(runs, fileEnd)};
    S.BufSize = sz.runBuffer;
    S.O_Index = 0;
    if (!S.TmpOutName.empty()) {
        try {
            S.fout->Flush();
            if (ParallelMerge(S, enc, M.fd, g.runs, g.ends, samples.Runs(), S.fout->fd(),
                              B.MergeRoom(), UsableCpus())) {
                S.RA.reset();
                S.fint->Close();
                S.fint.reset();
                return;
            }
        } catch (const MergeIoError& e) {
            Fail(S, e.output ? kOutputIo : kWorkIo);
        } catch (const IoError&) {
            Fail(S, kWorkIo);
        }
    }
    // The output goes to the file on a thread of its own while the merge fills the next block.
    // (Measured against writing through mapped windows faulted in ahead: this was faster.)
    std::unique_ptr<PipelinedWriter> out;
    try {
        S.fout->Flush();
        out = std::make_unique<PipelinedWriter>(S.fout->fd(), B.Block());
    } catch (const IoError&) {
        Fail(S, kOutputIo);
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
    S.progress.recordsWritten.store(S.OutCount, std::memory_order_relaxed);
    WriteOutputBuffer(S);
    S.RA.reset();
    FailOnIoError(S, kWorkIo, [&] { S.fint->Close(); });
    S.fint.reset();
}

}  // namespace merva
