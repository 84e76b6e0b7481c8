// The program state of one mervapm process, under the names the rest of the program uses: the
// settings the command line and the dialog fill in, the result of the last sort, and what it
// runs on. A sort gets its own copy of the settings (SortConfig) when it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/runtime/control.h"
#include "engine/keys/keys.h"
#include "engine/base/paths.h"
#include "engine/runs/run_codec.h"

namespace merva {

class Probes;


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

// What the user asked for: written by the command line or the dialog before a sort starts, read
// by the sort.
struct SortSettings {
    std::string InputName;
    std::string OutName;
    std::string def_ext = ".SRT";
    uint32_t RecLen = 0;   // maximum record length, line end included; 0 = not yet known
    std::string workdisk;  // work directory; empty = none chosen (the output's directory is used)
    bool CommandLine = false;
    uint64_t MemOption = 0;  // -m budget in bytes; 0 = automatic
    bool Longest = false;    // --longest: the record length from the longest line
    bool LfOnly = false;     // --lf: output lines end in LF alone
    bool Quiet = false;      // --quiet: no progress line
    unsigned MemShare = 0;   // -m<n>%: the budget as a share of the memory available
    unsigned Threads = 0;    // --threads=N: at most N threads; 0 = every CPU
    bool OutputGiven = false;  // --output=FILE named the output: every file name is an input
    std::vector<std::string> MoreInputs;  // with --output, the inputs after InputName
    bool Unique = false;     // --unique: only the first of each group of equal records
    bool Check = false;      // --check: only tell whether the input is in order
    bool Merge = false;      // --merge: the inputs are in order already
    bool ShowKeys = false;   // --show-keys: show the keys' columns on the first lines
    RunCodecKind Compress = RunCodecKind::None;  // --compress[=CODEC]: the runs compressed
    QUE_KEYS Keys;
    std::vector<std::string> KeyArgs;  // the -k arguments as written, one per key GetArgs added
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
    // The counters a caller watches: its own unless a sort's caller lends it theirs.
    Progress ownProgress;
    Progress* progress = &ownProgress;
    std::string SwapPath;  // the first swap file's directory, for diagnostics
    std::vector<std::string> DrList;
    std::string app_name;
};

struct ProgramState : SortSettings, SortResult, SortInfra {
    ProgramState();
    ~ProgramState();
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    // Clears what a previous sort left (its counters), so every Start begins clean.
    void ResetSort();
};

}  // namespace merva
