// mervapm-mpi: the sort of one file across the ranks of an MPI job, with the program's options,
// codes, texts and result.
//
// Each rank takes a byte range of the input cut at line ends. Samples of every range give N - 1
// splitters, ordered by key and then by input offset, so equal keys are split by position and
// the shares stay balanced whatever the keys. A first pass over each range checks the record
// length and counts what goes to which rank; the totals place every source's records in the
// receiver's staging file in input order. A second pass sends the records in rounds of bounded
// size, so a rank's memory stays within its budget however skewed the keys. Each rank sorts its
// staging file with the engine straight into the shared output at its offset, makes it durable,
// and rank 0 renames the output into place once every rank has.
//
// Every phase ends in an agreement on the lowest failing rank; its failure is the job's: rank 0
// prints it once, every rank removes what it made and exits with its code.

#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/errors.h"
#include "engine/runtime/job_progress.h"
#include "engine/keys/keys.h"
#include "engine/input/line_cut.h"
#include "engine/input/records.h"
#include "engine/base/sizing.h"
#include "engine/driver/sort.h"
#include "frontend/core/failure.h"
#include "frontend/core/sort_runner.h"
#include "frontend/core/state.h"
#include "engine/io/text_stream.h"
#include "engine/base/parallel.h"
#include "engine/base/seams.h"
#include "frontend/app/app.h"
#include "frontend/args/cmdline.h"
#include "frontend/core/progress_line.h"
#include "frontend/core/report.h"
#include "frontend/core/signals.h"
#include "frontend/app/unattended.h"

namespace merva {
namespace {

// A failure of this rank: the code, its message and the detail line.
struct Failure {
    int code = 0;
    std::string message;
    std::string detail;
};

Failure FailureOf(int code, std::string detail = {}) {
    const char* m = ErrMsg(code);
    return Failure{code, m ? m : "", std::move(detail)};
}

// Per-destination figures of one pass: wire bytes, output bytes, records.
struct Share {
    uint64_t bytes = 0;
    uint64_t out = 0;
    uint64_t records = 0;
};

// A record on the wire: its content, then "\n", or "\r\n" when the content itself ends in a CR,
// so that the engine reads the staging file back to exactly this content.
uint64_t WireBytes(std::string_view content) {
    return content.size() + (!content.empty() && content.back() == '\r' ? 2 : 1);
}

void AppendWire(std::string& to, std::string_view content) {
    to.append(content);
    if (!content.empty() && content.back() == '\r') to.push_back('\r');
    to.push_back('\n');
}

// Test seams: in the test build, the environment can make one rank fail or wait at a phase, as
// a full disk, a broken read or a slow host would (engine/base/seams.h); the program as built
// has none.
bool SeamRank(int rank) {
    const char* r = std::getenv("MERVA_MPI_SEAM_RANK");
    return r && std::atoi(r) == rank;
}

bool SeamHere(const char* phase, int rank) {
    return MERVA_SEAM("MERVA_MPI_FAIL", phase) && SeamRank(rank);
}

void PauseSeam(const char* phase, int rank) {
    if (!MERVA_SEAM("MERVA_MPI_PAUSE", phase) || !SeamRank(rank)) return;
    if (const char* dir = std::getenv("MERVA_MPI_PID_DIR")) {
        const std::string path = std::string(dir) + "/rank" + std::to_string(rank) + ".pid";
        const std::string tmp = path + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%ld\n", static_cast<long>(::getpid()));
            std::fclose(f);
            ::rename(tmp.c_str(), path.c_str());
        }
    }
    ::sleep(60);
}

// The engine's seams act in the rank MERVA_MPI_SEAM_RANK names, and only there.
void KeepEngineSeamsInOneRank(int rank) {
    const char* r = std::getenv("MERVA_MPI_SEAM_RANK");
    if (r && std::atoi(r) == rank) return;
    for (const char* v : {"MERVA_FAIL_ALLOC", "MERVA_FAIL_THREAD", "MERVA_FAIL_DIRECT",
                          "MERVA_FAIL_PART", "MERVA_FAIL_READ_AT"})
        ::unsetenv(v);
}

void PutU64(std::string& to, uint64_t v) { to.append(reinterpret_cast<const char*>(&v), 8); }

uint64_t GetU64(const char*& p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
}

// A sampled record: its input offset (the tie-breaker) and its content.
struct Sample {
    uint64_t offset;
    std::string content;
};

// Resident bytes of this process now.
uint64_t ResidentBytes() {
    long size = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(rss) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the process held before MPI started: the engine's budget counts a process like that.
uint64_t gResidentAtStart = 0;

// The name of a rank's output being written, which every rank may remove on a signal.
std::mutex gTempMutex;
std::string gTempOutput;

// A signal asks the sort to stop; outside the engine the rank ends at once.
std::stop_source gStop;
std::atomic<bool> gInEngine{false};

void RemoveTempOutput() {
    std::lock_guard<std::mutex> lock(gTempMutex);
    if (!gTempOutput.empty()) ::unlink(gTempOutput.c_str());
    gTempOutput.clear();
}

// Rank 0's line of progress for the whole job, on the terminal of the one who started it: its
// own standard error, or its launcher's (mpirun passes a rank's standard error on through a pipe,
// and is the parent of the ranks on its own host). Rank 0's share stands for every rank's, as
// the shares are balanced; the passes over the input come before the engine's own phases.
class JobLine {
public:
    enum Stage { kScan, kExchange, kSort };

    JobLine(bool quiet, uint64_t inputBytes) : inputBytes_(inputBytes) {
        if (quiet || !OnTerminal()) return;
        start_ = std::chrono::steady_clock::now();
        TryStartThread(thread_, "progress", [this] { Loop(); });
    }
    ~JobLine() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (drawn_) Write("\r\033[K");
    }
    JobLine(const JobLine&) = delete;
    JobLine& operator=(const JobLine&) = delete;

    // Where rank 0 is: a stage, and how far through its share of the input (done of total).
    void Set(Stage stage, uint64_t done, uint64_t total) {
        stage_ = stage;
        done_ = done;
        total_ = std::max<uint64_t>(total, 1);
    }
    void SetSort(const Progress* p) { sort_ = p; stage_ = kSort; }

private:
    static bool OnTerminal() {
        if (::isatty(STDERR_FILENO) == 1) return true;
        const std::string parent = "/proc/" + std::to_string(::getppid()) + "/fd/2";
        const int fd = ::open(parent.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        const bool tty = ::isatty(fd) == 1;
        ::close(fd);
        return tty;
    }
    void Write(const std::string& s) {
        if (::write(STDERR_FILENO, s.data(), s.size()) < 0) {
            // a progress line is not worth failing for
        }
    }
    // The passes over the input take the first 30 % (one tenth to count, two to send), the
    // engine's sort of the share the rest.
    void Draw() {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double part = static_cast<double>(std::min(done_.load(), total_.load())) /
                            static_cast<double>(total_.load());
        int percent = 0;
        merva::Stage stage = merva::Stage::Read;
        uint64_t bytes = 0;
        switch (stage_.load()) {
            case kScan:
                percent = static_cast<int>(10 * part);
                bytes = static_cast<uint64_t>(part * static_cast<double>(inputBytes_));
                break;
            case kExchange:
                percent = 10 + static_cast<int>(20 * part);
                bytes = inputBytes_;
                break;
            case kSort:
                if (const Progress* p = sort_.load()) {
                    stage = MeasureJob(*p, p->recordsRead.load()).current;
                    percent = 30 + JobPercent(*p, p->recordsRead.load()) * 70 / 100;
                } else {
                    percent = 99;  // waiting for the other ranks
                }
                bytes = inputBytes_;
                break;
        }
        std::string text = "\r";
        // The whole job's rate so far; no time left is claimed for the ranks' exchange.
        text += ProgressLine::Format(stage, true, std::min(percent, 99),
                                     secs > 0 ? static_cast<double>(bytes) / secs : 0, -1);
        text += "\033[K";
        Write(text);
        drawn_ = true;
    }
    void Loop() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            Draw();
            cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
        }
    }

    uint64_t inputBytes_;
    std::atomic<int> stage_{kScan};
    std::atomic<uint64_t> done_{0}, total_{1};
    std::atomic<const Progress*> sort_{nullptr};
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

class Job {
public:
    Job(int rank, int ranks, SignalWatcher& signals)
        : rank_(rank), ranks_(ranks), signals_(signals) {}
    int Run(int argc, char** argv);

private:
    // Every rank passes its own failure (code 0: none); all get the lowest failing rank's.
    Failure Agree(const Failure& mine);
    // Agree, then on a failure rank 0 reports it; true when the job goes on.
    bool Proceed(const Failure& mine);
    std::optional<Failure> ParseArguments(int argc, char** argv);
    Failure OpenFiles();
    int DiskRoom(const std::string& outDir, uint64_t inputBytes, int hostRanks) const;
    Failure ChooseSplitters();
    Failure FirstPass();
    Failure Exchange();
    Failure SortShare();
    Failure Commit();
    int Destination(const Rec& r, uint64_t offset) const;
    void Cleanup();
    void Mark(int phase);
    void PrintStats();

    int rank_;
    int ranks_;
    ProgramState S_;
    SortConfig config_;
    KeyList keys_;
    int code_ = 0;
    int inFd_ = -1;
    int outFd_ = -1;
    int stageFd_ = -1;
    std::string tempName_;
    std::string finalName_;  // rank 0's: the output's name, a link followed
    uint64_t begin_ = 0, end_ = 0;  // this rank's byte range
    uint64_t exchangeBudget_ = 0;
    std::vector<Sample> splitters_;
    std::vector<Share> sendTotals_;   // what this rank sends to each rank
    std::vector<Share> recvTotals_;   // what each rank sends to this one
    uint64_t outBytes_ = 0, outOffset_ = 0;
    uint64_t sentElsewhere_ = 0;  // wire bytes sent to other ranks
    double phaseSeconds_[6] = {};
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::stop_source& stop_ = gStop;
    std::unique_ptr<JobLine> line_;  // rank 0's, from the first pass on
    SignalWatcher& signals_;
};

Failure Job::Agree(const Failure& mine) {
    int who = mine.code != 0 ? rank_ : INT_MAX;
    int lowest = INT_MAX;
    MPI_Allreduce(&who, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (lowest == INT_MAX) return {};
    std::string packed;
    if (rank_ == lowest) {
        PutU64(packed, static_cast<uint64_t>(mine.code));
        PutU64(packed, mine.message.size());
        packed += mine.message;
        packed += mine.detail;
    }
    int n = static_cast<int>(packed.size());
    MPI_Bcast(&n, 1, MPI_INT, lowest, MPI_COMM_WORLD);
    packed.resize(static_cast<std::size_t>(n));
    MPI_Bcast(packed.data(), n, MPI_CHAR, lowest, MPI_COMM_WORLD);
    const char* p = packed.data();
    Failure f;
    f.code = static_cast<int>(GetU64(p));
    const uint64_t m = GetU64(p);
    f.message.assign(p, m);
    const char* end = packed.data() + packed.size();
    f.detail.assign(p + m, static_cast<std::size_t>(end - (p + m)));
    return f;
}

bool Job::Proceed(const Failure& mine) {
    const Failure f = Agree(mine);
    if (f.code == 0) return true;
    if (rank_ == 0) PrintFailure(f.message, f.detail);
    code_ = f.code;
    return false;
}

// Every rank reads the same command line with the program's parser; rank 0 alone derives the
// record length (one read of the input, not one per rank) and shows what the parser has to say.
std::optional<Failure> Job::ParseArguments(int argc, char** argv) {
    // The other ranks' copies of what the parser writes (usage, --help, --version) go nowhere.
    int saved[2] = {-1, -1};
    if (rank_ != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            saved[fd - 1] = ::dup(fd);
            if (null >= 0) ::dup2(null, fd);
        }
        if (null >= 0) ::close(null);
    }
    int status = 0;
    bool exitRequest = false;
    try {
        GetArgs(S_, argc, argv);
        if (S_.InputName.empty()) Usage();
        // The ranks share one sort of one input: what checks, merges, drops records or takes
        // several inputs is the program's alone.
        for (const auto& [on, name] :
             {std::pair{S_.Check, "--check"}, std::pair{S_.Merge, "--merge"},
              std::pair{S_.Unique, "--unique"}, std::pair{S_.ShowKeys, "--show-keys"},
              std::pair{!S_.MoreInputs.empty(), "--output"},
              std::pair{S_.Compress != RunCodecKind::None, "--compress"}})
            if (on) InvalArgu(S_, name, std::string(name) + " is for mervapm, not across ranks");
        if (S_.InputName == kStdName || S_.OutName == kStdName)
            InvalArgu(S_, kStdName, "every rank reads the input and writes the output by name");
        if (rank_ == 0) {
            FillRestArgs(S_, 0);
            // Every rank's share is sorted with the length the whole input's first (or longest)
            // line gives, found once, here.
            if (S_.RecLen == 0)
                S_.RecLen = S_.Longest ? GetLongestRecLen(S_.InputName) : GetRecLen(S_.InputName);
            CheckKeysAgainstRecLen(S_);
        }
    } catch (const ExitRequest& e) {
        status = e.status;
        exitRequest = true;
    } catch (const SortFailure& f) {
        status = f.code;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (saved[fd - 1] < 0) continue;
        ::dup2(saved[fd - 1], fd);
        ::close(saved[fd - 1]);
    }
    // Rank 0's verdict and settings are everyone's.
    uint64_t head[3] = {static_cast<uint64_t>(status), exitRequest ? 1u : 0u, S_.RecLen};
    MPI_Bcast(head, 3, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    std::string names = S_.InputName + '\0' + S_.OutName;
    int n = static_cast<int>(names.size());
    MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    names.resize(static_cast<std::size_t>(n));
    MPI_Bcast(names.data(), n, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (head[1] != 0 || head[0] != 0) {
        if (rank_ == 0 && !exitRequest) PrintFailure(S_.G_Msg, S_.G_Detail);
        code_ = static_cast<int>(head[0]);
        return Failure{code_, {}, {}};
    }
    S_.RecLen = static_cast<uint32_t>(head[2]);
    const std::size_t nul = names.find('\0');
    S_.InputName = names.substr(0, nul);
    S_.OutName = names.substr(nul + 1);
    config_ = ConfigOf(S_);
    if (S_.Keys.Count > 8 && rank_ == 0)
        std::fputs("mervapm: warning: only the first eight keys are used\n", stderr);
    keys_ = config_.keys;
    if (keys_.empty()) keys_.push_back(KEYENTRY{0, S_.RecLen, 'a', 'c', 'n'});
    return std::nullopt;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Free bytes on the file system of path, and its device; false when it cannot be asked.
bool FreeSpace(const std::string& path, uint64_t* free, dev_t* dev) {
    struct statvfs vs {};
    struct stat st {};
    if (::statvfs(path.c_str(), &vs) != 0 || ::stat(path.c_str(), &st) != 0) return false;
    *free = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    *dev = st.st_dev;
    return true;
}

// The program's disk checks, for the job: the output's file system must hold the input, the
// work directory this host's ranks' staging files (their shares), and where the staging goes
// to the output's file system, that one both. 0 when there is room (or it cannot be asked).
int Job::DiskRoom(const std::string& outDir, uint64_t inputBytes, int hostRanks) const {
    DiskFigures d;
    d.EndAdr = inputBytes;
    dev_t outDev = 0, workDev = 0;
    if (!FreeSpace(outDir, &d.OutFree, &outDev)) return 0;
    d.WorkChosen = !S_.workdisk.empty();
    if (d.WorkChosen) {
        uint64_t workFree = 0;
        if (!FreeSpace(S_.workdisk, &workFree, &workDev)) return 0;
        d.WorkOnOutput = workDev == outDev;
        // This host's ranks stage hostRanks / ranks of the input there.
        const long double scaled = static_cast<long double>(workFree) * ranks_ / hostRanks;
        d.WorkFree = scaled >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(scaled);
    }
    return CheckDiskSpace(d);
}

Failure Job::OpenFiles() {
    Failure mine;
    inFd_ = ::open(S_.InputName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (inFd_ < 0 || ::fstat(inFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = inFd_ < 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        mine = FailureOf(kOpenInput, FileDetail(S_.InputName, err));
    }
    // How many ranks share this host: they share its work directory.
    MPI_Comm local;
    int hostRanks = 1;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
    MPI_Comm_size(local, &hostRanks);
    MPI_Comm_free(&local);
    // Rank 0 makes the output's temporary file beside it, with an existing output's mode.
    if (rank_ == 0 && mine.code == 0) {
        // An output that is a link is replaced where it leads, as the program replaces it.
        finalName_ = S_.OutName;
        struct stat ls {};
        if (::lstat(finalName_.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
            if (char* real = ::realpath(S_.OutName.c_str(), nullptr)) {
                finalName_ = real;
                std::free(real);
            }
        const std::string dir = DirectoryOf(finalName_);
        struct stat os {};
        const bool exists = ::stat(finalName_.c_str(), &os) == 0;
        if (exists && S_ISDIR(os.st_mode)) {
            mine = FailureOf(kCreateOutputOnePass, FileDetail(S_.OutName, EISDIR));
        } else if (exists && !S_ISREG(os.st_mode)) {
            // A device or a FIFO cannot take writes at offsets from many hosts, and renaming
            // over it would replace it.
            mine = FailureOf(kCreateOutputOnePass,
                             S_.OutName + ": not a regular file; the ranks write a file by name");
        } else if (int room = DiskRoom(dir, static_cast<uint64_t>(st.st_size), hostRanks)) {
            mine = FailureOf(room);
        } else {
            std::string base = finalName_.substr(finalName_.rfind('/') + 1);
            std::string name = (dir == "." ? "" : dir + "/") + base + ".MERVA___.XXXXXX";
            std::vector<char> tmpl(name.begin(), name.end());
            tmpl.push_back('\0');
            const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd < 0) {
                mine = FailureOf(kCreateOutputOnePass, FileDetail(S_.OutName, errno));
            } else {
                const mode_t um = ::umask(0);
                ::umask(um);
                ::fchmod(fd, exists ? (os.st_mode & 07777) : (0666 & ~um));
                ::close(fd);
                tempName_ = tmpl.data();
                std::lock_guard<std::mutex> lock(gTempMutex);
                gTempOutput = tempName_;
            }
        }
    }
    Failure f = Agree(mine);
    if (f.code != 0) return mine.code != 0 ? mine : f;
    int n = static_cast<int>(tempName_.size());
    MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    tempName_.resize(static_cast<std::size_t>(n));
    MPI_Bcast(tempName_.data(), n, MPI_CHAR, 0, MPI_COMM_WORLD);
    {
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTempOutput = tempName_;
    }
    outFd_ = ::open(tempName_.c_str(), O_WRONLY | O_CLOEXEC);
    if (outFd_ < 0) return FailureOf(kCreateOutputOnePass, FileDetail(S_.OutName, errno));
    try {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t end = RecordsEnd(inFd_, size);
        const auto cut = [&](int r) {
            return LineStartAtOrAfter(inFd_, end * static_cast<uint64_t>(r) / ranks_, end);
        };
        begin_ = cut(rank_);
        end_ = rank_ + 1 == ranks_ ? end : cut(rank_ + 1);
        if (SeamHere("open", rank_)) throw IoError(EIO);
    } catch (const IoError& e) {
        return FailureOf(kInputIo, FileDetail(S_.InputName, e.err));
    }
    // The exchange's rounds take at most this much of the budget: half of -m, at most 64 MiB.
    const uint64_t budget = S_.MemOption != 0 ? S_.MemOption / 2 : (64u << 20);
    exchangeBudget_ = std::clamp<uint64_t>(budget, 64u << 10, 64u << 20);
    return {};
}

// A rank's position among the splitters: how many sort before the record (by key, then offset).
int Job::Destination(const Rec& r, uint64_t offset) const {
    int lo = 0, hi = static_cast<int>(splitters_.size());
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const Sample& s = splitters_[static_cast<std::size_t>(mid)];
        const Rec sr{s.content.data(), s.content.size()};
        int c = comp(keys_, &sr, &r);
        if (c == 0) c = s.offset < offset ? -1 : (s.offset > offset ? 1 : 0);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

Failure Job::ChooseSplitters() {
    // Samples at even byte steps through the range: the first line starting after each step;
    // fewer per rank in a large job, so that rank 0 holds about 64 Ki of them in all.
    const int kSamples = std::clamp(65536 / ranks_, 32, 1024);
    constexpr uint64_t kSampleBytes = 4u << 20;
    std::string packed;
    Failure mine;
    try {
        TextReader in(inFd_, false, 4096);
        uint64_t taken = 0;
        uint64_t last = UINT64_MAX;
        const uint64_t len = end_ - begin_;
        for (int i = 0; i < kSamples && len > 0 && taken < kSampleBytes; ++i) {
            const uint64_t at = LineStartAtOrAfter(inFd_, begin_ + len * i / kSamples, end_);
            if (at >= end_ || at == last) continue;
            last = at;
            in.Seek(at);
            std::string_view content;
            if (in.ReadLine(content, S_.RecLen > 0 ? S_.RecLen - 1 : 0) != TextReader::Line::Ok)
                continue;  // a line too long is the first pass's to report
            PutU64(packed, at);
            PutU64(packed, content.size());
            packed.append(content);
            taken += content.size();
        }
    } catch (const IoError& e) {
        mine = FailureOf(kInputIo, FileDetail(S_.InputName, e.err));
    }
    Failure f = Agree(mine);
    if (f.code != 0) return f;
    int n = static_cast<int>(packed.size());
    std::vector<int> sizes(static_cast<std::size_t>(ranks_)), displs(sizes.size());
    MPI_Gather(&n, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::string all;
    if (rank_ == 0) {
        uint64_t total = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            displs[i] = static_cast<int>(total);
            total += static_cast<uint64_t>(sizes[i]);
        }
        all.resize(total);
    }
    MPI_Gatherv(packed.data(), n, MPI_CHAR, all.data(), sizes.data(), displs.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    std::string chosen;
    if (rank_ == 0) {
        std::vector<Sample> samples;
        for (const char* p = all.data(); p < all.data() + all.size();) {
            const uint64_t off = GetU64(p);
            const uint64_t m = GetU64(p);
            samples.push_back(Sample{off, std::string(p, m)});
            p += m;
        }
        std::stable_sort(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) {
            const Rec ra{a.content.data(), a.content.size()}, rb{b.content.data(), b.content.size()};
            const int c = comp(keys_, &ra, &rb);
            return c != 0 ? c < 0 : a.offset < b.offset;
        });
        if (!samples.empty())
            for (int i = 1; i < ranks_; ++i) {
                const Sample& s = samples[samples.size() * static_cast<std::size_t>(i) /
                                          static_cast<std::size_t>(ranks_)];
                PutU64(chosen, s.offset);
                PutU64(chosen, s.content.size());
                chosen += s.content;
            }
    }
    n = static_cast<int>(chosen.size());
    MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    chosen.resize(static_cast<std::size_t>(n));
    MPI_Bcast(chosen.data(), n, MPI_CHAR, 0, MPI_COMM_WORLD);
    for (const char* p = chosen.data(); p < chosen.data() + chosen.size();) {
        const uint64_t off = GetU64(p);
        const uint64_t m = GetU64(p);
        splitters_.push_back(Sample{off, std::string(p, m)});
        p += m;
    }
    return {};
}

// Checks every record's length and counts what goes where.
Failure Job::FirstPass() {
    sendTotals_.assign(static_cast<std::size_t>(ranks_), Share{});
    const uint64_t maxContent = S_.RecLen > 0 ? S_.RecLen - 1 : 0;
    const uint64_t eol = S_.LfOnly ? 1 : 2;
    uint64_t records = 0;
    uint64_t tooLongAt = UINT64_MAX, tooLongLen = 0;
    Failure mine;
    try {
        TextReader in(inFd_, false, 1u << 20);
        in.Seek(begin_);
        std::string_view content;
        while (in.Tell() < end_) {
            const uint64_t at = in.Tell();
            const auto line = in.ReadLine(content, maxContent);
            if (line == TextReader::Line::End) break;
            if (line == TextReader::Line::TooLong) {
                TextReader measure(inFd_, false, 1u << 20);
                measure.Seek(at);
                tooLongAt = records;
                tooLongLen = measure.SkipLine().value_or(0);
                break;
            }
            const int d = Destination(Rec{content.data(), content.size()}, at);
            if (line_ && (records & 4095) == 0) line_->Set(JobLine::kScan, at - begin_, end_ - begin_);
            Share& s = sendTotals_[static_cast<std::size_t>(d)];
            s.bytes += WireBytes(content);
            s.out += content.size() + eol;
            ++s.records;
            ++records;
            if (stop_.stop_requested()) break;
        }
        if (SeamHere("scan", rank_)) throw IoError(EIO);
    } catch (const IoError& e) {
        mine = FailureOf(kInputIo, FileDetail(S_.InputName, e.err));
    }
    // Record numbers count from the input's start, across the ranks before this one.
    uint64_t before = 0;
    MPI_Exscan(&records, &before, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (rank_ == 0) before = 0;
    if (mine.code == 0 && tooLongAt != UINT64_MAX)
        mine = FailureOf(kRecordTooLong, TooLongDetail(before + tooLongAt + 1, tooLongLen));
    if (mine.code == 0 && stop_.stop_requested()) mine.code = -1;
    return mine;
}

// Opens a staging file that has no name: nothing of it can outlive the process.
int OpenStaging(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = dir + "/MERVA___.mpi.XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.data());
    return fd;
}

Failure Job::Exchange() {
    const std::size_t N = static_cast<std::size_t>(ranks_);
    // The totals place each source's records in input order in this rank's staging file.
    recvTotals_.assign(N, Share{});
    MPI_Alltoall(sendTotals_.data(), 3, MPI_UINT64_T, recvTotals_.data(), 3, MPI_UINT64_T,
                 MPI_COMM_WORLD);
    std::vector<uint64_t> cursor(N);
    uint64_t stageBytes = 0;
    outBytes_ = 0;
    for (std::size_t j = 0; j < N; ++j) {
        cursor[j] = stageBytes;
        stageBytes += recvTotals_[j].bytes;
        outBytes_ += recvTotals_[j].out;
    }
    const std::vector<uint64_t> stageEnd = [&] {
        std::vector<uint64_t> e(N);
        for (std::size_t j = 0; j < N; ++j) e[j] = cursor[j] + recvTotals_[j].bytes;
        return e;
    }();
    const std::string workDir = !S_.workdisk.empty() ? S_.workdisk : DirectoryOf(S_.OutName);
    Failure mine;
    stageFd_ = OpenStaging(workDir);
    if (stageFd_ < 0) {
        mine = FailureOf(kCreateWork, FileDetail(workDir, errno));
    } else if (stageBytes > 0) {
        const int err = ::posix_fallocate(stageFd_, 0, static_cast<off_t>(stageBytes));
        if (err == ENOSPC || err == EDQUOT)
            mine = FailureOf(kNoSpaceWork, FileDetail(workDir, err));
        else if (err != 0 && err != EOPNOTSUPP && err != EINVAL)
            mine = FailureOf(kWorkIo, FileDetail(workDir, err));
    }
    if (mine.code == 0 && SeamHere("exchange", rank_))
        mine = FailureOf(kWorkIo, FileDetail(workDir, ENOSPC));
    if (Failure f = Agree(mine); f.code != 0) return f;

    // Rounds: each rank reads up to budget / (N + 2) bytes of its range and sends them where
    // they belong. Its parts and their concatenation take twice that, and what it receives at
    // most N times that, so a round stays within the budget however the keys fall.
    const uint64_t roundInput = std::max<uint64_t>(exchangeBudget_ / (N + 2), 4096);
    std::vector<std::string> parts(N);
    std::string send, recv;
    std::vector<int> sendCounts(N), sendDispls(N), recvCounts(N), recvDispls(N);
    std::vector<int64_t> headOut(2 * N), headIn(2 * N);
    bool done = end_ <= begin_;
    std::optional<TextReader> in;
    in.emplace(inFd_, false, static_cast<std::size_t>(std::min<uint64_t>(roundInput, 1u << 20)));
    in->Seek(begin_);
    const uint64_t maxContent = S_.RecLen > 0 ? S_.RecLen - 1 : 0;
    for (;;) {
        for (auto& p : parts) p.clear();
        if (mine.code == 0 && !done) {
            try {
                uint64_t taken = 0;
                std::string_view content;
                while (taken < roundInput && in->Tell() < end_) {
                    const uint64_t at = in->Tell();
                    if (in->ReadLine(content, maxContent) != TextReader::Line::Ok) {
                        mine = FailureOf(kInputIo, FileDetail(S_.InputName, EIO));  // it changed
                        break;
                    }
                    const int d = Destination(Rec{content.data(), content.size()}, at);
                    AppendWire(parts[static_cast<std::size_t>(d)], content);
                    taken += content.size() + 1;
                }
                if (in->Tell() >= end_) done = true;
                if (line_) line_->Set(JobLine::kExchange, in->Tell() - begin_, end_ - begin_);
            } catch (const IoError& e) {
                mine = FailureOf(kInputIo, FileDetail(S_.InputName, e.err));
            }
            if (stop_.stop_requested() && mine.code == 0) mine.code = -1;
        }
        // Each message's head: the bytes that follow, and the sender's state (0 going on, 1 done,
        // 2 failed).
        const int64_t state = mine.code != 0 ? 2 : (done ? 1 : 0);
        for (std::size_t j = 0; j < N; ++j) {
            headOut[2 * j] = mine.code != 0 ? 0 : static_cast<int64_t>(parts[j].size());
            headOut[2 * j + 1] = state;
        }
        MPI_Alltoall(headOut.data(), 2, MPI_INT64_T, headIn.data(), 2, MPI_INT64_T,
                     MPI_COMM_WORLD);
        bool anyFailed = false, allDone = true;
        for (std::size_t j = 0; j < N; ++j) {
            anyFailed |= headIn[2 * j + 1] == 2;
            allDone &= headIn[2 * j + 1] == 1;
        }
        if (anyFailed) break;
        send.clear();
        for (std::size_t j = 0; j < N; ++j) {
            if (j != static_cast<std::size_t>(rank_)) sentElsewhere_ += parts[j].size();
            sendDispls[j] = static_cast<int>(send.size());
            sendCounts[j] = static_cast<int>(parts[j].size());
            send += parts[j];
        }
        int total = 0;
        for (std::size_t j = 0; j < N; ++j) {
            recvDispls[j] = total;
            recvCounts[j] = static_cast<int>(headIn[2 * j]);
            total += recvCounts[j];
        }
        recv.resize(static_cast<std::size_t>(total));
        MPI_Alltoallv(send.data(), sendCounts.data(), sendDispls.data(), MPI_CHAR, recv.data(),
                      recvCounts.data(), recvDispls.data(), MPI_CHAR, MPI_COMM_WORLD);
        for (std::size_t j = 0; j < N && mine.code == 0; ++j) {
            const char* p = recv.data() + recvDispls[j];
            std::size_t left = static_cast<std::size_t>(recvCounts[j]);
            if (cursor[j] + left > stageEnd[j]) {
                mine = FailureOf(kInputIo, FileDetail(S_.InputName, EIO));  // it changed
                break;
            }
            while (left > 0) {
                const ssize_t w = ::pwrite(stageFd_, p, left, static_cast<off_t>(cursor[j]));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    const int err = w < 0 ? errno : ENOSPC;
                    mine = FailureOf(err == ENOSPC ? kNoSpaceWork : kWorkIo,
                                     FileDetail(workDir, err));
                    break;
                }
                p += w;
                left -= static_cast<std::size_t>(w);
                cursor[j] += static_cast<uint64_t>(w);
            }
        }
        if (allDone) break;
    }
    if (mine.code == 0)
        for (std::size_t j = 0; j < N; ++j)
            if (cursor[j] != stageEnd[j]) mine = FailureOf(kInputIo, FileDetail(S_.InputName, EIO));
    std::string().swap(send);
    std::string().swap(recv);
    return mine;
}

Failure Job::SortShare() {
    MPI_Exscan(&outBytes_, &outOffset_, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (rank_ == 0) outOffset_ = 0;
    if (outBytes_ == 0) return {};
    if (::lseek(outFd_, static_cast<off_t>(outOffset_), SEEK_SET) < 0)
        return FailureOf(kOutputIo, FileDetail(S_.OutName, errno));
    SortConfig c = config_;
    c.input = "/proc/self/fd/" + std::to_string(stageFd_);
    c.output = "/dev/fd/" + std::to_string(outFd_);
    c.recordLength = S_.RecLen;
    c.longest = false;
    c.workDir = !S_.workdisk.empty() ? S_.workdisk : DirectoryOf(S_.OutName);
    // -m is the rank's: what MPI holds (its buffers, shared segments) comes off the sort's share.
    if (c.memory != 0) {
        const uint64_t now = ResidentBytes();
        const uint64_t extra = now > gResidentAtStart ? now - gResidentAtStart : 0;
        c.memory = std::max(c.memory / 2, c.memory > extra ? c.memory - extra : 0);
    }
    SortControl control;
    control.stop = stop_.get_token();
    gInEngine = true;
    if (line_) line_->SetSort(&control.progress);
    SortReport report = DoSortProc(c, control);
    if (line_) line_->SetSort(nullptr);
    gInEngine = false;
    if (report.cancelled) return Failure{-1, {}, {}};
    if (report.code != 0) {
        // The engine names its own files; the user's are the input and the output.
        Failure f{report.code, report.message, report.detail};
        if (report.code == kOpenInput || report.code == kInputIo) f.detail.clear();
        return f;
    }
    const off_t at = ::lseek(outFd_, 0, SEEK_CUR);
    if (at < 0 || static_cast<uint64_t>(at) != outOffset_ + outBytes_)
        return FailureOf(kOutputIo, FileDetail(S_.OutName, EIO));
    if (SeamHere("sync", rank_)) return FailureOf(kOutputIo, FileDetail(S_.OutName, EIO));
    if (::fdatasync(outFd_) != 0) return FailureOf(kOutputIo, FileDetail(S_.OutName, errno));
    PauseSeam("durable", rank_);
    return {};
}

Failure Job::Commit() {
    Failure mine;
    if (rank_ == 0) {
        const bool refused = SeamHere("commit", rank_);
        if (refused || ::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
            mine = FailureOf(kOutputIo, FileDetail(S_.OutName, refused ? EIO : errno));
        } else {
            std::lock_guard<std::mutex> lock(gTempMutex);
            gTempOutput.clear();
        }
    }
    Failure f = Agree(mine);
    if (f.code == 0) {
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTempOutput.clear();  // the name is the output's now
    }
    return f;
}

void Job::Mark(int phase) {
    const auto now = std::chrono::steady_clock::now();
    phaseSeconds_[phase] = std::chrono::duration<double>(now - last_).count();
    last_ = now;
}

// MERVA_MPI_STATS: one line from rank 0 on what the job moved and used, for benchmarks.
void Job::PrintStats() {
    rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    uint64_t records = 0;
    for (const auto& r : recvTotals_) records += r.records;
    const uint64_t mine[3] = {records, sentElsewhere_, static_cast<uint64_t>(ru.ru_maxrss)};
    uint64_t sum[3] = {}, max[3] = {}, min[3] = {};
    MPI_Reduce(mine, sum, 3, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(mine, max, 3, MPI_UINT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
    MPI_Reduce(mine, min, 3, MPI_UINT64_T, MPI_MIN, 0, MPI_COMM_WORLD);
    double slowest[5] = {};
    MPI_Reduce(phaseSeconds_, slowest, 5, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank_ != 0) return;
    std::fprintf(stderr,
                 "mervapm-mpi: stats ranks=%d records=%llu exchanged_bytes=%llu "
                 "bytes_per_record=%.2f records_per_rank_min=%llu records_per_rank_max=%llu "
                 "peak_kib_min=%llu peak_kib_max=%llu split_s=%.3f scan_s=%.3f exchange_s=%.3f "
                 "sort_s=%.3f commit_s=%.3f\n",
                 ranks_, static_cast<unsigned long long>(sum[0]),
                 static_cast<unsigned long long>(sum[1]),
                 sum[0] ? static_cast<double>(sum[1]) / static_cast<double>(sum[0]) : 0.0,
                 static_cast<unsigned long long>(min[0]), static_cast<unsigned long long>(max[0]),
                 static_cast<unsigned long long>(min[2]), static_cast<unsigned long long>(max[2]),
                 slowest[0], slowest[1], slowest[2], slowest[3], slowest[4]);
}

void Job::Cleanup() {
    if (rank_ == 0 || code_ != 0) RemoveTempOutput();
    if (stageFd_ >= 0) ::close(stageFd_);
    if (outFd_ >= 0) ::close(outFd_);
    if (inFd_ >= 0) ::close(inFd_);
    stageFd_ = outFd_ = inFd_ = -1;
}

int Job::Run(int argc, char** argv) {
    InitQueue(S_.Keys);
    S_.app_name = "mervapm-mpi";
    KeepEngineSeamsInOneRank(rank_);
    if (ParseArguments(argc, argv)) return code_;

    auto step = [&](Failure f) {
        if (f.code == -1) {
            // Stopped by a signal: the files go, and the process ends by that signal.
            Cleanup();
            signals_.Finish();
            ::_exit(130);
        }
        return Proceed(f);
    };
    bool ok = step(OpenFiles());
    if (ok) PauseSeam("split", rank_);
    ok = ok && step(ChooseSplitters());
    if (ok && rank_ == 0) {
        struct stat st {};
        ::fstat(inFd_, &st);
        line_ = std::make_unique<JobLine>(S_.Quiet, static_cast<uint64_t>(st.st_size));
    }
    Mark(0);
    ok = ok && step(FirstPass());
    Mark(1);
    if (ok) PauseSeam("exchange", rank_);
    ok = ok && step(Exchange());
    Mark(2);
    ok = ok && step(SortShare());
    Mark(3);
    ok = ok && step(Commit());
    Mark(4);
    line_.reset();
    if (ok && std::getenv("MERVA_MPI_STATS")) PrintStats();
    if (!ok) RemoveTempOutput();
    Cleanup();
    return code_;
}

}  // namespace
}  // namespace merva

int main(int argc, char** argv) {
    using namespace merva;
    OpenStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    // A signal to one rank stops its sort, and a rank waiting for the others ends at once with
    // its output's name removed; the job's launcher then ends the other ranks, whose signals do
    // the same for them. Set up before MPI starts its threads, so that they inherit the mask.
    std::optional<SignalWatcher> signals;
    try {
        signals.emplace([](int sig) {
            gStop.request_stop();
            RemoveTempOutput();
            if (!gInEngine) ::_exit(128 + sig);
        });
    } catch (const std::exception&) {
        PrintFailure(ErrMsg(kThreadStart));
        return kThreadStart;
    }
    gResidentAtStart = ResidentBytes();
    MPI_Init(&argc, &argv);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    int code = 0;
    {
        Job job(rank, ranks, *signals);
        code = job.Run(argc, argv);
    }
    MPI_Finalize();
    signals->Finish();
    return code;
}
