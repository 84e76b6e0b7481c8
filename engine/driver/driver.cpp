#include "engine/driver/sort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/driver/report_end.h"
#include "engine/sort/batch_sort.h"
#include "engine/system/budget.h"
#include "engine/io/direct_output.h"
#include "engine/base/errors.h"
#include "engine/io/io_guard.h"
#include "engine/io/write_behind.h"
#include "engine/keys/keys.h"
#include "engine/runs/merge.h"
#include "engine/output/output_file.h"
#include "engine/base/parallel.h"
#include "engine/runs/parallel_merge.h"
#include "engine/base/paths.h"
#include "engine/base/seams.h"
#include "engine/system/probes.h"
#include "engine/input/records.h"
#include "engine/base/sizing.h"
#include "engine/runs/sorted_output.h"
#include "engine/input/stream_input.h"
#include "engine/io/text_stream.h"
#include "engine/runs/work_file.h"
#include "engine/sort/unique.h"
#include "engine/driver/line_modes.h"

namespace merva {

namespace {

// Below this much room for each of two areas an input larger than one batch is read in one
// area, after its batch is written: the batches would get too small for two to pay.
constexpr uint64_t kOverlapFrom = 16u << 20;
// A file smaller than this is planned without asking the machine (a stream's reading has asked
// already): its output (at most twice its bytes, every line end made CR LF) stays within two of
// a memory group's write-behind steps and below the size written around the page cache, the
// budget takes no figures for it, and reading, formatting and writing it take one thread. A group
// or an address space that could not hold that much more could not have started the program.
// The asking (the group's files, the mount table, the CPU quota, the memory figures) cost a sort
// of 1,000 lines a tenth of its time.
constexpr uint64_t kSmallInput = 512u << 10;

bool Tracing() {
    static const bool trace = std::getenv("MERVA_TRACE") != nullptr;
    return trace;
}

// MERVA_TRACE=2 also says what the runs took in the work file, and in how many parts the last
// merge went.
bool TracingRuns() {
    static const bool runs = Tracing() && std::string_view(std::getenv("MERVA_TRACE")) == "2";
    return runs;
}

// MERVA_TRACE=1 prints how long each phase took, for finding where the time goes.
void SetPhase(Progress& progress, Phase p) {
    if (Tracing()) {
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
        std::fprintf(stderr, "mervapm: %-14s %8.3f s %8ld KiB\n", kNames[progress.phase.load()],
                     std::chrono::duration<double>(now - last).count(), rss * 4);
        last = now;
    }
    progress.phase.store(static_cast<int>(p));
}

// Test seam: MERVA_PAUSE=<site> holds the sort there for MERVA_PAUSE_MS milliseconds (300 when
// unset), so that a test can change the files around it at that very moment.
void PauseAt([[maybe_unused]] const char* site) {
    if (!MERVA_SEAM("MERVA_PAUSE", site)) return;
    const uint64_t ms = MERVA_SEAM_NUMBER("MERVA_PAUSE_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms == UINT64_MAX ? 300 : ms));
}

// What a sorted batch holds of the budget: its window (all of it when read into memory of its
// own) and its entry table.
uint64_t HeldBytes(const SortArea& A) {
    const uint64_t window = A.readWindow ? A.windowBytes : A.window.size();
    return window + A.capacity * sizeof(SortEntry) + A.longs.size() * 16;
}

void CheckStop(const SortControl& ctl) {
    if (ctl.Stopped()) throw SortCancelled();
}

// One sort, from its settings to the output in place. It owns every file and every byte of
// memory it makes; what it has not committed goes with it.
class Sorting {
public:
    Sorting(const SortConfig& config, SortControl& ctl)
        : cfg_(config), ctl_(ctl), probes_(ProbesOr(ctl.probes)), keys_(config.keys),
          recLen_(config.recordLength), memory_(MemoryOf(config, probes_)),
          output_(config.output, config.lfOnly) {
        if (!config.syncOutput) output_.SkipSync();
    }
    Sorting(const Sorting&) = delete;
    Sorting& operator=(const Sorting&) = delete;

    void Run();

    // Removes the names of the files not committed (work file, temporary output, spool), leaving
    // their descriptors open: closing a large removed file can take seconds, and whoever waits
    // for the sort's end need not wait for that.
    void RemoveNames() noexcept {
        work_.Remove();
        output_.Discard();
        if (stream_) stream_->RemoveSpool();
    }
    bool OutputReaderGone() const { return output_.ReaderGone(); }

    uint64_t recordsRead = 0;
    uint64_t recordsWritten = 0;
    uint64_t batches = 0;
    uint64_t directBytes = 0;
    uint32_t recLen() const { return recLen_; }

private:
    // What the set-up decided for the rest of the sort.
    struct Plan {
        Budget budget;
        unsigned threads = 1;
        std::string workDir;    // where the work file goes if one is needed
        bool fromDisk = false;  // the page cache cannot hold the input beside the budget
        // The input opened for direct reads, when it is read into the sort's own memory: in a
        // memory cgroup every page read through the cache was charged and reclaimed again.
        std::unique_ptr<DirectFile> inputDirect;
        // The runs' codec, when they are compressed.
        std::unique_ptr<RunCodec> codec;
        uint64_t writeBehind = 0;  // the WriteBehind step of a memory group (0: none)
    };

    void OpenInput();
    DiskFigures DisksNow(const std::string& outDisk) const;
    std::string CheckDisks(uint64_t spooled = 0);
    void CheckWorkRoom(uint64_t written, uint64_t batchBytes);
    void PlanCodec(Plan& plan) const;
    void ReadInputFully(unsigned threads, const std::string& workDir);
    void PlanSort(Plan& plan);
    uint64_t ReadBatch(const KeyEncoder& enc, const Plan& plan);
    void CheckInput(const SortArea& A) const {
        if (!A.window.Intact()) Fail(kInputIo, FileDetail(cfg_.input, EIO));
    }
    void CheckUnchanged() const;
    unsigned Threads() const { return SortThreads(cfg_.threads, probes_); }
    // A file small enough to be planned without asking the machine (kSmallInput).
    bool Small() const { return !isStream_ && size_ < kSmallInput; }
    // The longest line the memory the system gives (a memory cgroup's room, the address space
    // left) could hold: a line is shown in the sort's window and copied once more as it is
    // written.
    uint64_t LineRoom() const {
        return std::min(probes_.CgroupRoom(), probes_.AddressSpaceRoom()) / 2;
    }
    void CloseInput() {
        file_.reset();
        stream_.reset();
        nextArea_.reset();
    }
    BatchWriting Writing(const Plan& plan, bool lines) const {
        BatchWriting how{plan.threads, plan.budget.Writers(), cfg_.lfOnly,
                         lines ? output_.Writer().stopFd() : -1};
        if (lines) how.writeBehind = output_.DirtyStep();
        return how;
    }
    BatchSpan Span() const {
        return BatchSpan{ctl_.progress.batchFrom.load(std::memory_order_relaxed), batch_.next};
    }
    void SortInOnePass(const KeyEncoder& enc, const Plan& plan, uint64_t count);
    RunList WriteRuns(const KeyEncoder& enc, const Plan& plan, uint64_t count);
    std::optional<uint64_t> WriteRunWhileReading(const KeyEncoder& enc, const Plan& plan,
                                                 uint64_t& bytes, DirectFile* direct,
                                                 RunFrames* frames);
    void MergeRuns(const KeyEncoder& enc, const Plan& plan, RunList runs);
    // Sorts a batch, and with `unique` keeps the first of each group of equal records.
    void SortArea_(SortArea& A, const KeyEncoder& enc, unsigned threads) {
        SortBatch(A, enc, threads, ctl_.stop);
        if (cfg_.unique) DropEqualNeighbours(A, enc, threads);
    }

    const SortConfig& cfg_;
    SortControl& ctl_;
    Probes& probes_;
    KeyList keys_;
    uint32_t recLen_;
    uint64_t memory_;  // the budget asked for, in bytes; 0 = automatic
    SortOutput output_;
    WorkFile work_;
    // The input: opened once, and everything about it read from that descriptor.
    Fd file_;
    int openErr_ = 0;
    struct stat inputStat_ {};
    // The input as it was opened, kept open to the end for CheckUnchanged: a file that was
    // written to meanwhile, even in place and at its size, may have given the sort lines of two
    // versions.
    Fd watchFd_;
    bool outputIsInput_ = false;  // the output is written in place into the input's file
    bool isStream_ = false;
    std::unique_ptr<StreamInput> stream_;  // a stream input as read, in memory or spooled
    uint64_t size_ = 0;                    // the input's size when the sort began
    BatchInput batch_;
    std::unique_ptr<SortArea> area_;
    // The batch before it, still being written as a run while area_ is read (inputs larger than
    // one batch: each area then has half of the batch's room).
    std::unique_ptr<SortArea> nextArea_;
    std::unique_ptr<TextWriter> runs_;  // the work file, written run by run
    bool held_ = false;  // the last batch is merged from area_ rather than written
};

void Sorting::OpenInput() {
    try {
        file_ = merva::OpenInput(cfg_.input);
    } catch (const std::bad_alloc&) {
        Fail(kBufferInit);
    }
    if (!file_) {
        openErr_ = errno;
        return;
    }
    if (::fstat(file_.get(), &inputStat_) != 0 || S_ISDIR(inputStat_.st_mode)) {
        openErr_ = S_ISDIR(inputStat_.st_mode) ? EISDIR : errno;
        file_.reset();
        return;
    }
    isStream_ = IsStreamInput(cfg_.input, file_.get(), inputStat_);
    if (!isStream_) {
        watchFd_.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
        if (!watchFd_) {
            openErr_ = errno;
            file_.reset();
            return;
        }
    }
    // A stream's size is known once it is read.
    size_ = isStream_ ? 0 : static_cast<uint64_t>(inputStat_.st_size);
}

// Whether the input is the file it was at its opening: the same inode, size, and change and
// modification times, as its own descriptor shows them (a name may lead elsewhere by now). Any
// write, truncation or rewrite in place moves both times, so a check after the last byte of the
// input was read means the sort used one version of the file. A file whose name was removed or
// renamed over (its link count changed, which moves the change time) is still what was opened:
// only its modification time and size count then. A write within the same tick of the file
// system's clock as the change before the opening is the one that can pass unseen.
void Sorting::CheckUnchanged() const {
    if (!watchFd_) return;  // a stream, read to its end before it was sorted
    struct stat now {};
    if (::fstat(watchFd_.get(), &now) != 0) Fail(kInputIo, FileDetail(cfg_.input, errno));
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const bool linked = now.st_nlink == inputStat_.st_nlink;
    if (now.st_dev != inputStat_.st_dev || now.st_ino != inputStat_.st_ino ||
        now.st_size != inputStat_.st_size || (linked && !same(now.st_ctim, inputStat_.st_ctim)) ||
        !same(now.st_mtim, inputStat_.st_mtim))
        Fail(kInputIo, "input changed while it was sorted");
}

// The disk checks in their order; returns the directory the work file would go to. A spooled
// input on the output's drive is gone before the output is written, and an output written in
// place (standard output, a descriptor, a FIFO, a device) takes no room there.
// The drives' free room as it is now: the output's (with what an output written in place
// gives back) and the chosen work directory's.
DiskFigures Sorting::DisksNow(const std::string& outDisk) const {
    DiskFigures disk;
    disk.EndAdr = size_;
    disk.OutFree = getdiskfree(probes_, outDisk);
    disk.WorkChosen = !cfg_.workDir.empty();
    if (disk.WorkChosen) {
        disk.WorkFree = getdiskfree(probes_, cfg_.workDir);
        disk.WorkOnOutput = SameDrive(probes_, cfg_.workDir, outDisk);
    }
    if (output_.InPlace()) disk.OutFree = SatAdd(disk.OutFree, size_);
    return disk;
}

std::string Sorting::CheckDisks(uint64_t spooled) {
    const std::string OutDisk = output_.Drive();
    GetSwapperDrive(probes_);
    DiskFigures disk = DisksNow(OutDisk);
    if (!disk.WorkChosen || disk.WorkOnOutput) disk.OutFree = SatAdd(disk.OutFree, spooled);
    // What compressed runs need is known once the first is written (CheckWorkRoom).
    if (cfg_.compress != RunCodecKind::None) disk.WorkNeed = 0;
    if (int code = CheckDiskSpace(disk)) Fail(code);
    return disk.WorkChosen ? cfg_.workDir : OutDisk;
}

// Compressed runs: the first run's ratio to the input it came from, with a quarter more for
// batches that compress worse, stands for the whole input; the work file must find that room
// beside the output, less what it holds already.
void Sorting::CheckWorkRoom(uint64_t written, uint64_t batchBytes) {
    if (batchBytes == 0) return;
    const long double ratio = static_cast<long double>(written) / batchBytes;
    const uint64_t need = SatSub(
        SatAdd(static_cast<uint64_t>(std::min<long double>(ratio * 1.25L * size_, 1.8e19L)), kOneMiB),
        written);
    DiskFigures disk = DisksNow(output_.Drive());
    disk.WorkNeed = need;
    if (int code = CheckDiskSpace(disk)) Fail(code);
}

// The codec, when the runs are to be compressed and the budget holds its buffers and state
// several times over (else the runs are written as they are): its frames fit every merge
// cursor's buffer. Records longer than a frame go as they are too: a cursor would hold such a
// record twice (being decoded and whole), beyond what the budget allows a cursor.
void Sorting::PlanCodec(Plan& plan) const {
    if (cfg_.compress == RunCodecKind::None) return;
    const Budget& B = plan.budget;
    const uint64_t cursor = PlanMerge(UINT64_MAX, recLen_, B.MergeRoom()).runBuffer;
    try {
        plan.codec = std::make_unique<RunCodec>(cfg_.compress, FrameBytesFor(cursor));
    } catch (const std::bad_alloc&) {
        Fail(kBufferInit);
    } catch (const RunCodecUnavailable& e) {
        Fail(kThreadStart, std::string("--compress=") + RunCodecName(cfg_.compress) + ": " + e.what());
    }
    const RunCodec& c = *plan.codec;
    const uint64_t formatters = FormattersFor(B.BatchArea(), plan.threads);
    if (SatAdd(c.WriterBytes(), c.ThreadBytes()) > B.MergeRoom() / 4 ||
        SatMul(formatters, c.FrameBytes() + c.ThreadBytes()) > B.Writers() ||
        c.FrameBytes() + c.Bound(c.FrameBytes()) > cursor || recLen_ > c.FrameBytes())
        plan.codec.reset();
}

// A stream (standard input, a FIFO, a device, a generated file) is read to its end first, into
// memory within what the budget would give a batch and spooled to the work directory beyond. A
// record length still unknown is derived now, from the descriptor the sort has open, and the
// keys are checked against it.
void Sorting::ReadInputFully(unsigned threads, const std::string& workDir) {
    if (!file_) Fail(kOpenInput, FileDetail(cfg_.input, openErr_));
    const bool derive = recLen_ == 0;
    if (isStream_) {
        StreamReading how;
        how.name = cfg_.input;
        // Its size is not known yet: the budget of an input larger than memory bounds what is
        // held in memory while it is read.
        how.memLimit =
            PlanBudget(probes_, memory_, recLen_, threads, UINT64_MAX).BatchArea();
        how.workDir = workDir;
        how.recLen = recLen_;
        how.longest = cfg_.longest;
        if (cfg_.keysMustFit)
            how.lengthKnown = [this](uint32_t len) { CheckKeysFit(keys_, cfg_.keyArgs, len); };
        how.lineRoom = LineRoom();
        how.writeBehind = WriteBehindStep(probes_.CgroupRoom());
        stream_ = std::make_unique<StreamInput>();
        recLen_ = stream_->Read(file_.get(), how, ctl_);
        file_ = stream_->Reader();
        if (!file_) Fail(kBufferInit);
        size_ = stream_->size();
        ctl_.progress.totalBytes = size_;
    } else if (derive) {
        recLen_ = cfg_.longest ? LongestRecLenOf(file_.get(), size_) : RecLenOf(file_.get());
        if (recLen_ == 0) Fail(kOpenInput, FileDetail(cfg_.input, errno));
        if (cfg_.keysMustFit) CheckKeysFit(keys_, cfg_.keyArgs, recLen_);
    }
    if (derive && keys_.empty()) DefKeySpecified(keys_, recLen_);
}

// The sort area sized from the budget and the CPUs.
void Sorting::PlanSort(Plan& plan) {
    const Budget& B = plan.budget;
    if (SortArraySize(B.Total(), recLen_) == 0) Fail(kInitSortArray);
    // A record the input is known to hold that the memory the system gives cannot: refused
    // before the output or a work file is made, rather than ended by the OOM killer or a failed
    // mapping when its bytes are written. The record length is a real record's when it was
    // derived from the longest line or the first one; a -r larger than every line is not.
    // Asked only when a refusal is due: for a -r it reads the first line again.
    const auto realLength = [&] {
        return cfg_.recordLength == 0 || cfg_.longest ||
               (!stream_ && RecLenOf(file_.get()) == recLen_);
    };
    const bool small = Small();
    if (!small && LineRoom() < uint64_t{recLen_} - 1 && realLength())
        Fail(kSortBuffer, TooBigDetail(recLen_ - 2, false, 2 * LineRoom()));
    // Nor does a memory cgroup that holds neither the whole input nor a merge of the least
    // number of runs at once with records of that length: the budget is raised to the latter,
    // and the OOM killer would end the sort.
    const uint64_t groupRoom = small ? UINT64_MAX : probes_.CgroupRoom();
    // Outside a group the page cache, its writeback started chunk by chunk, took a disk sooner
    // than direct writes did. In a group a large output goes around it, and what still goes
    // through it (a small output, one written in place) is bounded as the work file is.
    plan.writeBehind = WriteBehindStep(groupRoom);
    output_.BoundDirty(plan.writeBehind);
    const uint64_t mergeNeed = LeastBudget(recLen_);
    if (groupRoom != UINT64_MAX && std::min(size_, mergeNeed) > groupRoom && realLength())
        Fail(kSortBuffer, MergeTooBigDetail(recLen_ - 2, mergeNeed, groupRoom));
    try {
        area_ = std::make_unique<SortArea>();
    } catch (const std::bad_alloc&) {
        Fail(kInitSortArray);
    }
    InitSortArea(*area_, recLen_, B.BatchArea());
    if (stream_) {
        // More than one batch stays on disk, not in memory; the disks are asked again now that
        // the size is known.
        stream_->Fit(B.BatchArea(), plan.workDir);
        file_ = stream_->Reader();
        if (!file_) Fail(kBufferInit);
        CheckDisks(stream_->InMemory() ? 0 : size_);
    }
    // An input larger than one batch is sorted in two areas of half the room each: the next
    // batch is read and sorted while the one before it is written as a run, so the CPUs that
    // sort are not idle while one thread copies a run into the work file, nor is the disk.
    // When the page cache cannot keep the input beside the budget (a memory cgroup, a machine
    // short of memory), every batch comes from the disk: mapped windows lost pages to the page
    // cache's own turnover before the sort had used them, and the kernel's read-ahead of the next
    // window had no room. Such an input is read into memory of the sort's own instead, around
    // the page cache. Otherwise the page cache holds the input, mapped windows go fastest, and
    // the kernel reads the next one ahead. Either way an input larger than one batch goes
    // through two areas of half the room each, the next batch read and sorted while the one
    // before it is written as runs.
    const uint64_t half = B.BatchArea() / 2;
    const uint64_t cache =
        small ? UINT64_MAX : SatSub(std::min(probes_.MemAvailable(), groupRoom), B.Total());
    plan.fromDisk = size_ > cache;
    const bool fromDisk = size_ > area_->windowBytes && plan.fromDisk;
    if (fromDisk) plan.inputDirect = DirectFile::Open(file_.get(), O_RDONLY);
    if (size_ > area_->windowBytes && half >= kOverlapFrom) {
        auto first = std::make_unique<SortArea>(), second = std::make_unique<SortArea>();
        InitSortArea(*first, recLen_, half);
        InitSortArea(*second, recLen_, half);
        if (fromDisk) {
            first->readWindow = second->readWindow = true;
            first->readDirect = second->readDirect = plan.inputDirect.get();
        }
        area_ = std::move(first);
        nextArea_ = std::move(second);
    } else if (fromDisk && plan.inputDirect) {
        // Too little room for two areas (a small memory cgroup): one, still read directly. A
        // mapped window's faults read around them as far as the device's read-ahead reaches
        // (megabytes), all of it charged at once and held locked while it is read: in a group
        // of a few MiB that alone was the out-of-memory kill.
        area_->readWindow = true;
        area_->readDirect = plan.inputDirect.get();
    }
    // An output written into the input's own file (a descriptor open on it) would overwrite the
    // pages a mapped window shows: the records are read into the sort's memory instead, and all
    // of them before the first output byte.
    outputIsInput_ = !stream_ && output_.Is(inputStat_);
    if (outputIsInput_) {
        area_->readWindow = true;
        if (nextArea_) nextArea_->readWindow = true;
    }
    batch_.fd = file_.get();
    batch_.name = cfg_.input;
    batch_.end = size_;
    batch_.recLen = recLen_;
}

uint64_t Sorting::ReadBatch(const KeyEncoder& enc, const Plan& plan) {
    // With two areas the reading itself goes on beside the writing. Read directly, the window
    // never meets the page cache the kernel's read-ahead would fill: the disk would give every
    // batch twice.
    const bool readAhead = !nextArea_ && !area_->readDirect;
    const uint64_t count = FillSortArray(*area_, batch_, enc, plan.threads, readAhead, ctl_);
    batch_.recordsBefore += count;
    recordsRead += count;
    ctl_.progress.recordsRead.fetch_add(count, std::memory_order_relaxed);
    if (count > 0) ++batches;
    return count;
}

// The whole input is in the batch: sort it and write it as the output.
void Sorting::SortInOnePass(const KeyEncoder& enc, const Plan& plan, uint64_t count) {
    CloseInput();
    if (!output_.Create(plan.budget.Block(), ctl_))
        Fail(kCreateOutputOnePass, FileDetail(cfg_.output, errno));
    SetPhase(ctl_.progress, Phase::Sorting);
    CheckStop(ctl_);
    SortArea_(*area_, enc, plan.threads);
    count = area_->count;
    // Written into the input itself, the output changes it: the records are in the sort's own
    // memory by now, and the input is looked at before the first output byte.
    if (outputIsInput_) CheckUnchanged();
    SetPhase(ctl_.progress, Phase::WritingOutput);
    FailOnIoError(kOutputIo, cfg_.output, [&] {
        TextWriter& out = output_.Writer();
        out.Flush();
        const auto direct = output_.Direct(area_->window.size());
        WriteBatch(*area_, Writing(plan, true), out.fd(), BatchForm::Lines, Span(), ctl_,
                   direct.get());
        if (direct) directBytes += direct->written();
        CheckInput(*area_);
        // The output was written from the input's pages: the last of its bytes has been read.
        if (!outputIsInput_) CheckUnchanged();
        recordsWritten = count;
        ctl_.progress.recordsWritten = count;
        CheckStop(ctl_);
        output_.Commit(ctl_);
    });
}

// Writes the sorted batch in area_ as a run at the work file's position while the next batch is
// read into the other area, which then becomes area_, and sorted (the disk takes longer to write
// a batch than to read one); returns the next batch's record count and sets `bytes` to the run's
// size. Nothing, with nothing done, when no thread could be started for the writing. With
// `direct` the run goes around the page cache.
std::optional<uint64_t> Sorting::WriteRunWhileReading(const KeyEncoder& enc, const Plan& plan,
                                                      uint64_t& bytes, DirectFile* direct,
                                                      RunFrames* frames) {
    const SortArea& written = *area_;
    const BatchSpan span = Span();
    BatchWriting how = Writing(plan, false);
    how.codec = plan.codec.get();
    how.frames = frames;
    const int fd = runs_->fd();
    std::exception_ptr failure;
    uint64_t next = 0;
    {
        std::jthread writer;
        if (!TryStartThread(writer, "runs", [&] {
                try {
                    bytes = WriteRunsBeside(written, how, fd, span, ctl_, direct);
                } catch (...) {
                    failure = std::current_exception();
                }
            }))
            return std::nullopt;
        std::swap(area_, nextArea_);
        // A failure in the reading or sorting waits here for the writer, which still holds its
        // area.
        next = ReadBatch(enc, plan);
        if (next > 0) {
            CheckStop(ctl_);
            SortArea_(*area_, enc, plan.threads);
        }
    }
    if (failure) {
        try {
            FailOnIoError(kWorkIo, work_.Name(), [&] { std::rethrow_exception(failure); });
        } catch (const std::bad_alloc&) {
            Fail(kBufferInit);  // the formatters' buffers
        }
    }
    CheckInput(written);
    return next;
}

// Sorts each batch and writes it as a run to the work file, until the input is read.
RunList Sorting::WriteRuns(const KeyEncoder& enc, const Plan& plan, uint64_t count) {
    const RunCodec* codec = plan.codec.get();
    RunList runs(plan.budget, codec);
    if (plan.fromDisk) runs.FromDisk();
    if (cfg_.unique) runs.KeepFirstOfEqual();
    // Runs that go to the disk anyway are written around the page cache, as they are read.
    std::unique_ptr<DirectFile> direct;
    bool sorted = false;  // area_ was sorted while the run before it was written
    RunFrames frames;
    bool first = true;
    // A run written: the samples (of a compressed run, at its frames), and after the first the
    // work disk's room for what compressed runs need.
    const auto add = [&](const SortArea& A, RunSamples samples, uint64_t at, uint64_t end,
                         BatchSpan span, SortArea* batch) {
        RUN_ENT run{at, A.count, end - at};
        if (codec) {
            samples = SampleFrames(A, at, frames.starts);
            run.Raw = frames.raw;
            if (first) CheckWorkRoom(end, span.to - span.from);
        }
        first = false;
        RunFile file{work_, *runs_, recLen_, codec};
        runs.Add(enc, run, std::move(samples), end, file, batch, ctl_);
    };
    while (count > 0) {
        if (!runs_) {
            const int fd = work_.Create(plan.workDir);
            if (fd < 0) Fail(kCreateWork, FileDetail(plan.workDir, errno));
            runs_ = std::make_unique<TextWriter>(fd, true, plan.budget.Block());
            runs_->BoundDirty(plan.writeBehind);
            if (plan.fromDisk && !codec) direct = DirectFile::Open(fd);
        }
        const uint64_t at = runs_->Tell();
        if (!sorted) {
            SetPhase(ctl_.progress, Phase::Sorting);
            CheckStop(ctl_);
            SortArea_(*area_, enc, plan.threads);
        }
        sorted = false;
        // The last batch stays in memory for the merge when the room left beside it still gives
        // every run a useful read buffer: it is neither written nor read back.
        if (batch_.next >= batch_.end && (!outputIsInput_ || area_->readWindow)) {
            const uint64_t bytes = HeldBytes(*area_);
            if (runs.CanHold(bytes)) {
                nextArea_.reset();
                const uint64_t raw = RunBytes(*area_);
                runs.AddHeld(RUN_ENT{0, area_->count, raw, area_.get()}, SampleRun(*area_, 0), raw,
                             bytes, ctl_);
                held_ = true;
                break;
            }
        }
        RunSamples samples = codec ? RunSamples() : SampleRun(*area_, at);
        SetPhase(ctl_.progress, Phase::WritingRuns);
        // Two areas, more to read, and no merge of runs due at this one: the next batch is read
        // while this one is written. Merging runs meanwhile needs the other area's memory, and
        // without a thread for the writing the other area is of no use.
        if (nextArea_ && batch_.next < batch_.end && runs.Runs().size() + 1 < runs.FanIn()) {
            FailOnIoError(kWorkIo, work_.Name(), [&] { runs_->Flush(); });
            uint64_t bytes = 0;
            const SortArea* written = area_.get();
            const BatchSpan span = Span();
            if (const auto next = WriteRunWhileReading(enc, plan, bytes, direct.get(), &frames)) {
                runs_->SkipTo(at + bytes);
                add(*written, std::move(samples), at, at + bytes, span, nullptr);
                count = *next;
                sorted = true;
                continue;
            }
        }
        nextArea_.reset();
        const BatchSpan span = Span();
        const uint64_t end = FailOnIoError(kWorkIo, work_.Name(), [&] {
            // Runs bypass the text writer's buffer, which stands ready for the merge's extra
            // passes.
            runs_->Flush();
            BatchWriting how = Writing(plan, false);
            how.codec = codec;
            how.frames = &frames;
            const uint64_t bytes = WriteBatch(*area_, how, runs_->fd(), BatchForm::RunRecords,
                                              span, ctl_, direct.get());
            runs_->SkipTo(at + bytes);
            return at + bytes;
        });
        CheckInput(*area_);
        add(*area_, std::move(samples), at, end, span, area_.get());
        SetPhase(ctl_.progress, Phase::Reading);
        count = ReadBatch(enc, plan);
    }
    // Every record is in the runs: the merge need not start on a changed input. A batch kept
    // in memory may still show the input's pages, or a stream's: the input stays open for it.
    CheckUnchanged();
    if (!held_) CloseInput();
    if (TracingRuns()) {
        uint64_t raw = 0, stored = 0;
        for (std::size_t i = 0; i < runs.Runs().size(); ++i) {
            if (runs.Runs()[i].held) continue;  // never in the work file
            raw += runs.Runs()[i].Raw;
            stored += runs.Ends()[i] - runs.Runs()[i].Begin;
        }
        std::fprintf(stderr, "mervapm: runs %llu bytes in %llu (%s)\n",
                     static_cast<unsigned long long>(raw), static_cast<unsigned long long>(stored),
                     codec ? RunCodecName(codec->kind()) : "as they are");
    }
    return runs;
}

// Merges the runs into the output and removes the work file.
void Sorting::MergeRuns(const KeyEncoder& enc, const Plan& plan, RunList runs) {
    if (!output_.Create(plan.budget.Block(), ctl_))
        Fail(kCreateOutputMerge, FileDetail(cfg_.output, errno));
    // The sort area's memory now belongs to the merge, but for a batch kept for it.
    if (!held_) area_.reset();
    SetPhase(ctl_.progress, Phase::Merging);
    PauseAt("merge");
    RunFile file{work_, *runs_, recLen_, plan.codec.get()};
    const MergeResult merged =
        Merge(enc, plan.budget, plan.threads, std::move(runs), file, output_, ctl_);
    recordsWritten = merged.records;
    directBytes += merged.directBytes;
    if (TracingRuns()) std::fprintf(stderr, "mervapm: the last merge in %u parts\n", merged.parts);
    if (held_) {
        CheckInput(*area_);
        CloseInput();
    }
    FailOnIoError(kOutputIo, cfg_.output, [&] {
        if (!outputIsInput_) CheckUnchanged();
        CheckStop(ctl_);
        output_.Commit(ctl_);
    });
    runs_.reset();
    work_.Remove();
}

void Sorting::Run() {
    // The set-up's figures, up to the CPU count, come from one reading of each system file.
    std::optional<ProbeSnapshot> snapshot(std::in_place);
    SetPhase(ctl_.progress, Phase::Reading);

    OpenInput();
    PauseAt("opened");
    ctl_.progress.totalBytes = size_;
    // The default key needs the record length; when that is still unknown it is derived from
    // the input, and the key follows.
    if (keys_.empty() && recLen_ != 0) DefKeySpecified(keys_, recLen_);

    output_.Prepare();
    const std::string workDir = CheckDisks();
    work_.Prepare(workDir);
    // A small file is read by this thread whatever the CPUs; only a batch of enough records
    // for the sort to split asks for them (below).
    const bool small = Small();
    const unsigned threads = small ? 1 : Threads();
    ReadInputFully(threads, workDir);

    Plan plan;
    plan.threads = threads;
    plan.budget = PlanBudget(probes_, memory_, recLen_, threads, size_);
    plan.workDir = workDir;
    PlanCodec(plan);
    PlanSort(plan);
    PauseAt("planned");
    const KeyEncoder enc(keys_);
    snapshot.reset();

    const uint64_t count = ReadBatch(enc, plan);
    if (small && count >= kSortThreadsFrom) plan.threads = Threads();
    if (batch_.next >= batch_.end)
        SortInOnePass(enc, plan, count);
    else
        MergeRuns(enc, plan, WriteRuns(enc, plan, count));

    area_.reset();
    SetPhase(ctl_.progress, Phase::Done);
}

}  // namespace

SortReport DoSortProc(const SortConfig& config, SortControl& control) {
    // Checking an order, merging sorted inputs and sorting several inputs go their own way.
    if (config.check || config.merge || !config.moreInputs.empty())
        return RunLineMode(config, control);
    SortReport report;
    std::shared_ptr<Sorting> sort;
    ReportEnd(
        report, kSortBuffer,  // the batch sort's memory
        [&] {
            sort = std::make_shared<Sorting>(config, control);
            sort->Run();
        },
        [&] { return sort && sort->OutputReaderGone(); });
    if (sort) {
        sort->RemoveNames();
        report.recordsRead = sort->recordsRead;
        report.recordsWritten = sort->recordsWritten;
        report.recordLength = sort->recLen();
        report.batches = sort->batches;
        report.directBytes = sort->directBytes;
        report.remains = std::move(sort);
    }
    return report;
}

}  // namespace merva
