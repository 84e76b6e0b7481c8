#include "engine/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "engine/errors.h"
#include "engine/parallel.h"
#include "engine/seams.h"
#include "engine/text_stream.h"

namespace merva {

namespace {

constexpr char kCtrlZ = 26;
// GetRecLen's block: a first line usually ends within it.
constexpr std::size_t kRecLenBlock = 64 * 1024;
// Below this many bytes a batch is scanned by one thread.
constexpr uint64_t kParallelScanFrom = 4u << 20;

// One thread's share of a window: whole lines [begin, end).
struct Chunk {
    uint64_t begin = 0, end = 0;
    uint64_t first = 0;  // index of its first record in the batch
    uint64_t lines = 0;
    bool tooLong = false;
    uint64_t cutEnd = 0;  // where the record at index capacity - 1 ends, if it is here
    std::vector<std::pair<uint64_t, uint64_t>> longs;
};

// The '\n' bytes of [p, p + n). Byte-wide counters, emptied before they can wrap, stay in vector
// registers: several times faster than std::count, which widens every byte to 64 bits.
uint64_t CountNewlines(const char* p, uint64_t n) {
    constexpr std::size_t kLanes = 64;
    constexpr uint64_t kRounds = 255;
    uint64_t total = 0;
    while (n >= kLanes) {
        uint8_t acc[kLanes] = {};
        const uint64_t rounds = std::min(n / kLanes, kRounds);
        for (uint64_t r = 0; r < rounds; ++r, p += kLanes)
            for (std::size_t j = 0; j < kLanes; ++j) acc[j] += p[j] == '\n';
        for (uint8_t a : acc) total += a;
        n -= rounds * kLanes;
    }
    for (; n > 0; --n, ++p) total += *p == '\n';
    return total;
}

uint64_t CountLines(const char* p, uint64_t begin, uint64_t end) {
    if (begin >= end) return 0;
    uint64_t n = CountNewlines(p + begin, end - begin);
    return p[end - 1] == '\n' ? n : n + 1;  // a last line without a line end
}

// Builds the entries of one chunk's lines, up to the table's capacity.
void ScanChunk(const char* base, Chunk& c, SortEntry* entries, uint64_t capacity,
               uint64_t maxContent, const KeyEncoder& enc) {
    uint64_t idx = c.first;
    uint64_t pos = c.begin;
    while (pos < c.end && idx < capacity) {
        const char* line = base + pos;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', c.end - pos));
        uint64_t raw = nl ? static_cast<uint64_t>(nl - line) : c.end - pos;
        uint64_t next = pos + raw + (nl ? 1 : 0);
        uint64_t len = (nl && raw > 0 && line[raw - 1] == '\r') ? raw - 1 : raw;
        if (len > maxContent) {
            c.tooLong = true;
            return;
        }
        uint64_t field = len;
        if (len >= kLongRecord) {
            c.longs.emplace_back(pos, len);
            field = kLongRecord;
        }
        entries[idx] = SortEntry{enc.Prefix(Rec{line, len}), (pos << kLenBits) | field};
        if (idx + 1 == capacity) c.cutEnd = next;
        ++idx;
        pos = next;
    }
}

}  // namespace

uint64_t SortArea::LongLength(uint64_t off) const {
    auto it = std::lower_bound(longs.begin(), longs.end(), std::make_pair(off, uint64_t{0}));
    return it != longs.end() && it->first == off ? it->second : kLongRecord;
}

bool InitSortArea(SortArea& A, uint64_t RecLen, uint64_t maxBytes, uint64_t lineBytes) {
    const uint64_t L = std::max<uint64_t>(lineBytes, 1);
    // A record of RecLen characters takes up to RecLen + 1 bytes on disk (CR LF).
    const uint64_t least = RecLen + 1;
    uint64_t window = static_cast<uint64_t>(static_cast<long double>(maxBytes) * L / (L + kEntryBytes));
    window = std::max(window, least);
    uint64_t capacity = maxBytes > window ? (maxBytes - window) / kEntryBytes : 0;
    capacity = std::max<uint64_t>(capacity, 1);
    A.windowBytes = window;
    A.capacity = capacity;
    A.count = 0;
    return A.table.Reserve(capacity * kEntryBytes);
}

uint64_t SampleLineBytes(int fd) {
    constexpr uint64_t kSample = 256u << 10;
    // The sample passes through a small buffer: a fresh one of the sample's size would cost a
    // small input more in page faults than the reading does.
    char buf[16u << 10];
    uint64_t got = 0, lines = 0;
    while (got < kSample) {
        const ssize_t n = ::pread(fd, buf, std::min<uint64_t>(sizeof buf, kSample - got),
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines += CountNewlines(buf, static_cast<uint64_t>(n));
        got += static_cast<uint64_t>(n);
    }
    if (got == 0) return 1;
    return std::max<uint64_t>(1, got / std::max<uint64_t>(lines, 1));
}

uint64_t FillSortArray(ProgramState& S, const KeyEncoder& enc, unsigned threads) {
    SortArea& A = *S.SortArray;
    A.count = 0;
    A.longs.clear();
    const int fd = S.fin->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail(S, kInputIo);
    // The sort is of the input as it was when the sort began: what is appended meanwhile is not
    // read (the disk checks did not allow for it, and a file that keeps growing would never
    // end), and a file that has lost bytes we were to read is a read failure.
    if (static_cast<uint64_t>(st.st_size) < S.EndAdr) Fail(S, kInputIo);
    const uint64_t fileSize = S.EndAdr;
    const uint64_t start = S.NextAdr;
    if (start >= fileSize || A.capacity == 0) {
        A.window.Unmap();
        return 0;
    }
    const uint64_t length = std::min(fileSize - start, A.windowBytes);
    const bool atEnd = start + length == fileSize;
    try {
        A.window.Show(fd, start, length);
    } catch (const IoError&) {
        Fail(S, kInputIo);
    }
    // While this batch is sorted and written, the kernel reads the next one ahead.
    if (!atEnd)
        ::posix_fadvise(fd, static_cast<off_t>(start + length),
                        static_cast<off_t>(std::min(fileSize - start - length, A.windowBytes)),
                        POSIX_FADV_WILLNEED);
    const char* base = A.window.data();
    // The batch holds whole lines: a line that runs past the window waits for the next batch.
    uint64_t dataEnd = length;
    if (!atEnd) {
        const void* lastNl = ::memrchr(base, '\n', length);
        // No line end in a window that holds a longest record: this line is too long.
        if (!lastNl) Fail(S, A.window.Intact() ? kRecordTooLong : kInputIo);
        dataEnd = static_cast<uint64_t>(static_cast<const char*>(lastNl) - base) + 1;
    } else if (base[length - 1] == kCtrlZ) {
        --dataEnd;  // the end-of-file mark of the file's very last byte
    }
    if (dataEnd == 0) {
        S.NextAdr = start + length;
        return 0;
    }

    const uint64_t maxContent = S.RecLen > 0 ? S.RecLen - 1 : 0;
    unsigned n = dataEnd >= kParallelScanFrom ? std::max(1u, threads) : 1;
    std::vector<Chunk> chunks(n);
    for (unsigned i = 0; i < n; ++i) {
        uint64_t b = dataEnd * i / n;
        if (i > 0) {
            const void* nl = b > 0 ? std::memchr(base + b - 1, '\n', dataEnd - (b - 1)) : nullptr;
            b = nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - base) + 1 : dataEnd;
            b = std::max(b, chunks[i - 1].begin);
        }
        chunks[i].begin = b;
    }
    for (unsigned i = 0; i < n; ++i) chunks[i].end = i + 1 < n ? chunks[i + 1].begin : dataEnd;

    RunParts(n, [&](unsigned i) { chunks[i].lines = CountLines(base, chunks[i].begin, chunks[i].end); });
    uint64_t total = 0;
    for (auto& c : chunks) {
        c.first = total;
        total += c.lines;
    }
    SortEntry* entries = A.entries();
    try {
        RunParts(n, [&](unsigned i) {
            if (i + 1 == n && MERVA_SEAM("MERVA_FAIL_ALLOC", "scan")) throw std::bad_alloc();
            ScanChunk(base, chunks[i], entries, A.capacity, maxContent, enc);
        });
    } catch (const std::bad_alloc&) {
        Fail(S, kSortBuffer);  // a part's list of long records
    }
    if (!A.window.Intact()) Fail(S, kInputIo);
    for (const auto& c : chunks)
        if (c.tooLong) Fail(S, kRecordTooLong);
    for (auto& c : chunks) A.longs.insert(A.longs.end(), c.longs.begin(), c.longs.end());

    uint64_t end = dataEnd;
    if (total > A.capacity) {
        // The table is full before the window is: the batch ends at its last entry.
        total = A.capacity;
        for (const auto& c : chunks)
            if (c.cutEnd != 0) end = c.cutEnd;
    } else if (atEnd && dataEnd < length) {
        end = length - 1;  // stop before the final Ctrl-Z, which is no record
    }
    A.count = total;
    S.NextAdr = start + end;
    S.progress.bytesRead.store(S.NextAdr, std::memory_order_relaxed);
    if (S.stop.stop_requested()) throw SortCancelled();
    return A.count;
}

uint32_t GetRecLen(const std::string& filename) {
    auto in = TextReader::Open(filename, kRecLenBlock);
    if (!in) return 0;
    struct stat st {};
    if (::fstat(in->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::optional<uint64_t> len;
    try {
        len = in->SkipLine(kMaxRecLen);
    } catch (const IoError&) {
        return 0;
    }
    if (!len) return 2;  // an empty file
    return *len + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(*len + 2);
}

}  // namespace merva
