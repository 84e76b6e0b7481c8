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
#include "engine/system/probes.h"
#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/base/parallel.h"
#include "engine/base/seams.h"
#include "engine/base/sizing.h"
#include "engine/io/record_format.h"
#include "engine/input/stream_input.h"
#include "engine/io/fd.h"
#include "engine/io/text_stream.h"

namespace merva {

namespace {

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

// Maps in the window's pages of [p, p + n) at once, far cheaper than a fault per page; done a
// stretch at a time rather than for the whole window up front, so a stop is seen between them
// even while the pages come from disk.
void Prefault(const char* p, uint64_t n) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(p) + n - from,
              MADV_POPULATE_READ);
}

// The chunk's lines, or c.stopped. A chunk that ends the data may end in a line without a line
// end, its last record (the end-of-file mark is already cut off).
void CountLines(const char* p, Chunk& c, const std::stop_token& stop) {
    if (c.begin >= c.end) return;
    LineScanner scan;
    uint64_t n = 0;
    for (uint64_t at = c.begin; at < c.end; at += kStopStretch) {
        if (stop.stop_requested()) {
            c.stopped = true;
            return;
        }
        const uint64_t len = std::min(kStopStretch, c.end - at);
        Prefault(p + at, len);
        c.stretchEnds.push_back(scan.Count(p + at, len));
        n += c.stretchEnds.back();
    }
    c.lines = scan.Open() > 0 ? n + 1 : n;
}

// Builds the entries of one chunk's lines, up to the batch's record count.
void ScanChunk(const char* base, Chunk& c, SortEntry* entries, uint64_t capacity,
               uint64_t maxContent, const KeyEncoder& enc, const std::stop_token& stop) {
    uint64_t idx = c.first;
    uint64_t look = c.begin + kStopStretch;
    // One record; false when the scan is to end.
    auto record = [&](const char* line, uint64_t len) {
        const auto pos = static_cast<uint64_t>(line - base);
        if (len > maxContent) {
            c.tooLong = true;
            c.tooLongIndex = idx;
            c.tooLongLen = len;
            return false;
        }
        uint64_t field = len;
        if (len >= kLongRecord) {
            c.longs.emplace_back(pos, len);
            field = kLongRecord;
        }
        entries[idx] = SortEntry{enc.Prefix(Rec{line, len}), MakeRef(pos, field)};
        ++idx;
        return true;
    };
    LineScanner scan;
    uint64_t pos = c.begin;
    while (pos < c.end && idx < capacity) {
        if (pos >= look) {
            if (stop.stop_requested()) {
                c.stopped = true;
                return;
            }
            look = pos + kStopStretch;
        }
        const uint64_t used = scan.Feed(base + pos, c.end - pos, [&](const char* line, uint64_t len) {
            return record(line, len) && idx < capacity && line < base + look;
        });
        if (c.tooLong) return;
        if (used == c.end - pos && scan.Open() > 0) {
            // The data's last line, without a line end (the end-of-file mark is cut off).
            record(base + c.end - scan.Open(), scan.Open());
            return;
        }
        pos += used;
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
            uint64_t last = WholeLinesEnd(base, at);
            for (uint64_t pos = at; pos < to;) {
                const uint64_t e = NextLineStart(base, pos, to);
                if (base[e - 1] != '\n' && !(to == dataEnd && openLast)) break;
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
    LineScanner scan;
    std::optional<uint64_t> len;
    for (uint64_t at = from; at < end && !len;) {
        const ssize_t n = ReadAt(fd, buf, std::min<uint64_t>(sizeof buf, end - at), at);
        if (n <= 0) break;
        scan.Feed(buf, static_cast<std::size_t>(n), [&](const char*, uint64_t content) {
            len = content;
            return false;
        });
        at += static_cast<uint64_t>(n);
    }
    return len ? *len : scan.Open();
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

std::string MergeTooBigDetail(uint64_t length, uint64_t need, uint64_t room) {
    return "lines of " + std::to_string(length) + " characters need " + std::to_string(need) +
           " bytes in memory to be merged, and the sort may have " + std::to_string(room) +
           " bytes";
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
        dataEnd = WholeLinesEnd(base, length);
        // No line end in a window that holds a longest record: this line is too long.
        if (dataEnd == 0 && !A.window.Intact()) Fail(kInputIo, FileDetail(in.name, EIO));
        if (dataEnd == 0)
            Fail(kRecordTooLong,
                 TooLongDetail(in.recordsBefore + 1, LineLengthAt(fd, start, fileSize)));
    } else if (EndsWithMark(base, length)) {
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
            b = b > 0 ? NextLineStart(base, b - 1, dataEnd) : dataEnd;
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

namespace {

// The record length of a longest line of `content` characters.
uint32_t RecLenFor(uint64_t content) {
    return content + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(content + 2);
}

}  // namespace

uint32_t RecLenOf(int fd) {
    char buf[kRecLenBlock];
    LineScanner scan;
    std::optional<uint64_t> first;
    for (uint64_t at = 0;;) {
        const ssize_t n = ReadAt(fd, buf, sizeof buf, at);
        if (n < 0) return 0;
        if (n == 0) break;
        scan.Feed(buf, static_cast<std::size_t>(n), [&](const char*, uint64_t content) {
            first = content;
            return false;
        });
        if (first) return RecLenFor(*first);
        // Past the limit even if a CR LF ends it: no need to read on.
        if (scan.Open() > uint64_t{kMaxRecLen} + 1) return kMaxRecLen;
        at += static_cast<uint64_t>(n);
    }
    first = scan.Finish();
    return first ? RecLenFor(*first) : 2;  // 2: an empty file
}

uint32_t GetRecLen(const std::string& filename) {
    if (!MeasurableByName(filename)) return 0;
    const Fd in = OpenInput(filename);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || GeneratedContent(in.get()))
        return 0;
    return RecLenOf(in.get());
}

namespace {

// One stretch of a file, scanned apart from the others: its longest line that begins and ends
// inside it, and its scanner, to be joined with the one of the stretch before.
struct LineStretch {
    LineScanner scan;
    uint64_t longest = 0;
    bool failed = false;
    int err = 0;  // why it failed
};

// Blocks of a stretch are shown mapped, scanned where they lie in the page cache: read, every
// byte was copied once more, a fifth of a one-core sort's time with --longest. With `drop` (too
// little memory to keep the input cached) each block is read into `buf` instead and goes back
// from the page cache once it is scanned.
void ScanStretch(int fd, uint64_t from, uint64_t to, char* buf, std::size_t block, bool drop,
                 LineStretch& r) {
    if (from > 0) r.scan = LineScanner::Midway();
    MappedWindow window;
    while (from < to) {
        const uint64_t want = std::min<uint64_t>(block, to - from);
        const char* p = buf;
        ssize_t n;
        if (drop) {
            n = ReadAt(fd, buf, want, from);
        } else {
            try {
                window.Show(fd, from, want);
            } catch (const IoError& e) {
                r.failed = true;
                r.err = e.err;
                return;
            }
            p = window.data();
            n = static_cast<ssize_t>(want);
        }
        if (n <= 0) {
            r.failed = true;  // a read error, or a file that became shorter
            r.err = n < 0 ? errno : EIO;
            return;
        }
        r.scan.Feed(p, static_cast<std::size_t>(n), [&](const char*, uint64_t content) {
            r.longest = std::max(r.longest, content);
            return true;
        });
        if (drop) {
            ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(n),
                            POSIX_FADV_DONTNEED);
        } else if (!window.Intact()) {
            r.failed = true;  // a page that could not be read, or a file that became shorter
            r.err = EIO;
            return;
        }
        from += static_cast<uint64_t>(n);
    }
}

// Below this much memory left (a small memory cgroup) the scan reads on one thread in small
// blocks without the kernel's read-ahead: the read-ahead of each stretch (up to the device's,
// megabytes) and a block for every thread were more than the group had, and the scan was
// ended by the out-of-memory killer before the sort began.
constexpr uint64_t kTightMemory = 64u << 20;
constexpr std::size_t kTightBlock = 256u << 10;
// Mapped a few MiB at a time: the address space a scan holds stays small on any number of threads.
constexpr std::size_t kMappedBlock = 4u << 20;
// A file this small needs no look at the memory: its pages are few whatever the read-ahead.
constexpr uint64_t kLookAtMemoryFrom = 8u << 20;

}  // namespace

uint32_t GetLongestRecLen(const std::string& filename) {
    if (!MeasurableByName(filename)) return 0;
    const Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || GeneratedContent(fd.get()))
        return 0;
    return LongestRecLenOf(fd.get(), static_cast<uint64_t>(st.st_size));
}

uint32_t LongestRecLenOf(int fd, uint64_t size) {
    Probes& P = SystemProbes();
    const bool tight =
        size >= kLookAtMemoryFrom && std::min(P.MemAvailable(), P.CgroupRoom()) < kTightMemory;
    ::posix_fadvise(fd, 0, 0, tight ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
    // Stretches of at least 16 MiB on parallel threads: one thread maps the page cache's pages
    // and finds their line ends at a fraction of what the memory can give.
    constexpr uint64_t kLeastStretch = 16u << 20;
    const std::size_t block = tight ? kTightBlock : kMappedBlock;
    // The CPUs are asked only when there is more than one stretch to give them.
    const uint64_t stretches = tight ? 1 : size / kLeastStretch;
    const auto parts = stretches < 2 ? 1u
                                     : static_cast<unsigned>(std::min<uint64_t>(
                                           stretches, std::max(1u, UsableCpus())));
    std::vector<LineStretch> stretch(parts);
    std::unique_ptr<char[]> bufs;
    if (tight) {
        bufs.reset(new (std::nothrow) char[block * parts]);
        if (!bufs) {
            errno = ENOMEM;
            return 0;
        }
    }
    RunParts(parts, [&](unsigned i) {
        char* buf = tight ? bufs.get() + block * i : nullptr;
        ScanStretch(fd, size * i / parts, size * (i + 1) / parts, buf, block, tight, stretch[i]);
    });
    // The sort reads the same descriptor next, with the kernel's read-ahead as usual.
    if (tight) ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
    uint64_t longest = 0;
    for (unsigned i = 0; i < parts; ++i) {
        if (stretch[i].failed) {
            errno = stretch[i].err;
            return 0;
        }
        longest = std::max(longest, stretch[i].longest);
        if (i > 0)
            if (const auto across = stretch[i].scan.Join(stretch[i - 1].scan))
                longest = std::max(longest, *across);
    }
    if (const auto last = stretch[parts - 1].scan.Finish()) longest = std::max(longest, *last);
    return RecLenFor(longest);
}

}  // namespace merva
