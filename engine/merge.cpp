#include "engine/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "engine/cpus.h"
#include "engine/errors.h"
#include "engine/loser_tree.h"
#include "engine/parallel_merge.h"
#include "engine/pipelined_writer.h"

namespace merva {

namespace {

constexpr uint64_t kMinRunBuffer = 64u << 10;
constexpr uint64_t kMaxRunBuffer = 8u << 20;
constexpr uint64_t kCheckEvery = 1u << 14;
constexpr std::size_t kOutBlock = 4u << 20;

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

MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t budget) {
    // Every run gets at least one whole record of buffer; below kMinRunBuffer the reads get too
    // small to be worth it, so we merge fewer runs at a time instead.
    const uint64_t least = std::max<uint64_t>(kMinRunBuffer, RecLen + kRunHeader);
    uint64_t fanIn = std::max<uint64_t>(2, budget / least - 1);
    fanIn = std::min<uint64_t>(fanIn, std::max<uint64_t>(runs, 1));
    uint64_t share = budget / (std::min(fanIn, runs) + 1);
    uint64_t runBuffer = std::clamp<uint64_t>(share, least, std::max(least, kMaxRunBuffer));
    return {std::max<uint64_t>(fanIn, 1), runBuffer};
}

bool FillRunBuffer(ProgramState& S, std::size_t x) {
    try {
        return S.RA->RA[x]->Next();
    } catch (const IoError& e) {
        Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
    }
}

void WriteOutputBuffer(ProgramState& S) {
    try {
        S.fout->Flush();
    } catch (const IoError& e) {
        Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
    }
}

void Merge(ProgramState& S, const KeyEncoder& enc, uint64_t budget,
           const std::vector<RunSamples>& samples) {
    try {
        S.RA = std::make_unique<MergeState>();
    } catch (const std::bad_alloc&) {
        Fail(S, kMergeArray);
    }
    MergeState& M = *S.RA;
    M.fd = ReopenWorkFile(S);
    if (M.fd < 0) Fail(S, kWorkReopen, FileDetail(S.IntName, errno));

    std::vector<RUN_ENT> runs = S.Runs.ToVector();
    uint64_t fileEnd = S.fint->Tell();
    auto ends = [&](const std::vector<RUN_ENT>& rs, uint64_t last) {
        std::vector<uint64_t> e(rs.size());
        for (std::size_t i = 0; i < rs.size(); ++i) e[i] = i + 1 < rs.size() ? rs[i + 1].Begin : last;
        return e;
    };

    MergeSizes sz = PlanMerge(runs.size(), S.RecLen, budget);
    bool sampled = true;  // the samples describe the runs (not after an extra pass)
    // Too many runs for one pass: merge consecutive groups into longer runs appended to the work
    // file. Consecutive groups keep the input order of equal records.
    while (runs.size() > sz.fanIn) {
        S.progress.phase = static_cast<int>(Phase::Merging);
        std::vector<RUN_ENT> next;
        std::vector<uint64_t> allEnds = ends(runs, fileEnd);
        for (std::size_t i = 0; i < runs.size(); i += sz.fanIn) {
            Group g;
            std::size_t j = std::min<std::size_t>(runs.size(), i + sz.fanIn);
            g.runs.assign(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
            g.ends.assign(allEnds.begin() + static_cast<long>(i), allEnds.begin() + static_cast<long>(j));
            RUN_ENT out{S.fint->Tell(), 0};
            MergeGroup(S, enc, g, sz.runBuffer, [&](uint64_t prefix, Rec r) {
                try {
                    WriteRunRecord(*S.fint, prefix, r);
                } catch (const IoError& e) {
                    Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
                }
                ++out.Count;
            });
            try {
                S.fint->Flush();
            } catch (const IoError& e) {
                Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
            }
            // The group's runs are never read again: give their space back, so that the passes
            // need room for the runs and one group rather than a copy of everything per pass.
            // Where holes cannot be punched the file just keeps them.
            ::fallocate(S.fint->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(g.runs.front().Begin),
                        static_cast<off_t>(g.ends.back() - g.runs.front().Begin));
            next.push_back(out);
        }
        fileEnd = S.fint->Tell();
        runs.swap(next);
        sampled = false;
        sz = PlanMerge(runs.size(), S.RecLen, budget);
    }

    S.progress.phase = static_cast<int>(Phase::WritingOutput);
    Group g{runs, ends(runs, fileEnd)};
    S.BufSize = sz.runBuffer;
    S.O_Index = 0;
    if (!S.TmpOutName.empty() && sampled) {
        try {
            S.fout->Flush();
            if (ParallelMerge(S, enc, M.fd, g.runs, g.ends, samples, S.fout->fd(), budget,
                              UsableCpus())) {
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
        out = std::make_unique<PipelinedWriter>(S.fout->fd(), kOutBlock, S.LfOnly, S.fout->stopFd());
    } catch (const IoError& e) {
        Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
    } catch (const std::exception&) {
        Fail(S, kOutBuffAlloc);
    }
    MergeGroup(S, enc, g, sz.runBuffer, [&](uint64_t, Rec r) {
        try {
            out->PutLine(r.p, r.n);
        } catch (const IoError& e) {
            Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
        }
        ++S.OutCount;
        if ((S.OutCount & 0xFFFF) == 0)
            S.progress.recordsWritten.store(S.OutCount, std::memory_order_relaxed);
    });
    try {
        out->Finish();
    } catch (const IoError& e) {
        Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
    }
    out.reset();
    S.progress.recordsWritten.store(S.OutCount, std::memory_order_relaxed);
    WriteOutputBuffer(S);
    S.RA.reset();
    try {
        S.fint->Close();
    } catch (const IoError& e) {
        Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
    }
    S.fint.reset();
}

}  // namespace merva
