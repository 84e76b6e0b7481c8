#include "engine/runs/sorted_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "engine/io/direct_output.h"
#include "engine/base/errors.h"
#include "engine/output/output_file.h"
#include "engine/base/parallel.h"
#include "engine/base/seams.h"
#include "engine/base/sizing.h"
#include "engine/io/text_stream.h"
#include "engine/io/write_behind.h"
#include "engine/runs/parallel_merge.h"
#include "engine/runs/run_codec.h"
#include "engine/runs/work_file.h"

namespace merva {

namespace {

// The sorted order visits the window at random; fetching ahead hides most of the misses.
constexpr uint64_t kAhead = 16;
// A few formatting threads keep one writer busy; more only cost memory.
constexpr unsigned kMaxFormatters = 3;
// Writing directly, each thread formats a chunk and waits for the disk to take it; this many
// keep the disk busy, more were no faster.
constexpr unsigned kMaxDirectWriters = 8;
// Through the page cache the file takes one write at a time: more threads than the formatters
// and the writer they replace only wait their turn.
constexpr unsigned kMaxPlacers = kMaxFormatters + 1;
// The least a compressing writer's chunks get, whatever its buffers leave them.
constexpr std::size_t kMinChunkBytes = 4096;
// Below this many input bytes a batch is written without helper threads.
constexpr uint64_t kThreadsFrom = 4u << 20;
// Below this many bytes the output is left to the fsync that follows at once: starting its
// writeback chunk by chunk would only add calls. Runs are never pushed: the merge reads them back
// soon, from the page cache when they fit there, and waiting for the disk to take them first made
// a sort through the page cache wait for the disk twice.
constexpr uint64_t kWritebackFrom = 4u << 20;

// The bytes records [lo, hi) of A's table order take as lines (`extra` = the line end's length)
// or as run records (`extra` = kRunHeader).
std::size_t ChunkBytes(const SortArea& A, uint64_t lo, uint64_t hi, uint64_t extra) {
    const SortEntry* e = A.entries();
    std::size_t need = 0;
    for (uint64_t i = lo; i < hi; ++i) need += A.RecordAt(e[i].ref).n + extra;
    return need;
}

// Where each of the batch's chunks of chunkRecords records starts, from `at` on, and (last) where
// the batch ends: the chunks measured once, before anything is formatted.
std::vector<uint64_t> ChunkStarts(const SortArea& A, uint64_t chunkRecords, uint64_t chunks,
                                  uint64_t extra, uint64_t at) {
    std::vector<uint64_t> starts(chunks + 1, at);
    for (uint64_t c = 0; c < chunks; ++c)
        starts[c + 1] = starts[c] + ChunkBytes(A, c * chunkRecords,
                                               std::min(A.count, (c + 1) * chunkRecords), extra);
    return starts;
}

// Puts records [lo, hi) of A's table order at d, as lines or as run records.
void FormatChunk(const SortArea& A, uint64_t lo, uint64_t hi, BatchForm form, bool lfOnly,
                 char* d) {
    const SortEntry* e = A.entries();
    const char* base = A.window.data();
    const char eol0 = lfOnly ? '\n' : '\r';
    const uint64_t eol = lfOnly ? 1 : 2;
    for (uint64_t i = lo; i < hi; ++i) {
        if (i + kAhead < hi) __builtin_prefetch(base + (e[i + kAhead].ref >> kLenBits));
        const Rec r = A.RecordAt(e[i].ref);
        if (form == BatchForm::RunRecords) {
            EncodeRunHeader(d, e[i].prefix, r.n);
            d += kRunHeader;
        }
        std::memcpy(d, r.p, r.n);
        d += r.n;
        if (form == BatchForm::Lines) {
            d[0] = eol0;
            if (eol == 2) d[1] = '\n';
            d += eol;
        }
    }
}

// Puts records [lo, hi) of A's table order at dst (room for codec.Bound of their bytes) as frames
// of run records, formatted through `raw`; returns the bytes and notes each frame's start, from
// dst and from rawAt (the raw bytes before lo).
std::size_t CompressChunk(const SortArea& A, uint64_t lo, uint64_t hi, const RunCodec& codec,
                          std::vector<char>& raw, std::vector<char>& dst, uint64_t rawAt,
                          std::vector<FrameStart>& frames) {
    const SortEntry* e = A.entries();
    std::size_t used = 0;
    frames.clear();
    for (uint64_t i = lo; i < hi;) {
        // As many records as the frame holds, at least one.
        std::size_t bytes = 0;
        uint64_t j = i;
        for (; j < hi; ++j) {
            const std::size_t n = A.RecordAt(e[j].ref).n + kRunHeader;
            if (j > i && bytes + n > codec.FrameBytes()) break;
            bytes += n;
        }
        if (raw.size() < bytes) raw.resize(bytes);
        FormatChunk(A, i, j, BatchForm::RunRecords, false, raw.data());
        if (dst.size() < used + codec.Bound(bytes)) dst.resize(used + codec.Bound(bytes));
        frames.push_back(FrameStart{i, used, rawAt});
        used += codec.PutFrame(raw.data(), bytes, dst.data() + used);
        rawAt += bytes;
        i = j;
    }
    return used;
}

}  // namespace

unsigned FormattersFor(uint64_t windowBytes, unsigned threads) {
    // A small batch is formatted and written by the calling thread alone: starting threads
    // would cost more than they save.
    return windowBytes < kThreadsFrom ? 1 : std::clamp(threads, 1u, kMaxFormatters);
}

namespace {

uint64_t Write(const SortArea& A, const BatchWriting& how, int fd, BatchForm form,
               BatchSpan span, SortControl& ctl) {
    unsigned threads = how.threads;
    std::size_t bufferBytes = how.bufferBytes;
    const int stopFd = how.stopFd;
    if (A.window.size() < kThreadsFrom) threads = 0;
    const unsigned formatters = FormattersFor(A.window.size(), threads);
    const RunCodec* codec = form == BatchForm::RunRecords ? how.codec : nullptr;
    // Compressing, each formatter also holds a frame's raw bytes and the codec's state.
    if (codec)
        bufferBytes = std::max<std::size_t>(
            SatSub(bufferBytes, uint64_t{formatters} * (codec->FrameBytes() + codec->ThreadBytes())),
            kMinChunkBytes);
    const unsigned slots = 2 * formatters;
    // Chunks of about bufferBytes / slots bytes, judged by the batch's average record.
    const uint64_t avg = std::max<uint64_t>(1, A.window.size() / A.count) + kRunHeader;
    const uint64_t chunkRecords = std::max<uint64_t>(1, bufferBytes / slots / avg);
    const uint64_t chunks = (A.count + chunkRecords - 1) / chunkRecords;

    struct Slot {
        std::vector<char> buf;
        std::vector<FrameStart> frames;  // compressing: where each frame of the chunk begins
        std::size_t used = 0;
        uint64_t ready = UINT64_MAX;  // the chunk it holds, formatted
        uint64_t next = 0;            // the chunk it may take next
    };
    std::vector<Slot> slot(slots);
    for (unsigned i = 0; i < slots; ++i) slot[i].next = i;
    std::mutex mu;
    std::condition_variable cv;
    int error = 0;
    bool abandon = false;
    uint64_t claimed = 0;  // chunks taken by formatters
    std::exception_ptr failure;  // a formatter's
    uint64_t written = 0;
    // A bound on what is left dirty holds for every output; for a small one outside a group the
    // fsync that follows has little to wait for as it is.
    const bool writeback = form == BatchForm::Lines &&
                           (A.window.size() >= kWritebackFrom || how.writeBehind != 0);
    // Where the batch starts, for sync_file_range.
    const off_t here = writeback ? ::lseek(fd, 0, SEEK_CUR) : 0;
    const uint64_t at = here < 0 ? 0 : static_cast<uint64_t>(here);
    WriteBehind behind = WriteBehind::ForOutput(how.writeBehind, at);
    // The batch is sorted by now; its records reach the file chunk by chunk.
    ctl.progress.bytesSorted.store(span.to, std::memory_order_relaxed);
    const uint64_t batchFrom = span.from;
    const uint64_t batchBytes = span.to > span.from ? span.to - span.from : 0;

    const uint64_t extra = form == BatchForm::Lines ? (how.lfOnly ? 1 : 2) : kRunHeader;
    // Each chunk's size, which its formatter needs, and the batch's, which the run's space needs.
    const std::vector<uint64_t> starts = ChunkStarts(A, chunkRecords, chunks, extra, 0);
    // A run written into space the work file already has reaches the page cache in about half
    // the time, as the file system has no blocks left to reserve as it goes. The space is only a
    // help; without it the writes go as before.
    if (form == BatchForm::RunRecords && !codec) {
        const off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (pos >= 0)
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, pos, static_cast<off_t>(starts[chunks]));
    }
    if (codec && how.frames) {
        how.frames->starts.clear();
        how.frames->raw = starts[chunks];
        // Two frames in a row hold more than a frame's bytes: room for every frame start now, so
        // the writing thread never allocates.
        how.frames->starts.reserve(2 * starts[chunks] / codec->FrameBytes() + 2 * chunks + 1);
    }
    // Formats chunk c into sl (compressing, through raw).
    auto fill = [&](uint64_t c, Slot& sl, std::vector<char>& raw) {
        const uint64_t lo = c * chunkRecords, hi = std::min(A.count, lo + chunkRecords);
        if (codec) {
            sl.used = CompressChunk(A, lo, hi, *codec, raw, sl.buf, starts[c], sl.frames);
            return;
        }
        const std::size_t need = static_cast<std::size_t>(starts[c + 1] - starts[c]);
        if (sl.buf.size() < need) sl.buf.resize(need);
        FormatChunk(A, lo, hi, form, how.lfOnly, sl.buf.data());
        sl.used = need;
    };
    // Writes chunk c from sl; false when writing must stop.
    auto put = [&](uint64_t c, Slot& sl) {
        if (codec && how.frames)
            for (FrameStart f : sl.frames) {
                f.offset += written;
                how.frames->starts.push_back(f);
            }
        int err = WriteAll(fd, sl.buf.data(), sl.used, stopFd);
        // A FIFO or device just says no.
        if (err == 0 && writeback) err = behind.Written(fd, at + written + sl.used);
        const uint64_t done = std::min(A.count, (c + 1) * chunkRecords);
        if (form == BatchForm::Lines)
            ctl.progress.recordsWritten.store(done, std::memory_order_relaxed);
        else
            ctl.progress.bytesInRuns.store(
                batchFrom + static_cast<uint64_t>(static_cast<long double>(batchBytes) * done /
                                                  A.count),
                std::memory_order_relaxed);
        written += sl.used;
        error = err;
        return err == 0 && !ctl.Stopped();
    };
    // Formatters take the chunks in order, so any number of them keeps the writer going.
    auto format = [&](bool last) {
        try {
            if (last && MERVA_SEAM("MERVA_FAIL_ALLOC", "format")) throw std::bad_alloc();
            std::vector<char> raw;
            for (;;) {
                uint64_t c = 0;
                Slot* sl = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    if (abandon || claimed == chunks) return;
                    c = claimed++;
                    sl = &slot[c % slots];
                    cv.wait(lock, [&] { return sl->next == c || abandon; });
                    if (abandon) return;
                }
                fill(c, *sl, raw);
                std::lock_guard<std::mutex> lock(mu);
                sl->ready = c;
                cv.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (!failure) failure = std::current_exception();
            abandon = true;
            cv.notify_all();
        }
    };
    // One thread writes the chunks in order with write(2): full-block writes fill the page cache
    // without the zeroing that a mapped file's fresh pages need first.
    auto write = [&] {
        for (uint64_t c = 0; c < chunks; ++c) {
            Slot& sl = slot[c % slots];
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return sl.ready == c || abandon; });
                if (abandon) return;
            }
            const bool more = put(c, sl);
            std::lock_guard<std::mutex> lock(mu);
            if (!more) {
                abandon = true;
                cv.notify_all();
                return;
            }
            sl.ready = UINT64_MAX;
            sl.next = c + slots;
            cv.notify_all();
        }
    };
    // Without a formatter thread (none wanted, or none could start) this thread does both.
    unsigned started = 0;
    std::vector<std::jthread> helpers(threads == 0 ? 0 : formatters);
    while (started < helpers.size() &&
           TryStartThread(helpers[started], "parts", [&format, last = started + 1 == formatters] {
               format(last);
           }))
        ++started;
    if (started == 0) {
        if (MERVA_SEAM("MERVA_FAIL_ALLOC", "format")) throw std::bad_alloc();
        std::vector<char> raw;
        for (uint64_t c = 0; c < chunks; ++c) {
            fill(c, slot[0], raw);
            if (!put(c, slot[0])) break;
        }
    } else {
        write();
        helpers.clear();  // joins them
    }
    if (failure) std::rethrow_exception(failure);
    if (ctl.Stopped()) throw SortCancelled();
    if (error) ThrowWriteError(error);
    return written;
}

// The batch written side by side: every chunk is measured first, so each thread knows where the
// chunk it takes goes, formats it and writes it there itself. With `direct` the whole blocks go
// around the page cache and the writes reach the disk side by side; without, the chunks go
// through the page cache at their offsets: no formatter waits for a slot that one writer must
// empty first, and the file system's own work on one write overlaps the formatting of others.
uint64_t WriteSideBySide(const SortArea& A, const BatchWriting& how, int fd, DirectFile* direct,
                         BatchForm form, BatchSpan span, SortControl& ctl) {
    unsigned threads = how.threads;
    const std::size_t bufferBytes = how.bufferBytes;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0) ThrowWriteError(errno);
    const uint64_t at = static_cast<uint64_t>(here);
    if (A.window.size() < kThreadsFrom) threads = 0;
    const unsigned workers = threads == 0 ? 1
                             : direct   ? std::clamp(threads + 1, 2u, kMaxDirectWriters)
                                        : std::clamp(threads, 2u, kMaxPlacers);
    const uint64_t extra = form == BatchForm::Lines ? (how.lfOnly ? 1 : 2) : kRunHeader;
    const uint64_t avg = std::max<uint64_t>(1, A.window.size() / A.count) + extra;
    const uint64_t chunkRecords = std::max<uint64_t>(1, bufferBytes / workers / avg);
    const uint64_t chunks = (A.count + chunkRecords - 1) / chunkRecords;
    const std::size_t block = direct ? direct->block() : 1;
    const std::vector<uint64_t> starts = ChunkStarts(A, chunkRecords, chunks, extra, at);
    const uint64_t end = starts[chunks];
    // Direct writes past the file's end wait for one another, while into space the file already
    // has they go side by side, so the space is taken first; through the page cache, space the
    // file has is filled sooner. Where the file system cannot, the writes still work (a full
    // disk then fails the write that finds no room, as the one writer's does).
    if (workers > 1 && end > at)
        ::fallocate(fd, 0, static_cast<off_t>(at), static_cast<off_t>(end - at));
    ctl.progress.bytesSorted.store(span.to, std::memory_order_relaxed);

    std::mutex mu;
    uint64_t claimed = 0;  // chunks taken
    int error = 0;
    bool abandon = false;
    std::exception_ptr failure;
    std::atomic<uint64_t> done{0};
    std::optional<SharedBlocks> shared;
    if (direct) shared.emplace(*direct, fd);
    auto stopAll = [&](int err) {
        std::lock_guard<std::mutex> lock(mu);
        if (err && !error) error = err;
        abandon = true;
    };
    auto work = [&](bool last) {
        try {
            if (last && MERVA_SEAM("MERVA_FAIL_ALLOC", "format")) throw std::bad_alloc();
            AlignedBytes buf;
            for (;;) {
                uint64_t c = 0;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    if (abandon || claimed == chunks) return;
                    c = claimed++;
                }
                const uint64_t lo = c * chunkRecords, hi = std::min(A.count, lo + chunkRecords);
                const uint64_t start = starts[c];
                const std::size_t need = static_cast<std::size_t>(starts[c + 1] - start);
                const std::size_t head = static_cast<std::size_t>(start % block);
                buf.Reserve(head + need, block);
                FormatChunk(A, lo, hi, form, how.lfOnly, buf.data() + head);
                DirectStretch stretch(direct, fd, start, shared ? &*shared : nullptr);
                int err = stretch.Put(buf.data(), need);
                if (err == 0) err = stretch.Finish();
                if (err) return stopAll(err);
                const uint64_t sofar = done.fetch_add(hi - lo) + (hi - lo);
                if (form == BatchForm::Lines)
                    ctl.progress.recordsWritten.store(sofar, std::memory_order_relaxed);
                else
                    ctl.progress.bytesInRuns.store(
                        span.from + static_cast<uint64_t>(static_cast<long double>(span.to - span.from) *
                                                          sofar / A.count),
                        std::memory_order_relaxed);
                if (ctl.Stopped()) return stopAll(0);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (!failure) failure = std::current_exception();
            abandon = true;
        }
    };
    {
        std::vector<std::jthread> helpers(workers - 1);
        unsigned started = 0;
        while (started < helpers.size() &&
               TryStartThread(helpers[started], "parts", [&work] { work(false); }))
            ++started;
        work(true);
    }  // joins the helpers
    if (failure) std::rethrow_exception(failure);
    if (ctl.Stopped()) throw SortCancelled();
    if (error == 0 && shared) error = shared->Finish();
    if (error) ThrowWriteError(error);
    // The writes at offsets did not move the file position.
    if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) ThrowWriteError(errno);
    return end - at;
}

// Writes the batch the way that suits it.
uint64_t WriteAny(const SortArea& A, const BatchWriting& how, int fd, BatchForm form,
                  BatchSpan span, SortControl& ctl, DirectFile* direct) {
    const bool runs = form == BatchForm::RunRecords;
    if (runs && how.codec) direct = nullptr;  // frames go one after another
    if (direct) return WriteSideBySide(A, how, fd, direct, form, span, ctl);
    // Runs as they are, of a batch worth the threads, each go where the chunk's measure says. The
    // output stays with one writer: it may be a pipe, and its chunks are pushed to the disk in
    // order.
    if (runs && !how.codec && how.threads > 1 && A.window.size() >= kThreadsFrom)
        return WriteSideBySide(A, how, fd, nullptr, form, span, ctl);
    return Write(A, how, fd, form, span, ctl);
}

}  // namespace

uint64_t WriteBatch(const SortArea& A, const BatchWriting& how, int fd, BatchForm form,
                    BatchSpan span, SortControl& ctl, DirectFile* direct) {
    if (A.count == 0) return 0;
    try {
        return WriteAny(A, how, fd, form, span, ctl, direct);
    } catch (const std::bad_alloc&) {
        Fail(kBufferInit);  // the formatters' buffers
    }
}

uint64_t WriteRunsBeside(const SortArea& A, const BatchWriting& how, int fd, BatchSpan span,
                         SortControl& ctl, DirectFile* direct) {
    if (A.count == 0) return 0;
    return WriteAny(A, how, fd, BatchForm::RunRecords, span, ctl, direct);
}

}  // namespace merva
