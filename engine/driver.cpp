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
    if (!S.SortArray->window.Intact()) Fail(S, kInputIo);
}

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

    S.EndAdr = GetFileSize(S.InputName);
    S.progress.totalBytes = S.EndAdr;
    // The default key needs the record length; when that is still unknown it is derived from
    // the input once it is open, and the key follows.
    if (S.Keys.Count == 0 && S.RecLen != 0) DefKeySpecified(S);

    const std::string OutDisk = GetDiskDrive(S.OutName);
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
    if (int code = CheckDiskSpace(disk)) Fail(S, code);
    const std::string workDir = disk.WorkChosen ? S.workdisk : OutDisk;

    // Only a regular file has a size we can trust and can be read twice; a pipe would be cut
    // at its first batch.
    try {
        S.fin = TextReader::Open(S.InputName);
    } catch (const std::bad_alloc&) {
        Fail(S, kBufferInit);
    }
    if (!S.fin) Fail(S, kOpenInput);
    struct stat st {};
    if (::fstat(S.fin->fd(), &st) != 0 || !S_ISREG(st.st_mode)) Fail(S, kOpenInput);
    if (S.RecLen == 0) {
        S.RecLen = GetRecLen(S.InputName);
        if (S.RecLen == 0) Fail(S, kOpenInput);
        if (S.Keys.Count == 0) DefKeySpecified(S);
    }

    MemFigures mem;
    mem.EndAdr = S.EndAdr;
    mem.RecLen = S.RecLen;
    // The system is asked only for figures that can change the budget: a small input's does
    // not depend on them.
    if (MaxMemUsesFigures(S.EndAdr)) {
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

    S.S_ArraySize = SortArraySize(MaxMem, S.RecLen);
    if (S.S_ArraySize == 0) Fail(S, kInitSortArray);
    try {
        S.SortArray = std::make_unique<SortArea>();
    } catch (const std::bad_alloc&) {
        Fail(S, kInitSortArray);
    }
    // The output and work file writers take their blocks from the same budget, a small share of
    // it: a fixed least block would leave a small -m budget no room for records.
    const std::size_t block = std::clamp<uint64_t>(MaxMem / 16, 4096, kBlockSize);
    // What the process holds besides (its code, stacks, the merge's cursors) comes from the
    // budget too.
    const uint64_t room = SatSub(MaxMem, 2 * block + MaxMem / 32);
    if (!InitSortArea(*S.SortArray, S.RecLen, room, SampleLineBytes(S.fin->fd())))
        Fail(S, kSortBuffer);

    const KeyList keys = S.Keys.ToVector();
    const KeyEncoder enc(keys);
    const unsigned threads = UsableCpus();
    snapshot.reset();

    uint64_t Count = FillSortArray(S, enc, threads);
    S.TotalRecs += Count;

    if (S.NextAdr >= S.EndAdr) {
        S.fin.reset();
        S.fout = CreateOutput(S, block);
        if (!S.fout) Fail(S, kCreateOutputOnePass);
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
        } catch (const IoError&) {
            Fail(S, kOutputIo);
        }
    } else {
        std::vector<RunSamples> samples;  // to split the last merge pass by key ranges
        while (Count > 0) {
            if (!S.fint) {
                int fd = CreateWorkFile(S, workDir);
                if (fd < 0) Fail(S, kCreateWork);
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
            } catch (const IoError&) {
                Fail(S, kWorkIo);
            }
            CheckInput(S);
            SetPhase(S, Phase::Reading);
            Count = FillSortArray(S, enc, threads);
            S.TotalRecs += Count;
        }
        S.fin.reset();
        S.fout = CreateOutput(S, block);
        if (!S.fout) Fail(S, kCreateOutputMerge);
        // The sort area's memory now belongs to the merge.
        S.SortArray.reset();
        SetPhase(S, Phase::Merging);
        Merge(S, enc, SatSub(MaxMem, MaxMem / 32), samples);
        try {
            CheckStop(S);
            CommitOutput(S);
        } catch (const IoError&) {
            Fail(S, kOutputIo);
        }
        ::unlink(S.IntName.c_str());
        S.IntName.clear();
    }

    FreeQueue(S.Keys);
    FreeQueue(S.Runs);
    S.SortArray.reset();
    SetPhase(S, Phase::Done);
    S.all_done.store(true);
}

}  // namespace merva
