#include "engine/input/records.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/system/cpus.h"
#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/base/parallel.h"
#include "engine/base/seams.h"
#include "engine/base/sizing.h"
#include "engine/input/stream_input.h"
#include "engine/io/text_stream.h"

namespace merva {

namespace {

constexpr char kCtrlZ = 26;
// GetRecLen's block: a first line usually ends within it.
constexpr std::size_t kRecLenBlock = 64 * 1024;
// Below this many bytes a batch is scanned by one thread.
constexpr uint64_t kParallelScanFrom = 4u << 20;
// A scan looks at the stop request after each stretch of this many bytes (a few milliseconds).
constexpr uint64_t kStopStretch = 4u << 20;

// One thread's share of a window: whole lines [begin, end).
struct Chunk {
    uint64_t begin = 0, end = 0;
    uint64_t first = 0;  // index of its first record in the batch
    uint64_t lines = 0;
    bool tooLong = false;
    uint64_t tooLongIndex = 0, tooLongLen = 0;  // the first record that is too long
    bool stopped = false;
    std::vector<uint64_t> stretchEnds;  // the line ends of each stretch of kStopStretch bytes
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

// Maps in the window's pages of [p, p + n) at once, far cheaper than a fault per page; done a
// stretch at a time rather than for the whole window up front, so a stop is seen between them
// even while the pages come from disk.
void Prefault(const char* p, uint64_t n) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(p) + n - from,
              MADV_POPULATE_READ);
}

// The chunk's lines, or c.stopped.
void CountLines(const char* p, Chunk& c, const std::stop_token& stop) {
    if (c.begin >= c.end) return;
    uint64_t n = 0;
    for (uint64_t at = c.begin; at < c.end; at += kStopStretch) {
        if (stop.stop_requested()) {
            c.stopped = true;
            return;
        }
        const uint64_t len = std::min(kStopStretch, c.end - at);
        Prefault(p + at, len);
        c.stretchEnds.push_back(CountNewlines(p + at, len));
        n += c.stretchEnds.back();
    }
    c.lines = p[c.end - 1] == '\n' ? n : n + 1;  // a last line without a line end
}

// Builds the entries of one chunk's lines, up to the batch's record count.
void ScanChunk(const char* base, Chunk& c, SortEntry* entries, uint64_t capacity,
               uint64_t maxContent, const KeyEncoder& enc, const std::stop_token& stop) {
    uint64_t idx = c.first;
    uint64_t pos = c.begin;
    uint64_t look = pos + kStopStretch;
    while (pos < c.end && idx < capacity) {
        if (pos >= look) {
            if (stop.stop_requested()) {
                c.stopped = true;
                return;
            }
            look = pos + kStopStretch;
        }
        const char* line = base + pos;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', c.end - pos));
        uint64_t raw = nl ? static_cast<uint64_t>(nl - line) : c.end - pos;
        uint64_t next = pos + raw + (nl ? 1 : 0);
        uint64_t len = (nl && raw > 0 && line[raw - 1] == '\r') ? raw - 1 : raw;
        if (len > maxContent) {
            c.tooLong = true;
            c.tooLongIndex = idx;
            c.tooLongLen = len;
            return;
        }
        uint64_t field = len;
        if (len >= kLongRecord) {
            c.longs.emplace_back(pos, len);
            field = kLongRecord;
        }
        entries[idx] = SortEntry{enc.Prefix(Rec{line, len}), MakeRef(pos, field)};
        ++idx;
        pos = next;
    }
}

// Where the most records from the window's start end whose bytes and entries fit `area`, and
// how many they are; at least one record. Only the stretch where they stop fitting is looked at
// line by line: the counting pass told how many line ends every stretch holds.
std::pair<uint64_t, uint64_t> CutBatch(const char* base, const std::vector<Chunk>& chunks,
                                       uint64_t dataEnd, uint64_t area) {
    // Offsets stay below 2^40 and counts below that, so the sum cannot wrap.
    const auto fits = [area](uint64_t end, uint64_t records) {
        return end + records * kEntryBytes <= area;
    };
    const bool openLast = base[dataEnd - 1] != '\n';  // the last line has no line end
    uint64_t records = 0;  // records that end before the stretch
    for (const Chunk& c : chunks) {
        uint64_t at = c.begin;
        for (const uint64_t stretchEnds : c.stretchEnds) {
            const uint64_t to = std::min(at + kStopStretch, c.end);
            const uint64_t ends = stretchEnds + (to == dataEnd && openLast ? 1 : 0);
            // A stretch where no record ends has no place to cut: a record longer than a
            // stretch goes on into the next one.
            if (ends == 0 || fits(to, records + ends)) {
                records += ends;
                at = to;
                continue;
            }
            const void* before = at > 0 ? ::memrchr(base, '\n', at) : nullptr;
            uint64_t last =
                before ? static_cast<uint64_t>(static_cast<const char*>(before) - base) + 1 : 0;
            for (uint64_t pos = at; pos < to;) {
                const void* nl = std::memchr(base + pos, '\n', to - pos);
                if (!nl && !(to == dataEnd && openLast)) break;
                const uint64_t e =
                    nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - base) + 1 : to;
                if (records > 0 && !fits(e, records + 1)) break;
                last = e;
                ++records;
                pos = e;
            }
            return {last, records};
        }
    }
    return {dataEnd, records};
}

// The content length of the line at `from`, as the batch reader counts it, reading on to its
// end (at most `end`). Only for telling the user how long a line is that was too long.
uint64_t LineLengthAt(int fd, uint64_t from, uint64_t end) {
    char buf[64u << 10];
    uint64_t len = 0;
    char last = 0;
    while (from < end) {
        const ssize_t n = ::pread(fd, buf, std::min<uint64_t>(sizeof buf, end - from),
                                  static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
            const auto k = static_cast<uint64_t>(static_cast<const char*>(nl) - buf);
            const bool cr = k > 0 ? buf[k - 1] == '\r' : last == '\r';
            return len + k - (cr ? 1 : 0);
        }
        len += static_cast<uint64_t>(n);
        from += static_cast<uint64_t>(n);
        last = buf[n - 1];
    }
    return len;
}

// Whether a record length may be measured from the file by that name before the sort: only a
// regular file is opened, since opening a FIFO can wait for a writer or take its data, and
// standard input is read once, by the sort.
bool MeasurableByName(const std::string& filename) {
    struct stat st {};
    return filename != kStdName && ::stat(filename.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string TooLongDetail(uint64_t record, uint64_t length, bool toItsEnd) {
    const uint64_t need = length + 1;
    std::string d = "record " + std::to_string(record) + " is " + (toItsEnd ? "" : "more than ") +
                    std::to_string(length) + " characters; ";
    if (need > kMaxRecLen) return d + "no -r can hold it";
    return d + "use -r" + std::to_string(need) + " or more (or --longest)";
}

std::string TooBigDetail(uint64_t length, bool atLeast, uint64_t room) {
    return "a line of " + std::string(atLeast ? "at least " : "") + std::to_string(length) +
           " characters needs twice that in memory, and the sort may have " +
           std::to_string(room) + " bytes";
}

uint64_t SortArea::LongLength(uint64_t off) const {
    auto it = std::lower_bound(longs.begin(), longs.end(), std::make_pair(off, uint64_t{0}));
    return it != longs.end() && it->first == off ? it->second : kLongRecord;
}

void InitSortArea(SortArea& A, uint64_t RecLen, uint64_t areaBytes) {
    // A record of RecLen characters takes up to RecLen + 1 bytes on disk (CR LF).
    A.leastWindow = RecLen + 1;
    A.areaBytes = areaBytes;
    A.windowBytes = std::min(std::max(areaBytes, A.leastWindow), kMostWindowBytes);
    A.count = 0;
    A.capacity = 0;
    A.table.Release();
}

uint64_t CountLineEnds(const char* p, uint64_t n) { return CountNewlines(p, n); }

uint64_t FillSortArray(SortArea& A, BatchInput& in, const KeyEncoder& enc, unsigned threads,
                       bool readAhead, SortControl& ctl) {
    A.count = 0;
    A.longs.clear();
    const int fd = in.fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail(kInputIo, FileDetail(in.name, errno));
    // The sort is of the input as it was when the sort began: what is appended meanwhile is not
    // read (the disk checks did not allow for it, and a file that keeps growing would never
    // end), and a file that has lost bytes we were to read is a read failure.
    if (static_cast<uint64_t>(st.st_size) < in.end)
        Fail(kInputIo, in.name + ": the file became shorter while it was being sorted");
    const uint64_t fileSize = in.end;
    const uint64_t start = in.next;
    ctl.progress.batchFrom.store(start, std::memory_order_relaxed);
    if (start >= fileSize) {
        A.window.Unmap();
        return 0;
    }
    // The table still holds the previous batch's entries (its pages committed): the window gets
    // the rest of the area, so the two never hold more than the area between them.
    const uint64_t room = std::clamp(SatSub(A.areaBytes, A.capacity * kEntryBytes),
                                     A.leastWindow, A.windowBytes);
    const uint64_t length = std::min(fileSize - start, room);
    const bool atEnd = start + length == fileSize;
    try {
        A.window.Show(fd, start, length, A.readWindow, &ctl.stop, A.readDirect);
    } catch (const IoError& e) {
        // No memory or address space for the window is the sort buffer's failure, not the file's.
        if (e.err == ENOMEM) Fail(kSortBuffer, FileDetail(in.name, e.err));
        Fail(kInputIo, FileDetail(in.name, e.err));
    }
    // While this batch is sorted and written, the kernel reads the next one ahead.
    if (!atEnd && readAhead)
        ::posix_fadvise(fd, static_cast<off_t>(start + length),
                        static_cast<off_t>(std::min(fileSize - start - length, room)),
                        POSIX_FADV_WILLNEED);
    const char* base = A.window.data();
    // The batch holds whole lines: a line that runs past the window waits for the next batch.
    uint64_t dataEnd = length;
    if (!atEnd) {
        const void* lastNl = ::memrchr(base, '\n', length);
        // No line end in a window that holds a longest record: this line is too long.
        if (!lastNl && !A.window.Intact()) Fail(kInputIo, FileDetail(in.name, EIO));
        if (!lastNl)
            Fail(kRecordTooLong,
                 TooLongDetail(in.recordsBefore + 1, LineLengthAt(fd, start, fileSize)));
        dataEnd = static_cast<uint64_t>(static_cast<const char*>(lastNl) - base) + 1;
    } else if (base[length - 1] == kCtrlZ) {
        --dataEnd;  // the end-of-file mark of the file's very last byte
    }
    if (dataEnd == 0) {
        in.next = start + length;
        return 0;
    }

    const uint64_t maxContent = in.recLen > 0 ? in.recLen - 1 : 0;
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

    auto stopped = [&] {
        return std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.stopped; });
    };
    RunParts(n, [&](unsigned i) { CountLines(base, chunks[i], ctl.stop); });
    if (stopped()) throw SortCancelled();
    uint64_t total = 0;
    for (auto& c : chunks) {
        c.first = total;
        total += c.lines;
    }
    // The batch: all of the window's records, or the most from its start whose bytes and
    // entries fit the area. What lies past them goes back now, before the entries take room.
    uint64_t end = dataEnd, count = total;
    if (dataEnd + total * kEntryBytes > A.areaBytes) {
        std::tie(end, count) = CutBatch(base, chunks, dataEnd, A.areaBytes);
        A.window.Shrink(end);
        for (auto& c : chunks) {
            c.begin = std::min(c.begin, end);
            c.end = std::min(c.end, end);
        }
    }
    // The table is made the batch's size: pages it keeps stay committed, pages it drops go back.
    if (!A.table.Resize(count * kEntryBytes)) Fail(kSortBuffer);
    A.capacity = count;
    SortEntry* entries = A.entries();
    try {
        RunParts(n, [&](unsigned i) {
            if (i + 1 == n && MERVA_SEAM("MERVA_FAIL_ALLOC", "scan")) throw std::bad_alloc();
            ScanChunk(base, chunks[i], entries, count, maxContent, enc, ctl.stop);
        });
    } catch (const std::bad_alloc&) {
        Fail(kSortBuffer);  // a part's list of long records
    }
    if (stopped()) throw SortCancelled();
    if (!A.window.Intact()) Fail(kInputIo, FileDetail(in.name, EIO));
    for (const auto& c : chunks)
        if (c.tooLong) Fail(kRecordTooLong, TooLongDetail(in.recordsBefore + c.tooLongIndex + 1, c.tooLongLen));
    for (auto& c : chunks) A.longs.insert(A.longs.end(), c.longs.begin(), c.longs.end());

    A.count = count;
    in.next = start + end;
    if (in.next < fileSize) ctl.progress.external.store(true, std::memory_order_relaxed);
    ctl.progress.bytesRead.store(in.next, std::memory_order_relaxed);
    if (ctl.stop.stop_requested()) throw SortCancelled();
    return A.count;
}

uint32_t RecLenOf(int fd) {
    TextReader in(fd, false, kRecLenBlock);
    std::optional<uint64_t> len;
    try {
        len = in.SkipLine(kMaxRecLen);
    } catch (const IoError& e) {
        errno = e.err;
        return 0;
    }
    if (!len) return 2;  // an empty file
    return *len + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(*len + 2);
}

uint32_t GetRecLen(const std::string& filename) {
    if (!MeasurableByName(filename)) return 0;
    struct stat st {};
    auto in = TextReader::Open(filename, kRecLenBlock);
    if (!in) return 0;
    if (::fstat(in->fd(), &st) != 0 || !S_ISREG(st.st_mode) || GeneratedContent(in->fd())) return 0;
    return RecLenOf(in->fd());
}

namespace {

// What one stretch of a file says about its line lengths. Raw lengths count a CR before the
// line end; the line that runs into the stretch and the one that runs out of it are kept apart
// for joining with the neighbours.
struct LineStretch {
    bool hasNl = false;
    uint64_t headRaw = 0;  // bytes before the first '\n'
    bool headCr = false;   // the byte before the first '\n' is a CR (when headRaw > 0)
    uint64_t inner = 0;    // the longest line that begins and ends inside, its content only
    uint64_t tailRaw = 0;  // bytes after the last '\n'
    char last = 0;         // the stretch's last byte
    bool failed = false;
};

void ScanStretch(int fd, uint64_t from, uint64_t to, char* buf, std::size_t block, LineStretch& r) {
    uint64_t line = 0;  // raw bytes of the open line so far
    char prev = 0;      // the byte before buf's first one
    while (from < to) {
        const ssize_t n = ::pread(fd, buf, std::min<uint64_t>(block, to - from), static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.failed = true;  // a read error, or a file that became shorter
            return;
        }
        const char* p = buf;
        const char* const end = buf + n;
        while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
            const uint64_t raw = line + static_cast<uint64_t>(nl - p);
            const bool cr = nl > p ? nl[-1] == '\r' : (raw > 0 && prev == '\r');
            if (!r.hasNl) {
                r.hasNl = true;
                r.headRaw = raw;
                r.headCr = cr;
            } else {
                r.inner = std::max(r.inner, cr ? raw - 1 : raw);
            }
            line = 0;
            p = nl + 1;
        }
        line += static_cast<uint64_t>(end - p);
        prev = end[-1];
        from += static_cast<uint64_t>(n);
    }
    r.last = prev;
    if (r.hasNl)
        r.tailRaw = line;
    else
        r.headRaw = line;
}

}  // namespace

uint32_t GetLongestRecLen(const std::string& filename) {
    if (!MeasurableByName(filename)) return 0;
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || GeneratedContent(fd)) return 0;
    return LongestRecLenOf(fd, static_cast<uint64_t>(st.st_size));
}

uint32_t LongestRecLenOf(int fd, uint64_t size) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Stretches of at least 16 MiB on parallel threads: the scan is bound by copying from the
    // page cache, which one thread does at a fraction of what the memory can give.
    constexpr uint64_t kLeastStretch = 16u << 20;
    constexpr std::size_t kBlock = 1u << 20;
    const auto parts = static_cast<unsigned>(
        std::clamp<uint64_t>(size / kLeastStretch, 1, std::max(1u, UsableCpus())));
    std::vector<LineStretch> stretch(parts);
    std::unique_ptr<char[]> bufs(new (std::nothrow) char[kBlock * parts]);
    if (!bufs) return 0;
    RunParts(parts, [&](unsigned i) {
        ScanStretch(fd, size * i / parts, size * (i + 1) / parts, bufs.get() + kBlock * i, kBlock,
                    stretch[i]);
    });
    uint64_t longest = 0;
    uint64_t open = 0;  // raw bytes of the line that runs on into the next stretch
    char openLast = 0;
    for (const auto& r : stretch) {
        if (r.failed) return 0;
        if (!r.hasNl) {
            open += r.headRaw;
            if (r.headRaw > 0) openLast = r.last;
            continue;
        }
        const uint64_t raw = open + r.headRaw;
        const bool cr = r.headRaw > 0 ? r.headCr : (open > 0 && openLast == '\r');
        longest = std::max({longest, cr ? raw - 1 : raw, r.inner});
        open = r.tailRaw;
        openLast = r.last;
    }
    // A last line without a line end; a Ctrl-Z as the file's last byte is no part of it.
    if (open > 0 && openLast == kCtrlZ) --open;
    longest = std::max(longest, open);
    return longest + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(longest + 2);
}

}  // namespace merva
