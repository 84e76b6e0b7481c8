// The record format, read in one place. A line ends in LF or CR LF (the CR is then no content); a
// lone CR is data; a Ctrl-Z that is the input's very last byte is an end-of-file mark, no data; a
// last line without a line end is a record. Every reader of records (the batch reader, the
// record-length probes, the stream meter, the preview) finds its lines through LineScanner, fed
// the input a block at a time, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace merva {

inline constexpr char kCtrlZ = 26;

// The '\n' bytes of [p, p + n), counted at the speed of memory.
uint64_t CountLineEnds(const char* p, uint64_t n);

// Where the whole lines of [p, p + n) end: just after its last line end, 0 when there is none.
inline uint64_t WholeLinesEnd(const char* p, uint64_t n) {
    const void* nl = n ? ::memrchr(p, '\n', n) : nullptr;
    return nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - p) + 1 : 0;
}

// Where the line after the one holding p[from] begins (n when none does).
inline uint64_t NextLineStart(const char* p, uint64_t from, uint64_t n) {
    const void* nl = from < n ? std::memchr(p + from, '\n', n - from) : nullptr;
    return nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - p) + 1 : n;
}

// Whether the input's last byte, the last of [p, p + n), is the end-of-file mark.
inline bool EndsWithMark(const char* p, uint64_t n) { return n > 0 && p[n - 1] == kCtrlZ; }

class LineScanner {
public:
    LineScanner() = default;
    // A scanner that starts inside a line, at a stretch of the input scanned apart from the one
    // before it: the line it starts in is held back until Join tells it what came before.
    static LineScanner Midway() {
        LineScanner s;
        s.midway_ = true;
        return s;
    }

    // Calls line(begin, content) for each line that ends in [p, p + n): begin is its first byte,
    // or p for a line begun in an earlier block; content its length without the line end. A call
    // that returns false ends the scan after that line: Feed returns the bytes it used.
    template <class F>
    std::size_t Feed(const char* p, std::size_t n, F&& line) {
        if (n == 0) return 0;
        const char* b = p;
        const char* const end = p + n;
        if (midway_ && !headDone_) {
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', n));
            if (!nl) {
                Carry(p, n, 0);
                return n;
            }
            const auto k = static_cast<std::size_t>(nl - b);
            headRaw_ = open_ + k;
            headCr_ = k > 0 ? nl[-1] == '\r' : headRaw_ > 0 && last_ == '\r';
            headDone_ = true;
            open_ = 0;
            b = nl + 1;
        } else if (open_ > 0) {
            // The line an earlier block left open: its CR may be that block's last byte.
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', n));
            if (!nl) {
                Carry(p, n, 0);
                return n;
            }
            const auto k = static_cast<uint64_t>(nl - b);
            const uint64_t raw = open_ + k;
            const bool cr = k > 0 ? nl[-1] == '\r' : last_ == '\r';
            open_ = 0;
            b = nl + 1;
            if (!line(p, cr ? raw - 1 : raw)) return static_cast<std::size_t>(b - p);
        }
        // Lines that begin in this block: the loop every reader spends its time in. The line
        // ends of 64 bytes at a time come as one mask; a search per line cost lines of a few
        // characters twice as much. Past the last whole 64 bytes, one search per line.
        for (const char* at = b; end - at >= kMaskBytes; at += kMaskBytes) {
            for (uint64_t m = LineEndMask(at); m != 0; m &= m - 1) {
                const char* nl = at + __builtin_ctzll(m);
                const auto k = static_cast<uint64_t>(nl - b);
                const char* begin = b;
                b = nl + 1;
                if (!line(begin, k > 0 && nl[-1] == '\r' ? k - 1 : k))
                    return static_cast<std::size_t>(b - p);
            }
        }
        while (b < end) {
            const char* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<std::size_t>(end - b)));
            if (!nl) break;
            const auto k = static_cast<uint64_t>(nl - b);
            const char* begin = b;
            b = nl + 1;
            if (!line(begin, k > 0 && nl[-1] == '\r' ? k - 1 : k)) return static_cast<std::size_t>(b - p);
        }
        Carry(p, n, static_cast<std::size_t>(b - p));
        return n;
    }

    // Counts the lines that end in [p, p + n), as Feed would see them, without their lengths.
    uint64_t Count(const char* p, std::size_t n) {
        const uint64_t ends = CountLineEnds(p, n);
        if (ends) Pass(p, n);
        else Carry(p, n, 0);
        return ends;
    }

    // Passes over [p, p + n) without looking at the lines that end there.
    void Pass(const char* p, std::size_t n) {
        const auto whole = static_cast<std::size_t>(WholeLinesEnd(p, n));
        if (whole) open_ = 0;
        Carry(p, n, whole);
    }

    // The input has ended: the content length of its last line when that has no line end.
    std::optional<uint64_t> Finish() const {
        if (open_ == 0) return std::nullopt;
        const bool mark = last_ == kCtrlZ;
        if (mark && open_ == 1) return std::nullopt;
        return mark ? open_ - 1 : open_;
    }

    // For a Midway scanner: `before` scanned the input up to where this one started (and was
    // joined itself if it was Midway). Returns the content length of the line across the seam
    // when it ends here; from then on this scanner stands as if it had scanned both stretches.
    std::optional<uint64_t> Join(const LineScanner& before) {
        midway_ = false;
        if (!headDone_) {
            if (open_ == 0) last_ = before.last_;
            open_ += before.open_;
            return std::nullopt;
        }
        const uint64_t raw = before.open_ + headRaw_;
        const bool cr = headRaw_ > 0 ? headCr_ : before.open_ > 0 && before.last_ == '\r';
        return cr ? raw - 1 : raw;
    }

    // Bytes of the line not yet ended (a CR or Ctrl-Z at its end included).
    uint64_t Open() const { return open_; }

private:
    static constexpr std::ptrdiff_t kMaskBytes = 64;
    // Bit i set where p[i] is a line end, for i in [0, 64).
    static uint64_t LineEndMask(const char* p) {
#if defined(__SSE2__)
        const __m128i nl = _mm_set1_epi8('\n');
        uint64_t m = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            m |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))} << (16 * i);
        }
        return m;
#else
        uint64_t m = 0;
        for (int i = 0; i < kMaskBytes; ++i) m |= uint64_t{p[i] == '\n'} << i;
        return m;
#endif
    }

    // The bytes [p + from, p + n) stay open.
    void Carry(const char* p, std::size_t n, std::size_t from) {
        if (from < n) {
            open_ += n - from;
            last_ = p[n - 1];
        }
    }

    uint64_t open_ = 0;
    char last_ = 0;  // the last byte of the open line, when it has any
    bool midway_ = false;
    bool headDone_ = false;
    uint64_t headRaw_ = 0;  // bytes before the first line end of a Midway scan
    bool headCr_ = false;   // and whether the last of them is a CR
};

}  // namespace merva
