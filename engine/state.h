// The program state of one mervapm process, under the names the rest of the program uses: the
// settings, the running sort, its result and what it runs on, each a part of its own. Tests make
// a fresh ProgramState per case.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <vector>

namespace merva {

class OutputTarget;
class OwnedFile;
class Probes;
class TextReader;
class TextWriter;
class StreamInput;
struct SortArea;
struct MergeState;

// Longest path we accept, counted after a name is made absolute (PATH_MAX - 1).
inline constexpr std::size_t kMaxPath = 4095;
// "-" as a file name: standard input as the input, standard output as the output.
inline constexpr const char* kStdName = "-";
// G_Msg keeps at most this many characters of a failure message.
inline constexpr std::size_t kMsgSize = 200;

// One sort key: the field [Begin, Begin + Len) of a record.
struct KEYENTRY {
    uint32_t Begin = 0;
    uint32_t Len = 0;
    char Order = 'a';  // 'a' ascending, 'd' descending
    char Case = 'c';   // 'c' case-sensitive, 'i' case-insensitive
    char Num = 'n';    // 'n' text, 'l' long integer, 'f' floating point
    friend bool operator==(const KEYENTRY&, const KEYENTRY&) = default;
};
using KeyEntry = KEYENTRY;

// One run in the work file.
struct RUN_ENT {
    uint64_t Begin = 0;  // byte offset of the run's first record
    uint64_t Count = 0;  // records in the run
};
using RunStruct = RUN_ENT;

// A first-in-first-out list that owns its payloads.
template <class T>
struct QueEntry {
    QueEntry* Next = nullptr;
    std::unique_ptr<T> Body;
};

template <class T>
struct QueDef {
    QueEntry<T>* Head = nullptr;
    QueEntry<T>* Current = nullptr;  // the tail, where the next entry goes
    int32_t Count = 0;

    QueDef() = default;
    QueDef(const QueDef&) = delete;
    QueDef& operator=(const QueDef&) = delete;
    ~QueDef();

    template <class F>
    void ForEach(F&& f) const {
        for (auto* e = Head; e; e = e->Next) f(*e->Body);
    }
    std::vector<T> ToVector() const {
        std::vector<T> v;
        v.reserve(static_cast<std::size_t>(Count));
        ForEach([&](const T& t) { v.push_back(t); });
        return v;
    }
};

template <class T>
void InitQueue(QueDef<T>& Q) {
    Q.Head = nullptr;
    Q.Current = nullptr;
    Q.Count = 0;
}

// Appends Body; returns the new entry, or nullptr when it cannot be allocated (the queue is then
// unchanged and Body stays with the caller).
template <class T>
QueEntry<T>* Enque(QueDef<T>& Q, std::unique_ptr<T>& Body) {
    auto* e = new (std::nothrow) QueEntry<T>;
    if (!e) return nullptr;
    e->Body = std::move(Body);
    if (!Q.Head)
        Q.Head = e;
    else
        Q.Current->Next = e;
    Q.Current = e;
    ++Q.Count;
    return e;
}

// Releases every entry and its payload, and leaves the queue empty (never dangling).
template <class T>
void FreeQueue(QueDef<T>& Q) {
    for (auto* e = Q.Head; e;) {
        auto* next = e->Next;
        delete e;
        e = next;
    }
    InitQueue(Q);
}

template <class T>
QueDef<T>::~QueDef() {
    FreeQueue(*this);
}

using QUE_KEYS = QueDef<KEYENTRY>;
using QUE_RUNS = QueDef<RUN_ENT>;

// What a running sort is doing, for progress displays on another thread.
enum class Phase : int { Idle, Reading, Sorting, WritingRuns, Merging, WritingOutput, Done };

struct Progress {
    std::atomic<int> phase{static_cast<int>(Phase::Idle)};
    std::atomic<uint64_t> bytesRead{0};       // input bytes consumed, of EndAdr
    std::atomic<uint64_t> recordsWritten{0};  // records written to the output
    std::atomic<uint64_t> totalBytes{0};      // EndAdr once known
    // Input bytes whose batch has been sorted, and whose run is in the work file.
    std::atomic<uint64_t> bytesSorted{0};
    std::atomic<uint64_t> bytesInRuns{0};
    std::atomic<uint64_t> batchFrom{0};     // where the batch being worked on starts
    std::atomic<bool> external{false};      // the input takes more than one batch
    // Records the merge passes have written into longer runs (once per pass), the runs the
    // batches made, and how many runs one merge takes (0 until known).
    std::atomic<uint64_t> recordsMerged{0};
    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> fanIn{0};
    void Reset() {
        phase = static_cast<int>(Phase::Idle);
        bytesRead = 0;
        recordsWritten = 0;
        totalBytes = 0;
        bytesSorted = 0;
        bytesInRuns = 0;
        batchFrom = 0;
        external = false;
        recordsMerged = 0;
        runs = 0;
        fanIn = 0;
    }
};

// What the user asked for: written by the command line or the dialog before a sort starts, read
// by the sort.
struct SortSettings {
    std::string InputName;
    std::string OutName;   // emptied once the result is in place, so clean-up cannot delete it
    std::string def_ext = ".SRT";
    uint32_t RecLen = 0;   // maximum record length, line end included; 0 = not yet known
    std::string workdisk;  // work directory; empty = none chosen (the output's directory is used)
    bool CommandLine = false;
    uint64_t MemOption = 0;  // -m budget in bytes; 0 = automatic
    bool Longest = false;    // --longest: the record length from the longest line
    bool LfOnly = false;     // --lf: output lines end in LF alone
    bool Quiet = false;      // --quiet: no progress line
    QUE_KEYS Keys;
    std::vector<std::string> KeyArgs;  // the -k arguments as written, one per key GetArgs added
};

// The running sort: its files, its position in them and its memory, owned by the worker.
struct SortJob {
    SortJob();
    ~SortJob();
    SortJob(const SortJob&) = delete;
    SortJob& operator=(const SortJob&) = delete;

    std::string IntName;  // the work file while it exists
    std::unique_ptr<TextReader> fin;
    std::unique_ptr<StreamInput> stream;  // a stream input as read, in memory or spooled
    std::unique_ptr<TextWriter> fint;  // the work file, written run by run
    std::unique_ptr<TextWriter> fout;
    std::string TmpOutName;  // the output being written, renamed over OutName when complete
    // The owners of what the sort puts on disk: each removes what was not committed when it goes.
    std::unique_ptr<OutputTarget> outTarget;  // where the output goes, and its temporary file
    std::unique_ptr<OwnedFile> workFile;      // the work directory, and the work file in it
    uint64_t EndAdr = 0;
    uint64_t NextAdr = 0;
    uint64_t DiskAdr = 0;
    std::unique_ptr<SortArea> SortArray;  // the batch: record arena and reference table
    // The batch before it, still being written as runs while SortArray is read (inputs larger
    // than one batch: each area then has half of the batch's room).
    std::unique_ptr<SortArea> NextArray;
    uint64_t S_ArraySize = 0;
    QUE_RUNS Runs;
    std::unique_ptr<MergeState> RA;  // merge cursors
};

// What a sort leaves for whoever started it. The worker writes TotalRecs and all_done while the
// dialog thread reads them.
struct SortResult {
    int errcode = 0;
    std::string G_Msg;
    std::string G_Detail;  // why, when there is more to say than G_Msg: a second line
    std::atomic<uint64_t> TotalRecs{0};
    uint64_t OutCount = 0;
    uint64_t BatchesRead = 0;  // batches the input came in: 1 when it was sorted in memory
    uint64_t DirectBytes = 0;  // output bytes written around the page cache
    std::atomic<bool> all_done{false};
};

// What the sort runs on rather than what it computes.
struct SortInfra {
    // Everything the sort reads from the system goes through Probes (tests substitute figures).
    Probes* probes = nullptr;
    // Cancel and signals ask the worker to stop; it checks often and unwinds.
    std::stop_token stop;
    int stopFd = -1;  // readable once stop is requested (a StopChannel), for waits in poll()
    Progress progress;
    std::string SwapPath;  // the first swap file's directory, for diagnostics
    std::vector<std::string> DrList;
    std::string app_name;
};

struct ProgramState : SortSettings, SortJob, SortResult, SortInfra {
    ProgramState();
    ~ProgramState();
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    // Closes the sort's streams and releases its memory (names and counters stay).
    void ReleaseSort();
    // Removes the names of the files the sort made and did not commit (work file, temporary
    // output, spool), leaving their descriptors open: closing a large removed file can take
    // seconds, and whoever waits for the sort's end need not wait for that.
    void RemoveUncommittedFiles() noexcept;
    // Drops everything a previous sort left, so every Start begins clean.
    void ResetSort();
};

}  // namespace merva
