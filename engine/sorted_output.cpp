#include "engine/sorted_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "engine/parallel.h"
#include "engine/text_stream.h"

namespace merva {

namespace {

// The sorted order visits the window at random; fetching ahead hides most of the misses.
constexpr uint64_t kAhead = 16;
// Below this many bytes one thread and the writer's buffer are as fast.
constexpr uint64_t kParallelFrom = 8u << 20;

void WriteSequential(ProgramState& S, const SortArea& A) {
    const SortEntry* e = A.entries();
    const char* base = A.window.data();
    for (uint64_t i = 0; i < A.count; ++i) {
        if (i + kAhead < A.count) __builtin_prefetch(base + (e[i + kAhead].ref >> kLenBits));
        S.fout->WriteLine(A.RecordAt(e[i].ref).view());
        if ((i & 0xFFFF) == 0xFFFF && S.stop.stop_requested()) throw SortCancelled();
    }
}

}  // namespace

void WriteSortedBatch(ProgramState& S, const SortArea& A, unsigned threads) {
    const unsigned parts = threads > 1 ? threads : 1;
    // Bytes each part writes, so each knows where its records go.
    std::vector<uint64_t> bytes(parts, 0), first(parts + 1, 0);
    for (unsigned i = 0; i <= parts; ++i) first[i] = A.count * i / parts;
    const SortEntry* e = A.entries();
    RunParts(parts, [&](unsigned p) {
        uint64_t sum = 0;
        for (uint64_t i = first[p]; i < first[p + 1]; ++i) sum += A.RecordAt(e[i].ref).n + 2;
        bytes[p] = sum;
    });
    uint64_t total = 0;
    for (auto b : bytes) total += b;

    const int fd = S.fout->fd();
    if (S.TmpOutName.empty() || total < kParallelFrom || parts == 1) return WriteSequential(S, A);
    // Reserving the blocks first turns a full disk into an error here instead of a fault while
    // the mapping is written.
    if (int err = ::posix_fallocate(fd, 0, static_cast<off_t>(total))) throw IoError(err);
    void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        if (::ftruncate(fd, 0) != 0) throw IoError(errno);
        return WriteSequential(S, A);
    }
    char* out = static_cast<char*>(m);
    const char* base = A.window.data();
    std::vector<uint64_t> at(parts, 0);
    for (unsigned p = 1; p < parts; ++p) at[p] = at[p - 1] + bytes[p - 1];
    RunParts(parts, [&](unsigned p) {
        char* d = out + at[p];
        for (uint64_t i = first[p]; i < first[p + 1]; ++i) {
            if (i + kAhead < first[p + 1]) __builtin_prefetch(base + (e[i + kAhead].ref >> kLenBits));
            Rec r = A.RecordAt(e[i].ref);
            std::memcpy(d, r.p, r.n);
            d[r.n] = '\r';
            d[r.n + 1] = '\n';
            d += r.n + 2;
            if ((i & 0xFFFF) == 0xFFFF && S.stop.stop_requested()) break;
        }
    });
    ::munmap(m, total);
    if (S.stop.stop_requested()) throw SortCancelled();
}

}  // namespace merva
