#include "engine/driver/line_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/driver/report_end.h"
#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/base/sizing.h"
#include "engine/input/records.h"
#include "engine/io/io_guard.h"
#include "engine/io/fd.h"
#include "engine/io/text_stream.h"
#include "engine/io/write_behind.h"
#include "engine/keys/keys.h"
#include "engine/output/output_file.h"
#include "engine/runs/loser_tree.h"
#include "engine/runs/merge.h"
#include "engine/runs/work_file.h"
#include "engine/sort/unique.h"
#include "engine/system/budget.h"

namespace merva {

namespace {

constexpr uint64_t kCheckEvery = 1u << 14;
// Descriptors kept free beside the merge's inputs: the output, the work file and what the
// libraries open on their own.
constexpr uint64_t kSpareDescriptors = 8;

int Order(const KeyEncoder& enc, uint64_t pa, Rec a, uint64_t pb, Rec b) {
    if (pa != pb) return pa < pb ? -1 : 1;
    return enc.CompareTied(a, b);
}

// Descriptors this process may still open.
uint64_t FreeDescriptors() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    uint64_t open = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++open;
        ::closedir(d);
    }
    const uint64_t limit = rl.rlim_cur;
    return SatSub(limit, open + kSpareDescriptors);
}

// One sequence of records in order, read one at a time.
class Source {
public:
    virtual ~Source() = default;
    virtual bool Next() = 0;  // false once there is none left
    Rec rec;
    uint64_t prefix = 0;
};

// What an input's order is checked for as it is read.
struct OrderCheck {
    bool on = false;
    bool equalIsOut = false;  // equal neighbours are out of order too
    bool named = false;       // the detail names the input
};

// The lines of an input, or of a stretch [begin, end) of the work file.
class LineSource : public Source {
public:
    LineSource(std::unique_ptr<TextReader> r, std::string name, uint64_t maxContent,
               const KeyEncoder& enc, OrderCheck check, uint64_t end = UINT64_MAX)
        : reader_(std::move(r)), name_(std::move(name)), max_(maxContent), enc_(enc),
          check_(check), end_(end) {}

    bool Next() override {
        if (reader_->Tell() >= end_) return false;
        std::string_view v;
        const uint64_t at = reader_->Tell();
        const TextReader::Line l =
            FailOnIoError(kInputIo, name_, [&] { return reader_->ReadLine(v, max_); });
        if (l == TextReader::Line::End) return false;
        ++number_;
        if (l == TextReader::Line::TooLong) Fail(kRecordTooLong, TooLongDetail(number_, LengthAt(at)));
        const Rec r{v.data(), v.size()};
        const uint64_t p = enc_.Prefix(r);
        if (check_.on) {
            if (number_ > 1) {
                const int c = Order(enc_, prevPrefix_, Rec{prev_.data(), prev_.size()}, p, r);
                if (c > 0 || (c == 0 && check_.equalIsOut))
                    Fail(kNotSorted, (check_.named ? name_ + ": " : std::string()) + "record " +
                                         std::to_string(number_) + " sorts before record " +
                                         std::to_string(number_ - 1));
            }
            prev_.assign(v);
            prevPrefix_ = p;
        }
        rec = r;
        prefix = p;
        return true;
    }
    uint64_t Records() const { return number_; }
    // The limit for what follows the first line.
    void LimitTo(uint64_t maxContent) { max_ = maxContent; }

private:
    // How long the line at `at` is: measured again where the input can be read again, else
    // known only to be past the limit.
    uint64_t LengthAt(uint64_t at) {
        struct stat st {};
        if (::fstat(reader_->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
            try {
                reader_->Seek(at);
                if (auto n = reader_->SkipLine()) return *n;
            } catch (const IoError&) {
            }
        }
        return max_ + 1;
    }

    std::unique_ptr<TextReader> reader_;
    std::string name_;
    uint64_t max_;
    const KeyEncoder& enc_;
    OrderCheck check_;
    uint64_t end_;
    uint64_t number_ = 0;
    std::string prev_;
    uint64_t prevPrefix_ = 0;
};

// A run of the work file, as the merge's passes write them.
class RunSource : public Source {
public:
    RunSource(int fd, uint64_t begin, uint64_t end, uint64_t count, std::size_t buf,
              uint64_t recLen, const KeyEncoder& enc, std::string name)
        : r_(fd, begin, end, count, buf, recLen, &enc), name_(std::move(name)) {}
    bool Next() override {
        if (!FailOnIoError(kWorkIo, name_, [&] { return r_.Next(); })) return false;
        rec = r_.rec();
        prefix = r_.prefix();
        return true;
    }

private:
    RunReader r_;
    std::string name_;
};

// Opens an input by name ("-": standard input) for reading lines through `block` bytes.
std::unique_ptr<TextReader> OpenLines(const std::string& name, std::size_t block) {
    Fd fd(name == kStdName ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) Fail(kOpenInput, FileDetail(name, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) Fail(kOpenInput, FileDetail(name, EISDIR));
    try {
        auto reader = std::make_unique<TextReader>(fd.get(), true, block);
        fd.release();  // the reader's now
        return reader;
    } catch (const std::bad_alloc&) {
        Fail(kMergeBuffer);
    }
}

// Merges the sources, ties going to the earlier one; each record goes to emit(prefix, rec),
// with `unique` only the first of each group of equal ones. Returns the records read.
template <class Emit>
uint64_t MergeSources(std::vector<std::unique_ptr<Source>>& S, const KeyEncoder& enc, bool unique,
                  SortControl& ctl, Emit&& emit) {
    std::vector<char> done(S.size());
    for (std::size_t i = 0; i < S.size(); ++i) done[i] = !S[i]->Next();
    LoserTree tree([&](uint32_t i) { return done[i] ? UINT64_MAX : S[i]->prefix; },
                   [&](uint32_t a, uint32_t b) {
                       if (done[a] || done[b]) return !done[a] && (done[b] || a < b);
                       const int c = Order(enc, S[a]->prefix, S[a]->rec, S[b]->prefix, S[b]->rec);
                       return c != 0 ? c < 0 : a < b;
                   });
    tree.Build(static_cast<uint32_t>(S.size()));
    std::string last;
    uint64_t lastPrefix = 0;
    bool any = false;
    uint64_t n = 0;
    for (;;) {
        const uint32_t w = tree.Winner();
        if (S.empty() || done[w]) break;
        ++n;
        Source& s = *S[w];
        if (!unique || !any ||
            !SameUnderKeys(enc, lastPrefix, Rec{last.data(), last.size()}, s.prefix, s.rec)) {
            if (unique) {
                last.assign(s.rec.p, s.rec.n);
                lastPrefix = s.prefix;
                any = true;
            }
            emit(s.prefix, s.rec);
        }
        done[w] = !s.Next();
        tree.Replay();
        if (n % kCheckEvery == 0) {
            ctl.progress.recordsRead.store(n, std::memory_order_relaxed);
            if (ctl.Stopped()) throw SortCancelled();
        }
    }
    return n;
}

// One merge or several-input sort: its inputs, its work file when passes need one, its output.
class LineJob {
public:
    LineJob(const SortConfig& cfg, SortControl& ctl)
        : cfg_(cfg), ctl_(ctl), probes_(ProbesOr(ctl.probes)), keys_(cfg.keys) {
        names_.push_back(cfg.input);
        names_.insert(names_.end(), cfg.moreInputs.begin(), cfg.moreInputs.end());
    }

    void Check(SortReport& report);
    void Merge(SortReport& report);
    void SortSeveral(SortReport& report);
    bool OutputReaderGone() const { return output_ && output_->ReaderGone(); }
    void RemoveNames() noexcept {
        work_.Remove();
        if (output_) output_->Discard();
    }

private:
    // A sequence the merge reads: an input, a stretch of lines in the work file (an input
    // sorted there) or a run of the work file (merged by an earlier pass).
    struct Item {
        enum Kind { Input, Stretch, Run } kind = Input;
        std::string name;
        uint64_t begin = 0, end = 0, count = 0;
    };

    uint32_t RecordLength(bool keysToo);
    uint64_t PrepareOutput();  // returns the size of the inputs that have one
    void Plan(uint64_t size);
    void OpenWork();
    std::unique_ptr<Source> OpenSource(const Item& it, std::size_t buf, bool checkOrder);
    uint64_t MergeItems(std::vector<Item> items, bool checkOrder);
    uint64_t inputRecords_ = 0;  // read from the inputs themselves, by the first pass

    const SortConfig& cfg_;
    SortControl& ctl_;
    Probes& probes_;
    KeyList keys_;
    std::vector<std::string> names_;
    uint32_t recLen_ = 0;
    uint64_t maxContent_ = UINT64_MAX;
    unsigned threads_ = 1;
    uint64_t writeBehind_ = 0;  // the WriteBehind step of a memory group (0: none)
    Budget budget_;
    std::unique_ptr<KeyEncoder> enc_;
    std::unique_ptr<SortOutput> output_;
    std::string workDir_;
    WorkFile work_;
    int workFd_ = -1;
    std::unique_ptr<TextWriter> runs_;
};

// The record length: -r, else from the first input's first line; with --longest, from the
// longest line of every input that can be read twice. 0 while it cannot be known before reading.
uint32_t LineJob::RecordLength(bool keysToo) {
    uint32_t len = cfg_.recordLength;
    if (len == 0 && cfg_.longest) {
        for (const auto& n : names_)
            if (n != kStdName) len = std::max(len, GetLongestRecLen(n));
    } else if (len == 0 && names_.front() != kStdName) {
        len = GetRecLen(names_.front());
    }
    if (len != 0) {
        maxContent_ = len - 1;
        if (keysToo) CheckKeysFit(keys_, cfg_.keyArgs, len);
    }
    recLen_ = len;
    // Without a length the whole-record key reaches as far as a record may: the same order.
    if (keys_.empty()) DefKeySpecified(keys_, len != 0 ? len : kMaxRecLen);
    enc_ = std::make_unique<KeyEncoder>(keys_);
    return len;
}

uint64_t LineJob::PrepareOutput() {
    output_ = std::make_unique<SortOutput>(cfg_.output, cfg_.lfOnly);
    output_->Prepare();
    workDir_ = cfg_.workDir.empty() ? output_->Drive() : cfg_.workDir;
    work_.Prepare(workDir_);
    uint64_t size = 0;
    for (const auto& n : names_) size = SatAdd(size, n == kStdName ? 0 : GetFileSize(n));
    return size;
}

void LineJob::Plan(uint64_t size) {
    threads_ = SortThreads(cfg_.threads, probes_);
    // In a memory group what the passes and the output leave dirty is the group's memory.
    writeBehind_ = WriteBehindStep(probes_.CgroupRoom());
    budget_ = PlanBudget(probes_, MemoryOf(cfg_, probes_), recLen_ != 0 ? recLen_ : 2, threads_,
                         size);
}

void LineJob::OpenWork() {
    if (workFd_ >= 0) return;
    workFd_ = work_.Create(workDir_);
    if (workFd_ < 0) Fail(kCreateWork, FileDetail(workDir_, errno));
}

std::unique_ptr<Source> LineJob::OpenSource(const Item& it, std::size_t buf, bool checkOrder) {
    try {
        if (it.kind == Item::Input)
            return std::make_unique<LineSource>(OpenLines(it.name, buf), it.name, maxContent_, *enc_,
                                                OrderCheck{checkOrder, false, true});
        if (it.kind == Item::Stretch) {
            auto r = std::make_unique<TextReader>(workFd_, false, buf);
            r->Seek(it.begin);
            return std::make_unique<LineSource>(std::move(r), work_.Name(), UINT64_MAX, *enc_,
                                                OrderCheck{}, it.end);
        }
        return std::make_unique<RunSource>(workFd_, it.begin, it.end, it.count, buf,
                                           recLen_ != 0 ? recLen_ : kMaxRecLen, *enc_, work_.Name());
    } catch (const std::bad_alloc&) {
        Fail(kMergeBuffer);
    }
}

// Merges the items into the output, in passes through runs of the work file while they are
// more than the budget or the free descriptors allow at once; returns the records written.
uint64_t LineJob::MergeItems(std::vector<Item> items, bool checkOrder) {
    const bool unique = cfg_.unique;
    ctl_.progress.phase = static_cast<int>(Phase::Merging);
    for (;;) {
        MergeSizes sz = PlanMerge(items.size(), recLen_ != 0 ? recLen_ : 2, budget_.MergeRoom());
        uint64_t fanIn = std::max<uint64_t>(2, sz.fanIn);
        const bool files = std::any_of(items.begin(), items.end(),
                                       [](const Item& i) { return i.kind == Item::Input; });
        if (files) fanIn = std::max<uint64_t>(2, std::min(fanIn, FreeDescriptors()));
        if (items.size() <= fanIn) break;
        // A pass: consecutive groups into runs, so equal records keep the order of the inputs.
        OpenWork();
        if (!runs_) {
            runs_ = std::make_unique<TextWriter>(workFd_, false, budget_.Block());
            runs_->BoundDirty(writeBehind_);
            const off_t endAt = ::lseek(workFd_, 0, SEEK_END);
            FailOnIoError(kWorkIo, work_.Name(), [&] { runs_->SkipTo(static_cast<uint64_t>(endAt)); });
        }
        sz = PlanMerge(fanIn, recLen_ != 0 ? recLen_ : 2, budget_.MergeRoom());
        std::vector<Item> next;
        for (std::size_t i = 0; i < items.size(); i += fanIn) {
            const std::size_t j = std::min<std::size_t>(items.size(), i + fanIn);
            std::vector<std::unique_ptr<Source>> group;
            for (std::size_t k = i; k < j; ++k)
                group.push_back(OpenSource(items[k], sz.runBuffer, checkOrder));
            Item run;
            run.kind = Item::Run;
            run.name = work_.Name();
            run.begin = runs_->Tell();
            const uint64_t read = MergeSources(group, *enc_, unique, ctl_, [&](uint64_t prefix, Rec r) {
                FailOnIoError(kWorkIo, work_.Name(), [&] { WriteRunRecord(*runs_, prefix, r); });
                ++run.count;
            });
            if (checkOrder) inputRecords_ += read;
            FailOnIoError(kWorkIo, work_.Name(), [&] { runs_->Flush(); });
            run.end = runs_->Tell();
            group.clear();
            // What was merged is never read again: its space goes back.
            for (std::size_t k = i; k < j; ++k)
                if (items[k].kind != Item::Input && items[k].end > items[k].begin)
                    ::fallocate(workFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(items[k].begin),
                                static_cast<off_t>(items[k].end - items[k].begin));
            next.push_back(run);
        }
        items.swap(next);
        checkOrder = false;  // what the inputs were is read and checked
    }

    const MergeSizes sz = PlanMerge(items.size(), recLen_ != 0 ? recLen_ : 2, budget_.MergeRoom());
    std::vector<std::unique_ptr<Source>> group;
    for (const Item& it : items) group.push_back(OpenSource(it, sz.runBuffer, checkOrder));
    output_->BoundDirty(writeBehind_);
    if (!output_->Create(budget_.Block(), ctl_))
        Fail(kCreateOutputMerge, FileDetail(cfg_.output, errno));
    ctl_.progress.phase = static_cast<int>(Phase::WritingOutput);
    TextWriter& out = output_->Writer();
    uint64_t written = 0;
    const uint64_t read = MergeSources(group, *enc_, unique, ctl_, [&](uint64_t, Rec r) {
        FailOnIoError(kOutputIo, cfg_.output, [&] { out.WriteLine(r.view()); });
        if ((++written & 0xFFFF) == 0)
            ctl_.progress.recordsWritten.store(written, std::memory_order_relaxed);
    });
    group.clear();
    if (checkOrder) inputRecords_ += read;
    ctl_.progress.recordsWritten.store(written, std::memory_order_relaxed);
    FailOnIoError(kOutputIo, cfg_.output, [&] {
        if (ctl_.Stopped()) throw SortCancelled();
        output_->Commit(ctl_);
    });
    runs_.reset();
    work_.Remove();
    return written;
}

// Reads the input once and stops at the first record out of order.
void LineJob::Check(SortReport& report) {
    if (!cfg_.moreInputs.empty()) InvalArgu("--check", "--check takes one input");
    const bool derive = RecordLength(true) == 0 && !cfg_.longest;
    Plan(0);
    LineSource in(OpenLines(cfg_.input, budget_.Block()), cfg_.input, maxContent_, *enc_,
                  OrderCheck{true, cfg_.unique, false});
    ctl_.progress.phase = static_cast<int>(Phase::Reading);
    bool first = true;
    while (in.Next()) {
        if (first && derive) {
            // A stream's length comes from its first line, as a file's does.
            recLen_ = static_cast<uint32_t>(std::min<uint64_t>(in.rec.n + 2, kMaxRecLen));
            CheckKeysFit(cfg_.keys, cfg_.keyArgs, recLen_);
            in.LimitTo(recLen_ - 1);
        }
        first = false;
        if (in.Records() % kCheckEvery == 0) {
            ctl_.progress.recordsRead.store(in.Records(), std::memory_order_relaxed);
            if (ctl_.Stopped()) throw SortCancelled();
        }
    }
    report.recordsRead = in.Records();
    report.recordLength = recLen_;
}

void LineJob::Merge(SortReport& report) {
    RecordLength(true);
    const uint64_t size = PrepareOutput();
    // The output takes what the inputs hold; a work file, only needed for passes, goes as far
    // as each pass's space is given back behind it.
    if (!output_->InPlace() && getdiskfree(probes_, output_->Drive()) < size) Fail(kNoSpaceOutput);
    ctl_.progress.totalBytes = size;
    Plan(size);
    std::vector<Item> items;
    for (const auto& n : names_) items.push_back(Item{Item::Input, n, 0, 0, 0});
    report.recordsWritten = MergeItems(std::move(items), true);
    report.recordsRead = inputRecords_;
    report.recordLength = recLen_;
}

// Each input is sorted on its own into the work file, one after another, and the sorted
// stretches are merged: the earlier input's records first among equal ones.
void LineJob::SortSeveral(SortReport& report) {
    RecordLength(false);
    const uint64_t size = PrepareOutput();
    // The output takes all inputs, and the sorted inputs wait in the work file meanwhile.
    {
        DiskFigures disk;
        disk.EndAdr = size;
        disk.OutFree = output_->InPlace() ? UINT64_MAX : getdiskfree(probes_, output_->Drive());
        disk.WorkChosen = true;
        disk.WorkFree = getdiskfree(probes_, workDir_);
        disk.WorkOnOutput = !output_->InPlace() && SameDrive(probes_, workDir_, output_->Drive());
        if (int code = CheckDiskSpace(disk)) Fail(code);
    }
    OpenWork();
    std::vector<Item> items;
    uint32_t longest = recLen_;
    for (const auto& n : names_) {
        SortConfig one = cfg_;
        one.input = n;
        one.moreInputs.clear();
        one.output = "/proc/self/fd/" + std::to_string(workFd_);
        one.lfOnly = false;  // CR LF keeps a record's own last CR through the reading back
        one.syncOutput = false;  // the work file: read back at once, removed at the end
        one.workDir = workDir_;
        one.recordLength = recLen_;
        one.keys = keys_;
        if (cfg_.keys.empty()) one.keys.clear();
        Item it{Item::Stretch, n, static_cast<uint64_t>(::lseek(workFd_, 0, SEEK_END)), 0, 0};
        SortReport r = DoSortProc(one, ctl_);
        r.remains.reset();
        if (r.cancelled) throw SortCancelled();
        // Which input failed, unless the detail names it already.
        if (r.code != 0)
            throw SortFailure(r.code, r.message,
                              r.detail.empty()                ? n
                              : r.detail.rfind(n + ":", 0) == 0 ? r.detail
                                                                : n + ": " + r.detail);
        report.recordsRead += r.recordsRead;
        report.batches += r.batches;
        longest = std::max(longest, r.recordLength);
        it.end = static_cast<uint64_t>(::lseek(workFd_, 0, SEEK_END));
        items.push_back(it);
    }
    if (recLen_ == 0) {
        recLen_ = longest;
        if (cfg_.keys.empty()) {
            keys_.clear();
            DefKeySpecified(keys_, recLen_);
            enc_ = std::make_unique<KeyEncoder>(keys_);
        }
    }
    ctl_.progress.totalBytes = size;
    Plan(size);
    report.recordsWritten = MergeItems(std::move(items), false);
    report.recordLength = recLen_;
}

}  // namespace

uint64_t MemoryOf(const SortConfig& config, Probes& probes) {
    if (config.memory != 0 || config.memoryPercent == 0) return config.memory;
    const uint64_t avail = std::min(probes.MemAvailable(), probes.CgroupRoom());
    return std::max<uint64_t>(1, avail / 100 * std::min(config.memoryPercent, 100u));
}

SortReport RunLineMode(const SortConfig& config, SortControl& control) {
    SortReport report;
    std::unique_ptr<LineJob> job;
    ReportEnd(
        report, kMergeBuffer,  // the merge's buffers
        [&] {
            job = std::make_unique<LineJob>(config, control);
            if (config.check)
                job->Check(report);
            else if (config.merge)
                job->Merge(report);
            else
                job->SortSeveral(report);
        },
        [&] { return job && job->OutputReaderGone(); });
    if (job) job->RemoveNames();
    control.progress.phase = static_cast<int>(Phase::Done);
    return report;
}

}  // namespace merva
