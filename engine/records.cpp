#include "engine/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/errors.h"
#include "engine/text_stream.h"

namespace merva {

namespace {

constexpr uint64_t kItemHeader = sizeof(uint32_t);
constexpr uint64_t kEntry = sizeof(SortEntry);
// How often the reader looks for a stop request and publishes its position.
constexpr uint64_t kCheckEvery = 1u << 14;
constexpr char kCtrlZ = 26;
// GetRecLen's first read; a first line usually ends within it. A longer line is read on in
// larger blocks.
constexpr std::size_t kRecLenFirstBlock = 64 * 1024;
constexpr std::size_t kRecLenBlock = 1024 * 1024;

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
    // Non-blocking so that a FIFO given as input does not wait for a writer; it is refused anyway.
    int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    // Counts the first line as it reads into memory: CR LF is one line end, a lone CR is data,
    // and a Ctrl-Z that is the file's last byte is dropped.
    std::vector<char> buf(kRecLenFirstBlock);
    uint64_t count = 0;
    bool prevCR = false;
    char last = 0;
    bool atEnd = false;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) atEnd = true;
        if (n <= 0) break;  // end of file, or a read error: what was read is the first line
        std::size_t got = static_cast<std::size_t>(n);
        if (const void* nl = std::memchr(buf.data(), '\n', got)) {
            std::size_t k = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
            count += k;
            if (k > 0 ? buf[k - 1] == '\r' : prevCR) --count;
            break;
        }
        count += got;
        prevCR = buf[got - 1] == '\r';
        last = buf[got - 1];
        if (count >= kMaxRecLen) break;  // the result is capped anyway
        if (buf.size() < kRecLenBlock) buf.resize(kRecLenBlock);
    }
    ::close(fd);
    if (atEnd && count > 0 && last == kCtrlZ) --count;
    return count + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(count + 2);
}

}  // namespace merva
