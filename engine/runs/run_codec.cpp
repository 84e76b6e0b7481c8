#include "engine/runs/run_codec.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace merva {

namespace {

constexpr uint32_t kStored = 1u << 31;

// Level 1: faster levels (negative ones) compressed less than LZ4 did at half its speed, slower
// ones saved little more (docs/bench/compress.md).
constexpr int kZstdLevel = 1;

struct ZstdFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// One state per thread: the formatters, a merge and each part of a parallel merge compress or
// decompress one frame at a time.
ZSTD_CCtx* ThreadCCtx() {
    thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> c(ZSTD_createCCtx());
    if (!c) throw std::bad_alloc();
    return c.get();
}
ZSTD_DCtx* ThreadDCtx() {
    thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZSTD_createDCtx());
    if (!d) throw std::bad_alloc();
    return d.get();
}
char* ThreadLz4State() {
    thread_local std::unique_ptr<char[]> s(new (std::nothrow) char[LZ4_sizeofState()]);
    if (!s) throw std::bad_alloc();
    return s.get();
}

void PutU32(char* d, uint32_t v) { std::memcpy(d, &v, sizeof v); }
uint32_t GetU32(const char* s) {
    uint32_t v;
    std::memcpy(&v, s, sizeof v);
    return v;
}

}  // namespace

const char* RunCodecName(RunCodecKind kind) {
    switch (kind) {
        case RunCodecKind::Lz4: return "lz4";
        case RunCodecKind::Zstd: return "zstd";
        case RunCodecKind::None: break;
    }
    return "none";
}

RunCodecKind RunCodecNamed(std::string_view name) {
    if (name == "lz4") return RunCodecKind::Lz4;
    if (name == "zstd") return RunCodecKind::Zstd;
    return RunCodecKind::None;
}

RunCodec::RunCodec(RunCodecKind kind, std::size_t frame, int level)
    : kind_(kind), frame_(std::clamp(frame, kLeastFrame, kMostFrame)),
      level_(level != 0 ? level : kZstdLevel), state_(MeasureState()) {}

std::size_t RunCodec::Bound(std::size_t raw) const {
    std::size_t body = raw;
    if (kind_ == RunCodecKind::Lz4)
        body = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(std::min<std::size_t>(raw, LZ4_MAX_INPUT_SIZE))));
    else if (kind_ == RunCodecKind::Zstd)
        body = ZSTD_compressBound(raw);
    return kFrameHeader + std::max(body, raw);
}

std::size_t RunCodec::PutFrame(const char* src, std::size_t n, char* dst) const {
    char* body = dst + kFrameHeader;
    std::size_t packed = 0;
    if (kind_ == RunCodecKind::Lz4 && n <= LZ4_MAX_INPUT_SIZE) {
        const int r = LZ4_compress_fast_extState(ThreadLz4State(), src, body, static_cast<int>(n),
                                                 LZ4_compressBound(static_cast<int>(n)), 1);
        packed = r > 0 ? static_cast<std::size_t>(r) : 0;
    } else if (kind_ == RunCodecKind::Zstd) {
        const std::size_t r = ZSTD_compressCCtx(ThreadCCtx(), body, ZSTD_compressBound(n), src, n, level_);
        packed = ZSTD_isError(r) ? 0 : r;
    }
    // What did not shrink is kept as it was.
    if (packed == 0 || packed >= n) {
        if (n) std::memcpy(body, src, n);
        PutU32(dst, static_cast<uint32_t>(n) | kStored);
        PutU32(dst + sizeof(uint32_t), static_cast<uint32_t>(n));
        return kFrameHeader + n;
    }
    PutU32(dst, static_cast<uint32_t>(packed));
    PutU32(dst + sizeof(uint32_t), static_cast<uint32_t>(n));
    return kFrameHeader + packed;
}

bool RunCodec::FrameSizes(const char* head, std::size_t* stored, std::size_t* raw) {
    const uint32_t s = GetU32(head), r = GetU32(head + sizeof(uint32_t));
    *stored = s & ~kStored;
    *raw = r;
    return (s & kStored) ? *stored == r : r > 0;
}

bool RunCodec::TakeFrame(const char* head, char* dst) const {
    std::size_t stored = 0, raw = 0;
    if (!FrameSizes(head, &stored, &raw)) return false;
    const char* body = head + kFrameHeader;
    if (GetU32(head) & kStored) {
        if (raw) std::memcpy(dst, body, raw);
        return true;
    }
    if (kind_ == RunCodecKind::Lz4) {
        if (raw > LZ4_MAX_INPUT_SIZE || stored > INT32_MAX) return false;
        return LZ4_decompress_safe(body, dst, static_cast<int>(stored), static_cast<int>(raw)) ==
               static_cast<int>(raw);
    }
    if (kind_ == RunCodecKind::Zstd) {
        const std::size_t r = ZSTD_decompressDCtx(ThreadDCtx(), dst, raw, body, stored);
        return !ZSTD_isError(r) && r == raw;
    }
    return false;
}

std::size_t RunCodec::ThreadBytes() const { return state_; }

// What a thread's state grows to, measured once on a frame of the size the sort writes.
std::size_t RunCodec::MeasureState() const {
    if (kind_ == RunCodecKind::Lz4) return static_cast<std::size_t>(LZ4_sizeofState());
    if (kind_ != RunCodecKind::Zstd) return 0;
    std::unique_ptr<ZSTD_CCtx, ZstdFree> c(ZSTD_createCCtx());
    std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZSTD_createDCtx());
    if (!c || !d) throw std::bad_alloc();
    std::vector<char> src(frame_), dst(ZSTD_compressBound(frame_));
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::size_t n = ZSTD_compressCCtx(c.get(), dst.data(), dst.size(), src.data(), src.size(), level_);
    if (!ZSTD_isError(n)) ZSTD_decompressDCtx(d.get(), src.data(), src.size(), dst.data(), n);
    return ZSTD_sizeof_CCtx(c.get()) + ZSTD_sizeof_DCtx(d.get());
}

std::size_t FrameBytesFor(uint64_t cursorBytes) {
    // A frame, its bound (a little more than itself) and their headers.
    const uint64_t half = cursorBytes / 2;
    const uint64_t slack = 64 + kFrameHeader;
    return static_cast<std::size_t>(
        std::clamp<uint64_t>(half > slack + half / 128 ? half - slack - half / 128 : 0, kLeastFrame, kMostFrame));
}

}  // namespace merva
