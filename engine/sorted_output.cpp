/*
 * Writes a sorted batch in entry order, as lines or as records each led by a header built from its
 * prefix and length. WriteBatch cuts the entries into contiguous parts and adds up each part's
 * bytes first, so a part knows its own span of the file and the threads write at once without
 * waiting for each other. Output that goes through the stream instead is written record by record
 * on the calling thread. A stop request that is seen ends either way with SortCancelled.
 */
#include "engine/sorted_output.h"

#include <vector>

#include "engine/errors.h"
#include "engine/mapped_writer.h"
#include "engine/parallel.h"
#include "engine/text_stream.h"
#include "engine/work_file.h"

namespace merva {

namespace {

// The sorted order visits the window at random; fetching ahead hides most of the misses.
constexpr uint64_t kAhead = 16;
// Fewer records than this are written by one thread.
constexpr uint64_t kRecordsPerPart = 1u << 16;
constexpr uint64_t kCheckEvery = 1u << 16;
// Each part's window is small: many parts write at once, and their windows count as memory.
constexpr std::size_t kPartWindow = 2u << 20;

// Bytes a record takes beyond its own. This has to agree with what WriteBatch puts down for the
// form, since the parts' offsets are computed from it.
uint64_t Overhead(BatchForm form) { return form == BatchForm::Lines ? 2 : kRunHeader; }

// 200,000 entries give 200000 / 65536 = 3 parts at most; fewer than 65,536 give 0, raised to 1.
unsigned Parts(const SortArea& A, unsigned threads) {
    uint64_t byCount = A.count / kRecordsPerPart;
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, byCount)));
}

std::vector<uint64_t> Bounds(const SortArea& A, unsigned parts) {
    std::vector<uint64_t> first(parts + 1);
    for (unsigned i = 0; i <= parts; ++i) first[i] = A.count * i / parts;
    return first;
}

std::vector<uint64_t> PartBytes(const SortArea& A, const std::vector<uint64_t>& first,
                                BatchForm form) {
    const unsigned parts = static_cast<unsigned>(first.size() - 1);
    std::vector<uint64_t> bytes(parts, 0);
    const SortEntry* e = A.entries();
    RunParts(parts, [&](unsigned p) {
        uint64_t sum = 0;
        for (uint64_t i = first[p]; i < first[p + 1]; ++i) sum += A.RecordAt(e[i].ref).n;
        bytes[p] = sum + (first[p + 1] - first[p]) * Overhead(form);
    });
    return bytes;
}

}  // namespace

uint64_t BatchBytes(const SortArea& A, BatchForm form, unsigned threads) {
    uint64_t total = 0;
    for (auto b : PartBytes(A, Bounds(A, Parts(A, threads)), form)) total += b;
    return total;
}

uint64_t WriteBatch(ProgramState& S, const SortArea& A, unsigned threads, int fd, uint64_t at,
                    BatchForm form) {
    const unsigned parts = Parts(A, threads);
    const std::vector<uint64_t> first = Bounds(A, parts);
    const std::vector<uint64_t> bytes = PartBytes(A, first, form);
    std::vector<uint64_t> start(parts, at);
    // With at 100 and two parts of 40 and 30 bytes, the starts are 100 and 140 and end is 170.
    for (unsigned p = 1; p < parts; ++p) start[p] = start[p - 1] + bytes[p - 1];
    const uint64_t end = start[parts - 1] + bytes[parts - 1];
    ReserveFile(fd, at, end);

    const SortEntry* e = A.entries();
    const char* base = A.window.data();
    std::vector<int> errors(parts, 0);
    RunParts(parts, [&](unsigned p) {
        try {
            MappedWriter w(fd, start[p], start[p] + bytes[p], kPartWindow);
            for (uint64_t i = first[p]; i < first[p + 1]; ++i) {
                if (i + kAhead < first[p + 1])
                    __builtin_prefetch(base + (e[i + kAhead].ref >> kLenBits));
                Rec r = A.RecordAt(e[i].ref);
                if (form == BatchForm::Lines) {
                    w.PutLine(r.p, r.n);
                } else {
                    char head[kRunHeader];
                    EncodeRunHeader(head, e[i].prefix, r.n);
                    w.Put(head, kRunHeader);
                    w.Put(r.p, r.n);
                }
                // A part leaves quietly here with its span unfinished; SortCancelled is thrown
                // once RunParts is done.
                if ((i % kCheckEvery) == 0 && S.stop.stop_requested()) return;
            }
        } catch (const IoError& err) {
            errors[p] = err.err;
        }
    });
    // An I/O error goes before a stop, and of several the lowest part's is thrown.
    for (int err : errors)
        if (err) throw IoError(err);
    if (S.stop.stop_requested()) throw SortCancelled();
    return end;
}

// A non-empty TmpOutName selects the write in parts, from offset 0 of the stream's descriptor;
// otherwise the records go through the stream one after another.
void WriteSortedBatch(ProgramState& S, const SortArea& A, unsigned threads) {
    if (!S.TmpOutName.empty()) {
        WriteBatch(S, A, threads, S.fout->fd(), 0, BatchForm::Lines);
        return;
    }
    const SortEntry* e = A.entries();
    const char* base = A.window.data();
    for (uint64_t i = 0; i < A.count; ++i) {
        if (i + kAhead < A.count) __builtin_prefetch(base + (e[i + kAhead].ref >> kLenBits));
        S.fout->WriteLine(A.RecordAt(e[i].ref).view());
        if ((i % kCheckEvery) == 0 && S.stop.stop_requested()) throw SortCancelled();
    }
}

}  // namespace merva
