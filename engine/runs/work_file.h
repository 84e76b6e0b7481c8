// The work file: sorted runs one after another, each record as [length u32][key prefix u64]
// [bytes]. Nothing but this program reads it, so it keeps the prefixes and skips text
// conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/direct_output.h"
#include "engine/keys/keys.h"
#include "engine/io/text_stream.h"
#include "engine/runs/run_codec.h"

namespace merva {

struct SortArea;

// One run in the work file, or the last batch, sorted and kept in memory for the merge: its
// offsets then count its records' bytes from 0 as if it had been written.
struct RUN_ENT {
    uint64_t Begin = 0;  // byte offset of the run's first record
    uint64_t Count = 0;  // records in the run
    uint64_t Raw = 0;    // its records' bytes, headers included, before any compression
    const SortArea* held = nullptr;  // the batch it still is, when it was not written
};
using RunStruct = RUN_ENT;

inline constexpr uint64_t kRunHeader = sizeof(uint32_t) + sizeof(uint64_t);

class OwnedFile;

// The work file of one sort, from the directory it will go to until it is removed.
class WorkFile {
public:
    WorkFile();
    ~WorkFile();  // removes the file if it still exists
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // Holds the directory from the start of the sort (nothing is created yet), so the work file
    // is made and removed in it even if it is renamed meanwhile.
    void Prepare(const std::string& dir);
    // Creates <dir>/MERVA___.XXXXXX exclusively (mode 0600). Returns its descriptor, the
    // caller's to close, or -1 (errno set).
    int Create(const std::string& dir);
    // Opens the file that `fd` (a descriptor of it) is open on again, with a file position of
    // its own: through the descriptor, so a name that another program removed meanwhile
    // changes nothing. None (errno set) when it cannot be.
    static Fd Reopen(int fd, int flags);
    // Its path while it exists, for messages.
    const std::string& Name() const { return name_; }
    // Removes its name (the data stays while descriptors are open).
    void Remove() noexcept;

private:
    std::string name_;  // before file_, which empties it as it goes
    std::unique_ptr<OwnedFile> file_;
};

inline void EncodeRunHeader(char* head, uint64_t prefix, uint64_t len) {
    const auto n = static_cast<uint32_t>(len);
    __builtin_memcpy(head, &n, sizeof n);
    __builtin_memcpy(head + sizeof n, &prefix, sizeof prefix);
}

inline void WriteRunRecord(TextWriter& w, uint64_t prefix, Rec r) {
    char head[kRunHeader];
    EncodeRunHeader(head, prefix, r.n);
    w.Write(head, sizeof head);
    w.Write(r.p, r.n);
}

// Writes one run's records, as they are or in compressed frames (see run_codec.h).
class RunWriter {
public:
    // Throws std::bad_alloc for a frame's buffers.
    RunWriter(TextWriter& w, const RunCodec* codec);
    // Whether a reader can begin at the record of n bytes about to be put: always for records as
    // they are; in frames, when it begins one (a full frame is written first).
    bool StartsAt(uint32_t n);
    void Put(uint64_t prefix, Rec r);
    // Writes the last frame; the writer's own buffer is the caller's to flush.
    void Finish();
    // The run's raw bytes so far (as RUN_ENT::Raw).
    uint64_t Raw() const { return raw_; }

private:
    void PutFrame();
    TextWriter& w_;
    const RunCodec* codec_;
    std::vector<char> frame_, packed_;
    std::size_t used_ = 0;
    uint64_t raw_ = 0;
};

// Reads one run back in large blocks. The buffer grows to hold a record longer than itself.
class RunReader {
public:
    // A run of `count` records of at most maxRecord bytes in [begin, end) of fd, read through a
    // buffer of `bufBytes`. With an encoder, a record's tie words are computed when first asked.
    // A reader that consumes the run (`release`, with fd open for writing) gives the file's
    // space back behind itself as it reads: the bytes are never read again. With `direct` (fd's
    // file opened for direct I/O) the run is read around the page cache, in whole blocks.
    RunReader(int fd, uint64_t begin, uint64_t end, uint64_t count, std::size_t bufBytes,
              uint64_t maxRecord, const KeyEncoder* enc = nullptr, bool release = false,
              const DirectFile* direct = nullptr, const RunCodec* codec = nullptr);
    // Records [first, first + count) of a sorted batch in memory, in table order.
    RunReader(const SortArea& batch, uint64_t first, uint64_t count, const KeyEncoder* enc);
    // Moves to the next record; false when the run is exhausted. Throws IoError.
    bool Next();
    // Where the current record can be read from again: the offset of its frame (of itself, for
    // records as they are), its place in that frame and where the frame ends.
    uint64_t FrameBegin() const { return frameAt_; }
    uint64_t InFrame() const { return inFrame_; }
    uint64_t FrameEnd() const { return frameEnd_; }
    uint64_t prefix() const { return prefix_; }
    Rec rec() const { return rec_; }
    // Words 1.. of the record's normalised key (see KeyEncoder::TieWords). A merge asks for
    // them only when two prefixes are equal, so most records never have them made.
    const uint64_t* words() const {
        if (!wordsMade_) MakeWords();
        return words_;
    }

private:
    void MakeWords() const;
    void Refill();
    void NextFrame();
    void Release();
    std::size_t KeptAt(std::size_t keep) const;
    bool Fits(uint64_t bytes) const;  // can a record of `bytes` be read into the buffer?
    void Grow(std::size_t bytes);     // makes it so
    int plainFd_;
    int fd_;  // what reads go through
    const DirectFile* direct_;
    std::size_t align_;   // of reads: a direct block, or 1
    uint64_t filePos_;    // where the next read starts (aligned when reading directly)
    uint64_t fileEnd_;
    std::size_t skip_;    // bytes before the run that the first read brings
    uint64_t left_;
    uint64_t maxRecord_;
    AlignedBytes buf_;
    std::size_t beg_ = 0, end_ = 0;
    uint64_t prefix_ = 0;
    Rec rec_;
    const KeyEncoder* enc_;
    std::size_t nwords_;
    mutable uint64_t words_[KeyEncoder::kMaxTieWords] = {};
    mutable bool wordsMade_ = false;
    bool release_;
    uint64_t released_;  // the file is given back from begin up to here (page aligned)
    const RunCodec* codec_;
    AlignedBytes raw_;  // a frame's records, decompressed
    std::size_t rawBeg_ = 0, rawEnd_ = 0;
    uint64_t consumed_;  // file offset of what the buffer holds next
    uint64_t frameAt_ = 0, frameEnd_ = 0, inFrame_ = 0;
    const SortArea* held_ = nullptr;  // the batch read instead of the file
    uint64_t heldAt_ = 0;             // its next entry
};

// A reader of `run` from its record `index` at byte `begin` up to byte `end` (`count` records):
// from the work file, or from the batch it still is in memory.
std::unique_ptr<RunReader> OpenRun(const RUN_ENT& run, int fd, uint64_t index, uint64_t begin,
                                   uint64_t end, uint64_t count, std::size_t bufBytes,
                                   uint64_t maxRecord, const KeyEncoder* enc = nullptr,
                                   bool release = false, const DirectFile* direct = nullptr,
                                   const RunCodec* codec = nullptr);

// The bytes a sorted batch would take as a run.
uint64_t RunBytes(const SortArea& A);

// A reader's leading key word in a merge; one that has ended is after all.
inline uint64_t RunKey(const RunReader& x, bool done) { return done ? UINT64_MAX : x.prefix(); }

// The merge order of two runs' current records (read with enc): key prefix, the tie words, then
// the full comparison past them, then the earlier run; an exhausted run comes after everything.
inline bool RunBefore(const KeyEncoder& enc, const RunReader& x, bool xDone, uint32_t a,
                      const RunReader& y, bool yDone, uint32_t b) {
    if (xDone || yDone) return !xDone && (yDone || a < b);
    if (x.prefix() != y.prefix()) return x.prefix() < y.prefix();
    if (enc.PrefixIsWhole()) return a < b;
    const std::size_t n = enc.TieWords();
    const uint64_t *xw = x.words(), *yw = y.words();
    for (std::size_t i = 0; i < n; ++i)
        if (xw[i] != yw[i]) return xw[i] < yw[i];
    if (int c = enc.CompareFrom(x.rec(), y.rec(), 8 * (n + 1))) return c < 0;
    return a < b;
}

}  // namespace merva
