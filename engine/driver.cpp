#include "engine/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <new>
#include <optional>

#include "engine/batch_sort.h"
#include "engine/cpus.h"
#include "engine/errors.h"
#include "engine/keys.h"
#include "engine/merge.h"
#include "engine/output_file.h"
#include "engine/parallel_merge.h"
#include "engine/probes.h"
#include "engine/records.h"
#include "engine/sizing.h"
#include "engine/sorted_output.h"
#include "engine/stream_input.h"
#include "engine/text_stream.h"
#include "engine/work_file.h"

namespace merva {

namespace {

// MERVA_TRACE=1 prints how long each phase took, for finding where the time goes.
void SetPhase(ProgramState& S, Phase p) {
    static const bool trace = std::getenv("MERVA_TRACE") != nullptr;
    if (trace) {
        using Clock = std::chrono::steady_clock;
        static Clock::time_point last = Clock::now();
        static const char* const kNames[] = {"idle", "reading", "sorting", "writing runs",
                                             "merging", "writing output", "done"};
        auto now = Clock::now();
        long rss = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            long size = 0;
            if (std::fscanf(f, "%ld %ld", &size, &rss) != 2) rss = 0;
            std::fclose(f);
        }
        std::fprintf(stderr, "mervapm: %-14s %8.3f s %8ld KiB\n", kNames[S.progress.phase.load()],
                     std::chrono::duration<double>(now - last).count(), rss * 4);
        last = now;
    }
    S.progress.phase.store(static_cast<int>(p));
}

void CheckStop(ProgramState& S) {
    if (S.stop.stop_requested()) throw SortCancelled();
}

// The records just written came from the input's window; if the input shrank under it (or a page
// could not be read) some of them were not the input's bytes.
void CheckInput(ProgramState& S) {
    if (!S.SortArray->window.Intact()) Fail(S, kInputIo, FileDetail(S.InputName, EIO));
}

// The disk checks; returns the work directory. A spooled input on the output's drive is gone
// before the output is written, and standard output takes no room there.
std::string CheckDisks(ProgramState& S, uint64_t spooled) {
    const std::string OutDisk = OutputDrive(S);
    const uint64_t DiskFree = getdiskfree(S, OutDisk);
    GetSwapperDrive(S);

    DiskFigures disk;
    disk.EndAdr = S.EndAdr;
    disk.OutFree = DiskFree;
    disk.WorkChosen = !S.workdisk.empty();
    if (disk.WorkChosen) {
        disk.WorkFree = getdiskfree(S, S.workdisk);
        disk.WorkOnOutput = SameDrive(S, S.workdisk, OutDisk);
    }
    if (!disk.WorkChosen || disk.WorkOnOutput) disk.OutFree = SatAdd(disk.OutFree, spooled);
    if (S.OutName == kStdStreamName) disk.OutFree = SatAdd(disk.OutFree, S.EndAdr);
    if (int code = CheckDiskSpace(disk)) Fail(S, code);
    return disk.WorkChosen ? S.workdisk : OutDisk;
}

uint64_t MemoryBudget(ProgramState& S, Probes& P, uint64_t EndAdr) {
    MemFigures mem;
    mem.EndAdr = EndAdr;
    mem.RecLen = S.RecLen;
    // The system is asked only for figures that can change the budget: a small input's does
    // not depend on them.
    if (MaxMemUsesFigures(EndAdr)) {
        mem.VirMemoryFree = Vir_MemoryFree(S);
        mem.SwapSz = SwapSize(S);
    }
    uint64_t MaxMem = MaxMemFromFigures(mem).MaxMem;
    if (S.MemOption)
        MaxMem = OptionBudget(S.MemOption, S.RecLen);
    else if (MaxMem <= AutomaticFloor(S.RecLen))
        MaxMem = AutomaticFloor(S.RecLen);
    else
        MaxMem = AutomaticBudget(MaxMem, S.RecLen, P.MemAvailable(), P.CgroupRoom());
    return MaxMem;
}

// The output and work file writers take their blocks from the same budget, a small share of
// it: a fixed least block would leave a small -m budget no room for records.
std::size_t WriterBlock(uint64_t MaxMem) { return std::clamp<uint64_t>(MaxMem / 16, 4096, kBlockSize); }

// What the process holds besides (its code, stacks, the merge's cursors) comes from the
// budget too; the rest is the sort area's.
uint64_t SortRoom(uint64_t MaxMem) { return SatSub(MaxMem, 2 * WriterBlock(MaxMem) + MaxMem / 32); }

}  // namespace

void DoSortProc(ProgramState& S) {
    Probes& P = S.probes ? *S.probes : SystemProbes();
    // The set-up's figures, up to the CPU count, come from one reading of each system file.
    std::optional<ProbeSnapshot> snapshot(std::in_place);

    S.IntName.clear();
    S.TotalRecs = 0;
    S.NextAdr = 0;
    S.OutCount = 0;
    SetPhase(S, Phase::Reading);

    S.EndAdr = S.InputName == kStdStreamName ? 0 : GetFileSize(S.InputName);
    S.progress.totalBytes = S.EndAdr;
    // The default key needs the record length; when that is still unknown it is derived from
    // the input once it is open, and the key follows.
    if (S.Keys.Count == 0 && S.RecLen != 0) DefKeySpecified(S);

    PrepareOutput(S);
    const std::string workDir = CheckDisks(S, 0);
    PrepareWorkDir(S, workDir);

    try {
        S.fin = OpenInput(S.InputName);
    } catch (const std::bad_alloc&) {
        Fail(S, kBufferInit);
    }
    if (!S.fin) Fail(S, kOpenInput, FileDetail(S.InputName, errno));
    struct stat st {};
    if (::fstat(S.fin->fd(), &st) != 0 || S_ISDIR(st.st_mode))
        Fail(S, kOpenInput, FileDetail(S.InputName, S_ISDIR(st.st_mode) ? EISDIR : errno));
    // A size we cannot trust is learnt by reading the input to its end, once.
    if (IsStreamInput(S.InputName, S.fin->fd(), st)) {
        ReadStreamInput(S, SortRoom(MemoryBudget(S, P, UINT64_MAX)), workDir);
        S.progress.totalBytes = S.EndAdr;
    }
    if (S.RecLen == 0) {
        S.RecLen = S.Longest ? GetLongestRecLen(S.InputName) : GetRecLen(S.InputName);
        if (S.RecLen == 0) Fail(S, kOpenInput, FileDetail(S.InputName, errno));
        if (S.Keys.Count == 0) DefKeySpecified(S);
    }

    const uint64_t MaxMem = MemoryBudget(S, P, S.EndAdr);

    S.S_ArraySize = SortArraySize(MaxMem, S.RecLen);
    if (S.S_ArraySize == 0) Fail(S, kInitSortArray);
    try {
        S.SortArray = std::make_unique<SortArea>();
    } catch (const std::bad_alloc&) {
        Fail(S, kInitSortArray);
    }
    const std::size_t block = WriterBlock(MaxMem);
    if (!InitSortArea(*S.SortArray, S.RecLen, SortRoom(MaxMem), SampleLineBytes(S.fin->fd())))
        Fail(S, kSortBuffer);
    if (S.stream) {
        // More than a batch shows stays on disk, not in memory; the disks are asked again now
        // that the size is known.
        FitStreamInput(S, S.SortArray->windowBytes, workDir);
        CheckDisks(S, S.stream->InMemory() ? 0 : S.EndAdr);
    }

    const KeyList keys = S.Keys.ToVector();
    const KeyEncoder enc(keys);
    const unsigned threads = UsableCpus();
    snapshot.reset();

    uint64_t Count = FillSortArray(S, enc, threads);
    S.TotalRecs += Count;

    if (S.NextAdr >= S.EndAdr) {
        S.fin.reset();
        S.stream.reset();
        S.fout = CreateOutput(S, block);
        if (!S.fout) Fail(S, kCreateOutputOnePass, FileDetail(S.OutName, errno));
        SetPhase(S, Phase::Sorting);
        CheckStop(S);
        SortBatch(*S.SortArray, enc, threads, S.stop);
        SetPhase(S, Phase::WritingOutput);
        try {
            WriteSortedBatch(S, *S.SortArray, threads, 2 * block);
            CheckInput(S);
            S.OutCount = Count;
            S.progress.recordsWritten = Count;
            CheckStop(S);
            CommitOutput(S);
        } catch (const IoError& e) {
            Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
        }
    } else {
        std::vector<RunSamples> samples;  // to split the last merge pass by key ranges
        while (Count > 0) {
            if (!S.fint) {
                int fd = CreateWorkFile(S, workDir);
                if (fd < 0) Fail(S, kCreateWork, FileDetail(workDir, errno));
                S.fint = std::make_unique<TextWriter>(fd, true, block);
            }
            S.DiskAdr = S.fint->Tell();
            SetPhase(S, Phase::Sorting);
            CheckStop(S);
            SortBatch(*S.SortArray, enc, threads, S.stop);
            samples.push_back(SampleRun(*S.SortArray, S.DiskAdr));
            auto run = std::make_unique<RUN_ENT>(RUN_ENT{S.DiskAdr, Count});
            if (!Enque(S.Runs, run)) Fail(S, kMergeEntry);
            SetPhase(S, Phase::WritingRuns);
            try {
                // Runs bypass the text writer's buffer, which stands ready for the merge's extra
                // passes.
                S.fint->Flush();
                const uint64_t bytes = WriteBatch(S, *S.SortArray, threads, S.fint->fd(),
                                                  2 * block, BatchForm::RunRecords);
                S.fint->SkipTo(S.DiskAdr + bytes);
            } catch (const IoError& e) {
                Fail(S, kWorkIo, FileDetail(S.IntName, e.err));
            }
            CheckInput(S);
            SetPhase(S, Phase::Reading);
            Count = FillSortArray(S, enc, threads);
            S.TotalRecs += Count;
        }
        S.fin.reset();
        S.stream.reset();
        S.fout = CreateOutput(S, block);
        if (!S.fout) Fail(S, kCreateOutputMerge, FileDetail(S.OutName, errno));
        // The sort area's memory now belongs to the merge.
        S.SortArray.reset();
        SetPhase(S, Phase::Merging);
        Merge(S, enc, SatSub(MaxMem, MaxMem / 32), samples);
        try {
            CheckStop(S);
            CommitOutput(S);
        } catch (const IoError& e) {
            Fail(S, kOutputIo, FileDetail(S.OutName, e.err));
        }
        S.workFile.reset();
    }

    FreeQueue(S.Keys);
    FreeQueue(S.Runs);
    S.SortArray.reset();
    SetPhase(S, Phase::Done);
    S.all_done.store(true);
}

}  // namespace merva
