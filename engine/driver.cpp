#include "engine/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "engine/batch_sort.h"
#include "engine/budget.h"
#include "engine/cpus.h"
#include "engine/direct_output.h"
#include "engine/errors.h"
#include "engine/io_guard.h"
#include "engine/keys.h"
#include "engine/merge.h"
#include "engine/output_file.h"
#include "engine/parallel.h"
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

// Below this much room for each of two areas an input that must come from the disk is read in
// one area, after its batch is written: the batches would get too small for two to pay.
constexpr uint64_t kOverlapFrom = 16u << 20;

// What the set-up decided for the rest of the sort.
struct SortPlan {
    Budget budget;
    unsigned threads = 1;
    std::string workDir;  // where the work file goes if one is needed
    bool fromDisk = false;  // the page cache cannot hold the input beside the budget
    // The input opened for direct reads, when it is read into the sort's own memory: in a memory
    // cgroup every page read through the cache was charged and reclaimed again.
    std::unique_ptr<DirectFile> inputDirect;
};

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
void CheckInput(ProgramState& S, const SortArea& A) {
    if (!A.window.Intact()) Fail(S, kInputIo, FileDetail(S.InputName, EIO));
}
void CheckInput(ProgramState& S) { CheckInput(S, *S.SortArray); }

// The disk checks in their order; returns the directory the work file would go to. A spooled
// input on the output's drive is gone before the output is written, and standard output takes no
// room there.
std::string CheckDisks(ProgramState& S, uint64_t spooled = 0) {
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
    if (S.OutName == kStdName) disk.OutFree = SatAdd(disk.OutFree, S.EndAdr);
    if (int code = CheckDiskSpace(disk)) Fail(S, code);
    return disk.WorkChosen ? S.workdisk : OutDisk;
}

// Opens the input. A regular file is read where it lies; anything whose size cannot be trusted
// (standard input, a FIFO, a device, a generated file) is read to its end first, into memory
// within what the budget would give a batch and spooled to the work directory beyond. A record
// length still unknown is derived now, and the default key with it.
void OpenInputOf(ProgramState& S, unsigned threads, const std::string& workDir) {
    try {
        S.fin = OpenInput(S.InputName);
    } catch (const std::bad_alloc&) {
        Fail(S, kBufferInit);
    }
    if (!S.fin) Fail(S, kOpenInput, FileDetail(S.InputName, errno));
    struct stat st {};
    if (::fstat(S.fin->fd(), &st) != 0 || S_ISDIR(st.st_mode))
        Fail(S, kOpenInput, FileDetail(S.InputName, S_ISDIR(st.st_mode) ? EISDIR : errno));
    if (IsStreamInput(S.InputName, S.fin->fd(), st)) {
        // Its size is not known yet: the budget of an input larger than memory bounds what is
        // held in memory while it is read.
        const uint64_t inMemory = PlanBudget(S, threads, UINT64_MAX).BatchArea();
        ReadStreamInput(S, inMemory, workDir);
        S.progress.totalBytes = S.EndAdr;
    }
    if (S.RecLen == 0) {
        S.RecLen = S.Longest ? GetLongestRecLen(S.InputName) : GetRecLen(S.InputName);
        if (S.RecLen == 0) Fail(S, kOpenInput, FileDetail(S.InputName, errno));
        if (S.Keys.Count == 0) DefKeySpecified(S);
    }
}

// The budget, the CPUs and the sort area sized from them.
SortPlan PlanSort(ProgramState& S, unsigned threads, std::string workDir) {
    SortPlan plan;
    plan.threads = threads;
    plan.budget = PlanBudget(S, plan.threads, S.EndAdr);
    plan.workDir = std::move(workDir);
    const Budget& B = plan.budget;

    S.S_ArraySize = SortArraySize(B.Total(), S.RecLen);
    if (S.S_ArraySize == 0) Fail(S, kInitSortArray);
    try {
        S.SortArray = std::make_unique<SortArea>();
    } catch (const std::bad_alloc&) {
        Fail(S, kInitSortArray);
    }
    InitSortArea(*S.SortArray, S.RecLen, B.BatchArea());
    if (S.stream) {
        // More than one batch stays on disk, not in memory; the disks are asked again now that
        // the size is known.
        FitStreamInput(S, B.BatchArea(), plan.workDir);
        CheckDisks(S, S.stream->InMemory() ? 0 : S.EndAdr);
    }
    // When the page cache cannot keep the input beside the budget (a memory cgroup, a machine
    // short of memory), every batch comes from the disk: mapped windows lost pages to the page
    // cache's own turnover before the sort had used them, and the kernel's read-ahead of the next
    // window had no room. Such an input is read into memory of the sort's own instead, in two
    // areas of half the room each, the next batch while the one before it is written as runs, so
    // the disk reads and writes at once. Otherwise the page cache holds the input, one mapped
    // window goes fastest, and the kernel reads the next one ahead.
    const uint64_t half = B.BatchArea() / 2;
    Probes& P = S.probes ? *S.probes : SystemProbes();
    const uint64_t cache = SatSub(std::min(P.MemAvailable(), P.CgroupRoom()), B.Total());
    plan.fromDisk = S.EndAdr > cache;
    if (S.EndAdr > S.SortArray->windowBytes && plan.fromDisk && half >= kOverlapFrom) {
        auto first = std::make_unique<SortArea>(), second = std::make_unique<SortArea>();
        InitSortArea(*first, S.RecLen, half);
        InitSortArea(*second, S.RecLen, half);
        first->readWindow = second->readWindow = true;
        plan.inputDirect = DirectFile::Open(S.fin->fd(), O_RDONLY);
        first->readDirect = second->readDirect = plan.inputDirect.get();
        S.SortArray = std::move(first);
        S.NextArray = std::move(second);
    }
    return plan;
}

uint64_t ReadBatch(ProgramState& S, const KeyEncoder& enc, const SortPlan& plan) {
    // With two areas the reading itself goes on beside the writing.
    const uint64_t Count = FillSortArray(S, enc, plan.threads, !S.NextArray);
    S.TotalRecs += Count;
    if (Count > 0) ++S.BatchesRead;
    return Count;
}

// The input is read: what it was read from goes (a spooled stream with it).
void CloseInput(ProgramState& S) {
    S.fin.reset();
    S.stream.reset();
    S.NextArray.reset();
}

// Writes the sorted batch in S.SortArray as a run at the work file's position while the next
// batch is read into the other area, which then becomes S.SortArray, and sorted (the disk takes
// longer to write a batch than to read one); returns the next batch's record count and sets
// `bytes` to the run's size. Nothing, with nothing done, when no thread could be started for the
// writing. With `direct` the run goes around the page cache.
std::optional<uint64_t> WriteRunWhileReading(ProgramState& S, const KeyEncoder& enc,
                                             const SortPlan& plan, uint64_t& bytes,
                                             DirectFile* direct) {
    const SortArea& written = *S.SortArray;
    const BatchSpan span{S.progress.batchFrom.load(std::memory_order_relaxed), S.NextAdr};
    const int fd = S.fint->fd();
    std::exception_ptr failure;
    uint64_t next = 0;
    {
        std::jthread writer;
        if (!TryStartThread(writer, "runs", [&] {
                try {
                    bytes = WriteRunsBeside(S, written, plan.threads, fd, plan.budget.Writers(),
                                            span, direct);
                } catch (...) {
                    failure = std::current_exception();
                }
            }))
            return std::nullopt;
        std::swap(S.SortArray, S.NextArray);
        // A failure in the reading or sorting waits here for the writer, which still holds its
        // area.
        next = ReadBatch(S, enc, plan);
        if (next > 0) {
            CheckStop(S);
            SortBatch(*S.SortArray, enc, plan.threads, S.stop);
        }
    }
    if (failure) {
        try {
            FailOnIoError(S, kWorkIo, [&] { std::rethrow_exception(failure); });
        } catch (const std::bad_alloc&) {
            Fail(S, kBufferInit);  // the formatters' buffers
        }
    }
    CheckInput(S, written);
    return next;
}

// The whole input is in the batch: sort it and write it as the output.
void SortInOnePass(ProgramState& S, const KeyEncoder& enc, const SortPlan& plan, uint64_t Count) {
    CloseInput(S);
    S.fout = CreateOutput(S, plan.budget.Block());
    if (!S.fout) Fail(S, kCreateOutputOnePass, FileDetail(S.OutName, errno));
    SetPhase(S, Phase::Sorting);
    CheckStop(S);
    SortBatch(*S.SortArray, enc, plan.threads, S.stop);
    SetPhase(S, Phase::WritingOutput);
    FailOnIoError(S, kOutputIo, [&] {
        WriteSortedBatch(S, *S.SortArray, plan.threads, plan.budget.Writers());
        CheckInput(S);
        S.OutCount = Count;
        S.progress.recordsWritten = Count;
        CheckStop(S);
        CommitOutput(S);
    });
}

// Sorts each batch and writes it as a run to the work file, until the input is read.
RunList WriteRuns(ProgramState& S, const KeyEncoder& enc, const SortPlan& plan, uint64_t Count) {
    RunList runs(plan.budget);
    if (plan.fromDisk) runs.FromDisk();
    // Runs that go to the disk anyway are written around the page cache, as they are read.
    std::unique_ptr<DirectFile> direct;
    bool sorted = false;  // S.SortArray was sorted while the run before it was written
    while (Count > 0) {
        if (!S.fint) {
            int fd = CreateWorkFile(S, plan.workDir);
            if (fd < 0) Fail(S, kCreateWork, FileDetail(plan.workDir, errno));
            S.fint = std::make_unique<TextWriter>(fd, true, plan.budget.Block());
            if (plan.fromDisk) direct = DirectFile::Open(fd);
        }
        S.DiskAdr = S.fint->Tell();
        if (!sorted) {
            SetPhase(S, Phase::Sorting);
            CheckStop(S);
            SortBatch(*S.SortArray, enc, plan.threads, S.stop);
        }
        sorted = false;
        RunSamples samples = SampleRun(*S.SortArray, S.DiskAdr);
        auto run = std::make_unique<RUN_ENT>(RUN_ENT{S.DiskAdr, Count});
        if (!Enque(S.Runs, run)) Fail(S, kMergeEntry);
        SetPhase(S, Phase::WritingRuns);
        // Two areas, more to read, and no merge of runs due at this one: the next batch is read
        // while this one is written. Merging runs meanwhile needs the other area's memory, and
        // without a thread for the writing the other area is of no use.
        if (S.NextArray && S.NextAdr < S.EndAdr && runs.Ends().size() + 1 < runs.FanIn()) {
            FailOnIoError(S, kWorkIo, [&] { S.fint->Flush(); });
            uint64_t bytes = 0;
            if (const auto next = WriteRunWhileReading(S, enc, plan, bytes, direct.get())) {
                S.fint->SkipTo(S.DiskAdr + bytes);
                runs.Add(S, enc, std::move(samples), S.DiskAdr + bytes);
                Count = *next;
                sorted = true;
                continue;
            }
        }
        S.NextArray.reset();
        const uint64_t end = FailOnIoError(S, kWorkIo, [&] {
            // Runs bypass the text writer's buffer, which stands ready for the merge's extra
            // passes.
            S.fint->Flush();
            const uint64_t bytes = WriteBatch(S, *S.SortArray, plan.threads, S.fint->fd(),
                                              plan.budget.Writers(), BatchForm::RunRecords, -1,
                                              direct.get());
            S.fint->SkipTo(S.DiskAdr + bytes);
            return S.DiskAdr + bytes;
        });
        CheckInput(S);
        runs.Add(S, enc, std::move(samples), end);
        SetPhase(S, Phase::Reading);
        Count = ReadBatch(S, enc, plan);
    }
    CloseInput(S);
    return runs;
}

// Merges the runs into the output and removes the work file.
void MergeRuns(ProgramState& S, const KeyEncoder& enc, const SortPlan& plan, RunList runs) {
    S.fout = CreateOutput(S, plan.budget.Block());
    if (!S.fout) Fail(S, kCreateOutputMerge, FileDetail(S.OutName, errno));
    // The sort area's memory now belongs to the merge.
    S.SortArray.reset();
    SetPhase(S, Phase::Merging);
    Merge(S, enc, plan.budget, plan.threads, std::move(runs));
    FailOnIoError(S, kOutputIo, [&] {
        CheckStop(S);
        CommitOutput(S);
    });
    S.workFile.reset();
}

}  // namespace

void DoSortProc(ProgramState& S) {
    // The set-up's figures, up to the CPU count, come from one reading of each system file.
    std::optional<ProbeSnapshot> snapshot(std::in_place);

    S.IntName.clear();
    S.TotalRecs = 0;
    S.BatchesRead = 0;
    S.DirectBytes = 0;
    S.NextAdr = 0;
    S.OutCount = 0;
    SetPhase(S, Phase::Reading);

    S.EndAdr = S.InputName == kStdName ? 0 : GetFileSize(S.InputName);
    S.progress.totalBytes = S.EndAdr;
    // The default key needs the record length; when that is still unknown it is derived from
    // the input once it is open, and the key follows.
    if (S.Keys.Count == 0 && S.RecLen != 0) DefKeySpecified(S);

    PrepareOutput(S);
    const std::string workDir = CheckDisks(S);
    PrepareWorkDir(S, workDir);
    const unsigned threads = ThreadsWithin(UsableCpus(), S.probes ? *S.probes : SystemProbes());
    OpenInputOf(S, threads, workDir);
    const SortPlan plan = PlanSort(S, threads, workDir);
    const KeyEncoder enc(S.Keys.ToVector());
    snapshot.reset();

    const uint64_t Count = ReadBatch(S, enc, plan);
    if (S.NextAdr >= S.EndAdr)
        SortInOnePass(S, enc, plan, Count);
    else
        MergeRuns(S, enc, plan, WriteRuns(S, enc, plan, Count));

    FreeQueue(S.Keys);
    FreeQueue(S.Runs);
    S.SortArray.reset();
    SetPhase(S, Phase::Done);
    S.all_done.store(true);
}

}  // namespace merva
