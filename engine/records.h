// The sort area and the batch reader. A batch keeps its records compactly: one arena of
// [length][bytes] items in input order and a table of 16-byte entries (key prefix, arena offset)
// that the sort permutes. The arena offset doubles as the input order, the last tie-breaker.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/keys.h"
#include "engine/region.h"
#include "engine/state.h"

namespace merva {

struct SortEntry {
    uint64_t prefix;
    uint64_t off;
};

struct SortArea {
    Region arena;
    uint64_t arenaUsed = 0;
    Region table;
    uint64_t count = 0;
    uint64_t maxBytes = 0;    // byte budget of a batch: arena plus table
    uint64_t minRecords = 0;  // a batch always takes this many records (S_ArraySize)

    SortEntry* entries() const { return reinterpret_cast<SortEntry*>(table.data()); }
    Rec RecordAt(uint64_t off) const {
        uint32_t n;
        std::memcpy(&n, arena.data() + off, sizeof n);
        return Rec{arena.data() + off + sizeof n, n};
    }
    Rec operator[](uint64_t i) const { return RecordAt(entries()[i].off); }
};

// Reserves the sort area for batches of at least minRecords records of up to RecLen characters,
// and more short ones as long as they fit maxBytes; false when the memory cannot be reserved.
bool InitSortArea(SortArea& A, uint64_t minRecords, uint64_t RecLen, uint64_t maxBytes);

// Reads the next batch from S.fin into S.SortArray (prefixes from enc) and returns its record
// count; leaves NextAdr after the last record read. Code 1 for a record longer than RecLen,
// code 10 on a read error.
uint64_t FillSortArray(ProgramState& S, const KeyEncoder& enc);

// The record-length field's limit: a larger -r is refused, a longer first line is capped here.
inline constexpr uint32_t kMaxRecLen = 2147483647;

// The record length a file's first line implies: its characters without the line end, plus 2
// (so later lines may be one character longer), at most kMaxRecLen. 2 for an empty file; 0
// when the file is not a regular file or cannot be opened.
uint32_t GetRecLen(const std::string& filename);

}  // namespace merva
