#include "engine/runs/run_codec.h"

#include <dlfcn.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace merva {

namespace {

constexpr uint32_t kStored = 1u << 31;

// Level 1: faster levels (negative ones) compressed less than LZ4 did at half its speed, slower
// ones saved little more (docs/bench/compress.md).
constexpr int kZstdLevel = 1;

// The libraries are opened on the first compressed sort, not linked: most sorts never
// compress, and loading both cost every start of the program about a tenth of a millisecond
// (a tenth of a small file's whole sort).
struct Lz4Calls {
    decltype(&::LZ4_compressBound) compressBound;
    decltype(&::LZ4_compress_fast_extState) compressFastExtState;
    decltype(&::LZ4_sizeofState) sizeofState;
    decltype(&::LZ4_decompress_safe) decompressSafe;
};
struct ZstdCalls {
    decltype(&::ZSTD_compressBound) compressBound;
    decltype(&::ZSTD_isError) isError;
    decltype(&::ZSTD_createCCtx) createCCtx;
    decltype(&::ZSTD_freeCCtx) freeCCtx;
    decltype(&::ZSTD_createDCtx) createDCtx;
    decltype(&::ZSTD_freeDCtx) freeDCtx;
    decltype(&::ZSTD_compressCCtx) compressCCtx;
    decltype(&::ZSTD_decompressDCtx) decompressDCtx;
    decltype(&::ZSTD_sizeof_CCtx) sizeofCCtx;
    decltype(&::ZSTD_sizeof_DCtx) sizeofDCtx;
};

// A library's calls, or why it could not be loaded.
template <class Calls>
struct Loaded {
    Calls calls{};
    std::string why;
};

// Opens a library for good: thread-local codec states still free themselves through it as their
// threads end.
class Symbols {
public:
    explicit Symbols(const char* soname)
        : soname_(soname), lib_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (!lib_) why_ = Reason();
    }
    template <class F>
    void Get(F& f, const char* name) {
        if (!lib_) return;
        void* p = ::dlsym(lib_, name);
        if (!p && why_.empty()) why_ = Reason();
        f = reinterpret_cast<F>(p);
    }
    const std::string& Why() const { return why_; }

private:
    std::string Reason() const {
        const char* e = ::dlerror();
        return e ? e : std::string(soname_) + " cannot be loaded";
    }
    const char* soname_;
    void* lib_;
    std::string why_;
};

// The library's calls, as `bind` looks them up in it.
template <class Calls, class Bind>
Loaded<Calls> Load(const char* soname, Bind bind) {
    Loaded<Calls> l;
    Symbols s(soname);
    bind(s, l.calls);
    l.why = s.Why();
    return l;
}

const Loaded<Lz4Calls>& Lz4() {
    static const auto lib = Load<Lz4Calls>("liblz4.so.1", [](Symbols& s, Lz4Calls& c) {
        s.Get(c.compressBound, "LZ4_compressBound");
        s.Get(c.compressFastExtState, "LZ4_compress_fast_extState");
        s.Get(c.sizeofState, "LZ4_sizeofState");
        s.Get(c.decompressSafe, "LZ4_decompress_safe");
    });
    return lib;
}

const Loaded<ZstdCalls>& Zstd() {
    static const auto lib = Load<ZstdCalls>("libzstd.so.1", [](Symbols& s, ZstdCalls& c) {
        s.Get(c.compressBound, "ZSTD_compressBound");
        s.Get(c.isError, "ZSTD_isError");
        s.Get(c.createCCtx, "ZSTD_createCCtx");
        s.Get(c.freeCCtx, "ZSTD_freeCCtx");
        s.Get(c.createDCtx, "ZSTD_createDCtx");
        s.Get(c.freeDCtx, "ZSTD_freeDCtx");
        s.Get(c.compressCCtx, "ZSTD_compressCCtx");
        s.Get(c.decompressDCtx, "ZSTD_decompressDCtx");
        s.Get(c.sizeofCCtx, "ZSTD_sizeof_CCtx");
        s.Get(c.sizeofDCtx, "ZSTD_sizeof_DCtx");
    });
    return lib;
}

// Why kind's library cannot be loaded; empty when it can, or when kind needs none.
std::string Missing(RunCodecKind kind) {
    if (kind == RunCodecKind::Lz4) return Lz4().why;
    if (kind == RunCodecKind::Zstd) return Zstd().why;
    return {};
}

// Only reached once the codec's constructor has found its library.
const Lz4Calls& LZ() { return Lz4().calls; }
const ZstdCalls& ZS() { return Zstd().calls; }

struct ZstdFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZS().freeCCtx(c); }
    void operator()(ZSTD_DCtx* d) const noexcept { ZS().freeDCtx(d); }
};

// One state per thread: the formatters, a merge and each part of a parallel merge compress or
// decompress one frame at a time.
ZSTD_CCtx* ThreadCCtx() {
    thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> c(ZS().createCCtx());
    if (!c) throw std::bad_alloc();
    return c.get();
}
ZSTD_DCtx* ThreadDCtx() {
    thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZS().createDCtx());
    if (!d) throw std::bad_alloc();
    return d.get();
}
char* ThreadLz4State() {
    thread_local std::unique_ptr<char[]> s(new (std::nothrow) char[LZ().sizeofState()]);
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
      level_(level != 0 ? level : kZstdLevel), state_(0) {
    if (const std::string why = Missing(kind); !why.empty()) throw RunCodecUnavailable(why);
    state_ = MeasureState();
}

std::size_t RunCodec::Bound(std::size_t raw) const {
    std::size_t body = raw;
    if (kind_ == RunCodecKind::Lz4)
        body = static_cast<std::size_t>(LZ().compressBound(static_cast<int>(std::min<std::size_t>(raw, LZ4_MAX_INPUT_SIZE))));
    else if (kind_ == RunCodecKind::Zstd)
        body = ZS().compressBound(raw);
    return kFrameHeader + std::max(body, raw);
}

std::size_t RunCodec::PutFrame(const char* src, std::size_t n, char* dst) const {
    char* body = dst + kFrameHeader;
    std::size_t packed = 0;
    if (kind_ == RunCodecKind::Lz4 && n <= LZ4_MAX_INPUT_SIZE) {
        const int r = LZ().compressFastExtState(ThreadLz4State(), src, body, static_cast<int>(n),
                                                 LZ().compressBound(static_cast<int>(n)), 1);
        packed = r > 0 ? static_cast<std::size_t>(r) : 0;
    } else if (kind_ == RunCodecKind::Zstd) {
        const std::size_t r = ZS().compressCCtx(ThreadCCtx(), body, ZS().compressBound(n), src, n, level_);
        packed = ZS().isError(r) ? 0 : r;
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
        return LZ().decompressSafe(body, dst, static_cast<int>(stored), static_cast<int>(raw)) ==
               static_cast<int>(raw);
    }
    if (kind_ == RunCodecKind::Zstd) {
        const std::size_t r = ZS().decompressDCtx(ThreadDCtx(), dst, raw, body, stored);
        return !ZS().isError(r) && r == raw;
    }
    return false;
}

std::size_t RunCodec::ThreadBytes() const { return state_; }

// What a thread's state grows to, measured once on a frame of the size the sort writes.
std::size_t RunCodec::MeasureState() const {
    if (kind_ == RunCodecKind::Lz4) return static_cast<std::size_t>(LZ().sizeofState());
    if (kind_ != RunCodecKind::Zstd) return 0;
    std::unique_ptr<ZSTD_CCtx, ZstdFree> c(ZS().createCCtx());
    std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZS().createDCtx());
    if (!c || !d) throw std::bad_alloc();
    std::vector<char> src(frame_), dst(ZS().compressBound(frame_));
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::size_t n = ZS().compressCCtx(c.get(), dst.data(), dst.size(), src.data(), src.size(), level_);
    if (!ZS().isError(n)) ZS().decompressDCtx(d.get(), src.data(), src.size(), dst.data(), n);
    return ZS().sizeofCCtx(c.get()) + ZS().sizeofDCtx(d.get());
}

std::size_t FrameBytesFor(uint64_t cursorBytes) {
    // A frame, its bound (a little more than itself) and their headers.
    const uint64_t half = cursorBytes / 2;
    const uint64_t slack = 64 + kFrameHeader;
    return static_cast<std::size_t>(
        std::clamp<uint64_t>(half > slack + half / 128 ? half - slack - half / 128 : 0, kLeastFrame, kMostFrame));
}

}  // namespace merva
