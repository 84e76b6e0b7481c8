// The sort area and the batch reader. A batch is a window of the input shown in memory (mapped
// where possible) and a table of 16-byte entries, one per record: the record's key prefix and a
// reference (offset in the window, length) that the sort permutes. The offset doubles as the
// input order, the last tie-breaker. Nothing is copied or allocated per record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/io/mapped_file.h"
#include "engine/io/region.h"
#include "engine/runtime/control.h"

namespace merva {

struct SortEntry {
    uint64_t prefix;
    uint64_t ref;  // offset << 24 | length; a length of kLongRecord is looked up in SortArea::longs
};

inline constexpr uint64_t kLenBits = 24;
inline constexpr uint64_t kLongRecord = (uint64_t{1} << kLenBits) - 1;
inline constexpr uint64_t kEntryBytes = sizeof(SortEntry);
// A reference holds a window offset below this, so no window is longer: a larger budget reads
// such an input in more batches.
inline constexpr uint64_t kMostWindowBytes = uint64_t{1} << (64 - kLenBits);

inline constexpr uint64_t MakeRef(uint64_t offset, uint64_t lengthField) {
    return offset << kLenBits | lengthField;
}
inline constexpr uint64_t RefOffset(uint64_t ref) { return ref >> kLenBits; }

struct SortArea {
    MappedWindow window;
    Region table;
    uint64_t count = 0;
    uint64_t capacity = 0;     // entries the table holds room for now
    uint64_t areaBytes = 0;    // what a batch's window and its entries may take together
    uint64_t windowBytes = 0;  // input bytes a batch may show at most
    uint64_t leastWindow = 0;  // a window always has room for one record of RecLen
    bool readWindow = false;   // the window is read into memory of its own rather than mapped
    const DirectFile* readDirect = nullptr;  // and then around the page cache, through this
    // Records too long for the length field: (offset, length), in offset order.
    std::vector<std::pair<uint64_t, uint64_t>> longs;

    SortEntry* entries() const { return reinterpret_cast<SortEntry*>(table.data()); }
    uint64_t LongLength(uint64_t off) const;
    Rec RecordAt(uint64_t ref) const {
        const uint64_t off = RefOffset(ref);
        uint64_t len = ref & kLongRecord;
        if (len == kLongRecord) len = LongLength(off);
        return Rec{window.data() + off, len};
    }
    Rec operator[](uint64_t i) const { return RecordAt(entries()[i].ref); }
};

// Gives the area `areaBytes` for a batch's window and entry table together, for records of up to
// RecLen characters. Nothing is reserved yet: each batch takes what its records need, so a batch
// ends when its bytes and its entries fill the area, whatever its lines look like.
void InitSortArea(SortArea& A, uint64_t RecLen, uint64_t areaBytes);


// The input as the batch reader sees it.
struct BatchInput {
    int fd = -1;           // the open input (the sort's descriptor; it is not closed here)
    std::string name;      // for the reason a failure gives
    uint64_t end = 0;      // its size when the sort began: what is appended later is not read
    uint64_t next = 0;     // where the next batch starts
    uint32_t recLen = 0;   // the record length, line end included
    uint64_t recordsBefore = 0;  // records of the batches before, for a record's number
};

// Reads the next batch of `in` into A, with key prefixes from enc, using up to `threads`
// threads; returns its record count and moves in.next after the last record read. The window
// shows as much of the input as the area leaves beside the previous batch's entries; the batch
// is the most whole records of it whose bytes and entries fit the area (at least one), and the
// table is made their size. Code 1 for a record longer than recLen, code 10 when the input
// cannot be read or has become shorter than in.end, 39 when the table cannot have the room.
// With readAhead the kernel is asked to read the next batch ahead meanwhile.
uint64_t FillSortArray(SortArea& A, BatchInput& in, const KeyEncoder& enc, unsigned threads,
                       bool readAhead, SortControl& ctl);

// The record-length field's limit: a larger -r is refused, a longer first line is capped here.
inline constexpr uint32_t kMaxRecLen = 2147483647;

// The record length a file's first line implies: its characters without the line end, plus 2
// (so later lines may be one character longer), at most kMaxRecLen. 2 for an empty file; 0
// when the file is not a regular file (nor opened then), is generated as it is read (/proc),
// is "-" (standard input) or cannot be opened.
uint32_t GetRecLen(const std::string& filename);

// Like GetRecLen, but from the file's longest line: one pass over the whole file.
uint32_t GetLongestRecLen(const std::string& filename);

// The same of a regular file the sort has open (read with positioned reads, so its position is
// left as it was): 0 (errno set) when it cannot be read.
uint32_t RecLenOf(int fd);
uint32_t LongestRecLenOf(int fd, uint64_t size);

// What to tell the user about record number `record` (from 1) of `length` characters that is
// longer than the record length allows; without `toItsEnd` the line was measured only this far.
std::string TooLongDetail(uint64_t record, uint64_t length, bool toItsEnd = true);
// What to tell the user about a line of `length` characters (or more, with atLeast) that does
// not fit in the `room` bytes of memory the sort may have.
std::string TooBigDetail(uint64_t length, bool atLeast, uint64_t room);
// The same for lines that fit alone but not as many as a merge holds at once (`need` bytes).
std::string MergeTooBigDetail(uint64_t length, uint64_t need, uint64_t room);

}  // namespace merva
