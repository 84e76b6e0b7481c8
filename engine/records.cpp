#include "engine/records.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/errors.h"
#include "engine/text_stream.h"

namespace merva {

namespace {

constexpr uint64_t kItemHeader = sizeof(uint32_t);
constexpr uint64_t kEntry = sizeof(SortEntry);
// How often the reader looks for a stop request and publishes its position.
constexpr uint64_t kCheckEvery = 1u << 14;

}  // namespace

bool InitSortArea(SortArea& A, uint64_t minRecords, uint64_t RecLen, uint64_t maxBytes) {
    A.minRecords = minRecords;
    A.maxBytes = maxBytes;
    A.count = 0;
    A.arenaUsed = 0;
    // Records of up to RecLen characters: the content is at most RecLen - 1 bytes. minRecords
    // such records always fit maxBytes, since each is charged RecLen + 6 against the budget.
    uint64_t arena = std::max(maxBytes, minRecords * (RecLen + kItemHeader)) + RecLen + 64;
    uint64_t entries = std::max(minRecords, maxBytes / (kItemHeader + kEntry)) + 1;
    return A.table.Reserve(entries * kEntry) && A.arena.Reserve(arena);
}

uint64_t FillSortArray(ProgramState& S, const KeyEncoder& enc) {
    SortArea& A = *S.SortArray;
    TextReader& in = *S.fin;
    A.count = 0;
    A.arenaUsed = 0;
    const uint64_t maxContent = S.RecLen > 0 ? S.RecLen - 1 : 0;
    // The worst case a next record can add; a batch stops early rather than read a record it
    // might have no room for.
    const uint64_t worst = maxContent + kItemHeader + kEntry;
    SortEntry* entries = A.entries();
    char* arena = A.arena.data();
    for (;;) {
        if (A.count >= A.minRecords && A.arenaUsed + (A.count * kEntry) + worst > A.maxBytes) break;
        if (A.count >= A.minRecords && A.minRecords == 0) break;
        std::string_view line;
        TextReader::Line got;
        try {
            got = in.ReadLine(line, maxContent);
        } catch (const IoError&) {
            Fail(S, kInputIo);
        }
        if (got == TextReader::Line::End) break;
        S.NextAdr = in.Tell();
        if (got == TextReader::Line::TooLong) Fail(S, kRecordTooLong);
        const uint64_t off = A.arenaUsed;
        const auto n = static_cast<uint32_t>(line.size());
        std::memcpy(arena + off, &n, sizeof n);
        std::memcpy(arena + off + kItemHeader, line.data(), n);
        A.arenaUsed = off + kItemHeader + n;
        entries[A.count] = SortEntry{enc.Prefix(Rec{line.data(), n}), off};
        if ((++A.count % kCheckEvery) == 0) {
            S.progress.bytesRead.store(S.NextAdr, std::memory_order_relaxed);
            if (S.stop.stop_requested()) throw SortCancelled();
        }
    }
    S.progress.bytesRead.store(S.NextAdr, std::memory_order_relaxed);
    return A.count;
}

uint32_t GetRecLen(const std::string& filename) {
    auto in = TextReader::Open(filename);
    if (!in) return 0;
    struct stat st {};
    if (::fstat(in->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    constexpr uint64_t kLongest = 2147483647u - 2;  // the record-length field's limit
    std::string_view line;
    try {
        switch (in->ReadLine(line, kLongest)) {
            case TextReader::Line::End: return 2;
            case TextReader::Line::TooLong: return static_cast<uint32_t>(kLongest + 2);
            case TextReader::Line::Ok: break;
        }
    } catch (const IoError&) {
        return 0;
    }
    return static_cast<uint32_t>(line.size() + 2);
}

}  // namespace merva
