#include "engine/keys/keys.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "engine/base/errors.h"

namespace merva {

void DefKeySpecified(std::vector<KEYENTRY>& keys, uint32_t recLen) {
    try {
        keys.push_back(KEYENTRY{0, recLen, 'a', 'c', 'n'});
    } catch (const std::bad_alloc&) {
        Fail(kInitData);
    }
}

namespace {

using keybytes::u8;

inline bool IsSpace(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(u8 c) { return static_cast<unsigned>(c - '0') < 10; }
inline u8 Fold(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c; }

using keybytes::BigEndian;
using keybytes::BytesCmp;
using keybytes::Load64;
using keybytes::WordCmp;

// Eight bytes with the first one lowest.
inline uint64_t LittleEndian(uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
    return w;
}

inline bool EightDigits(uint64_t w) {
    return ((w & 0xF0F0F0F0F0F0F0F0ULL) |
            (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) == 0x3333333333333333ULL;
}

// The value of eight ASCII digits, first digit lowest in w.
inline uint64_t EightDigitValue(uint64_t w) {
    w -= 0x3030303030303030ULL;
    w = w * 10 + (w >> 8);
    return (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// A-Z to a-z in all eight bytes at once; bytes with the high bit set are never letters.
inline uint64_t Fold64(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    const uint64_t low7 = w & (0x7F * ones);
    const uint64_t geA = low7 + (0x80 - 'A') * ones;
    const uint64_t gtZ = low7 + (0x80 - 'Z' - 1) * ones;
    const uint64_t upper = geA & ~gtZ & ~w & (0x80 * ones);
    return w | (upper >> 2);
}

// memcmp with A-Z folded, on n bytes.
inline int FoldCmp(const u8* a, const u8* b, std::size_t n) {
    if (n >= 8) {
        std::size_t i = 0;
        for (;; i += 8) {
            if (i + 8 > n) i = n - 8;  // the last word overlaps the one before
            uint64_t wa = Load64(a + i), wb = Load64(b + i);
            if (wa != wb) {
                wa = Fold64(wa);
                wb = Fold64(wb);
                if (wa != wb) return WordCmp(BigEndian(wa), BigEndian(wb));
            }
            if (i + 8 == n) return 0;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int d = Fold(a[i]) - Fold(b[i]);
        if (d) return d;
    }
    return 0;
}

// The field [B, E) of a record, as its real bytes plus what the logical record supplies after
// them: a '\n' if the field reaches the line end, then zero bytes.
struct Field {
    const u8* p;
    std::size_t n;  // real bytes in the field
    bool nl;        // the byte after them (still inside the field) is the line end
};

inline Field FieldOf(const Rec& r, uint64_t B, uint64_t E) {
    const u8* p = reinterpret_cast<const u8*>(r.p);
    if (B >= r.n) return {p, 0, B == r.n && E > B};
    const uint64_t e = E < r.n ? E : r.n;
    return {p + B, static_cast<std::size_t>(e - B), E > r.n};
}

// The real bytes of the field only: a number never reaches into the line end or the zeros after
// it, and white space up to them leads to no digits.
inline std::string_view Digits(const Rec& r, uint64_t B, uint64_t E) {
    if (B >= r.n) return {};
    const uint64_t e = E < r.n ? E : r.n;
    return {r.p + B, static_cast<std::size_t>(e - B)};
}

// Once the shorter field has run out of real bytes: it goes on with its line end if `otherNl`,
// then zeros; the longer one with its n real bytes at `rest`, then its line end if `nl`.
// Returns the sign of shorter against longer.
int TailVersus(const u8* rest, std::size_t n, bool nl, bool otherNl, bool fold) {
    std::size_t i = 0;
    if (otherNl) {
        const u8 c = fold ? Fold(rest[0]) : rest[0];
        if (c != '\n') return '\n' - c;
        i = 1;
    }
    // The other field is all zeros from here: any nonzero byte left here is larger.
    for (; i < n; ++i)
        if (rest[i]) return -1;
    return nl ? -1 : 0;
}

int CompareText(const Field& a, const Field& b, std::size_t len, bool fold) {
    const std::size_t m = a.n < b.n ? a.n : b.n;
    int c = fold ? FoldCmp(a.p, b.p, m) : BytesCmp(a.p, b.p, m);
    if (c || m == len) return c;
    if (a.n == b.n) return static_cast<int>(a.nl) - static_cast<int>(b.nl);
    if (a.n < b.n) return TailVersus(b.p + m, b.n - m, b.nl, a.nl, fold);
    return -TailVersus(a.p + m, a.n - m, a.nl, b.nl, fold);
}

template <class T>
inline int Order3(T a, T b) {
    return (a > b) - (a < b);
}

int CompareFloat(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return static_cast<int>(nb) - static_cast<int>(na);
    return Order3(a, b);
}

int CompareKeys(const KEYENTRY* k, const KEYENTRY* end, const Rec& A, const Rec& B) {
    for (; k != end; ++k) {
        const uint64_t b = k->Begin, e = b + k->Len;
        int r;
        switch (k->Num) {
            case 'n':
                if (k->Len == 0) continue;
                if (e <= A.n && e <= B.n) {  // the usual case: both fields are real bytes
                    const u8* pa = reinterpret_cast<const u8*>(A.p) + b;
                    const u8* pb = reinterpret_cast<const u8*>(B.p) + b;
                    r = k->Case == 'i' ? FoldCmp(pa, pb, k->Len) : BytesCmp(pa, pb, k->Len);
                } else {
                    r = CompareText(FieldOf(A, b, e), FieldOf(B, b, e), k->Len, k->Case == 'i');
                }
                break;
            case 'l':
                r = Order3(FieldLong(Digits(A, b, e)), FieldLong(Digits(B, b, e)));
                break;
            case 'f':
                r = CompareFloat(FieldFloat(Digits(A, b, e)), FieldFloat(Digits(B, b, e)));
                break;
            default:
                continue;
        }
        if (r) return k->Order == 'd' ? -r : r;
    }
    return 0;
}

}  // namespace

int comp(const KeyList& keys, const Rec* aa, const Rec* bb) {
    if (aa == bb) return 0;
    if (!aa) return 1;
    if (!bb) return -1;
    return CompareKeys(keys.data(), keys.data() + keys.size(), *aa, *bb);
}

std::size_t KeyEncoder::KeyAt(uint64_t off) const {
    std::size_t i = 0;
    while (i < keys_.size() && starts_[i] + sizes_[i] <= off) ++i;
    return i;
}

int KeyEncoder::CompareFrom(const Rec& a, const Rec& b, uint64_t off) const {
    if (off >= size_) return 0;
    const std::size_t i = off == 8 ? tiedKey_ : KeyAt(off);
    const KEYENTRY* k = keys_.data() + i;
    const KEYENTRY* end = keys_.data() + keys_.size();
    const uint64_t skip = off - starts_[i];
    if (skip && k->Num == 'n') {
        // The leading `skip` bytes of this text key are known to be equal.
        const uint64_t b0 = uint64_t{k->Begin} + skip, e = uint64_t{k->Begin} + k->Len;
        const std::size_t len = static_cast<std::size_t>(e - b0);
        int r;
        if (e <= a.n && e <= b.n) {  // the usual case: both fields are real bytes
            const u8* pa = reinterpret_cast<const u8*>(a.p) + b0;
            const u8* pb = reinterpret_cast<const u8*>(b.p) + b0;
            r = k->Case == 'i' ? FoldCmp(pa, pb, len) : BytesCmp(pa, pb, len);
        } else {
            r = CompareText(FieldOf(a, b0, e), FieldOf(b, b0, e), len, k->Case == 'i');
        }
        if (r) return k->Order == 'd' ? -r : r;
        ++k;
    }
    // A number whose leading bytes tied is compared whole: equal leading bytes cannot change
    // the result.
    return CompareKeys(k, end, a, b);
}

int64_t FieldLong(std::string_view field) {
    const u8* s = reinterpret_cast<const u8*>(field.data());
    const u8* end = s + field.size();
    while (s < end && IsSpace(*s)) ++s;
    bool neg = false;
    if (s < end && (*s == '+' || *s == '-')) neg = *s++ == '-';
    uint64_t v = 0;
    // Eighteen digits cannot overflow; only longer numbers pay for the range check.
    const u8* const start = s;
    while (end - s >= 8 && s - start <= 8) {
        const uint64_t w = LittleEndian(Load64(s));
        if (!EightDigits(w)) break;
        v = v * 100000000 + EightDigitValue(w);
        s += 8;
    }
    const u8* fast = end - start > 18 ? start + 18 : end;
    for (; s < fast && IsDigit(*s); ++s) v = v * 10 + (*s - '0');
    if (s == fast && s < end && IsDigit(*s)) {
        const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        for (; s < end && IsDigit(*s); ++s) {
            const unsigned d = *s - '0';
            if (v > (limit - d) / 10)
                return neg ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max();
            v = v * 10 + d;
        }
    }
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

namespace {

// A decimal span that from_chars found out of range: is it too large (rather than too small)?
// Only magnitudes beyond 1e308 or below 1e-323 get here, so the decimal order of magnitude
// (digits before the point, or minus the zeros after it, plus the exponent) decides.
bool TooLarge(const u8* s, const u8* end) {
    int64_t mag = 0;
    bool seen = false;  // a nonzero digit
    bool frac = false;
    for (; s < end && *s != 'e' && *s != 'E'; ++s) {
        if (*s == '.') {
            frac = true;
        } else if (!seen && *s == '0') {
            if (frac) --mag;
        } else {
            seen = true;
            if (frac) break;
            if (mag < (int64_t{1} << 40)) ++mag;
        }
    }
    while (s < end && *s != 'e' && *s != 'E') ++s;
    int64_t ex = 0;
    if (s < end) {
        ++s;
        const bool neg = s < end && *s == '-';
        if (s < end && (*s == '+' || *s == '-')) ++s;
        for (; s < end && IsDigit(*s); ++s)
            if (ex < (int64_t{1} << 40)) ex = ex * 10 + (*s - '0');
        if (neg) ex = -ex;
    }
    return mag + ex > 0;
}

}  // namespace

double FieldFloat(std::string_view field) {
    const u8* s = reinterpret_cast<const u8*>(field.data());
    const u8* end = s + field.size();
    while (s < end && IsSpace(*s)) ++s;
    bool neg = false;
    if (s < end && (*s == '+' || *s == '-')) neg = *s++ == '-';
    // from_chars takes a '-' of its own, which would accept "--5".
    if (s == end || *s == '-') return 0.0;
    double v = 0.0;
    const auto r =
        std::from_chars(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(end), v,
                        std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0.0;
    if (r.ec == std::errc::result_out_of_range)
        v = TooLarge(s, reinterpret_cast<const u8*>(r.ptr)) ? HUGE_VAL : 0.0;
    return neg ? -v : v;
}

namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;

inline uint64_t LongKey(int64_t v) { return static_cast<uint64_t>(v) ^ kSign; }

// An integer field of up to 18 characters holds at most that many digits, or a sign and one
// fewer, so its value moved above zero fits in fewer than eight bytes: the prefix then holds
// more of the keys, and fewer records tie on it.
struct IntRange {
    uint64_t bias = 0;  // what makes the least value 0
    uint32_t bytes = 8;
};

IntRange RangeOf(uint64_t len) {
    if (len == 0 || len > 18) return {};
    uint64_t top = 1;  // 10^len
    for (uint64_t i = 0; i < len; ++i) top *= 10;
    IntRange r;
    r.bias = top / 10 - 1;
    const uint64_t most = top - 1 + r.bias;
    r.bytes = 1;
    while (r.bytes < 8 && (most >> (8 * r.bytes)) != 0) ++r.bytes;
    return r;
}

// The value's normalised bytes at the top of a word.
inline uint64_t IntKey(int64_t v, uint64_t bias, uint32_t bytes) {
    if (bytes >= 8) return LongKey(v);
    return (static_cast<uint64_t>(v) + bias) << (8 * (8 - bytes));
}

// IEEE total order, with -0 as +0 and every NaN as 0, below -inf (which maps to 0x000F...F).
inline uint64_t FloatKey(double v) {
    if (std::isnan(v)) return 0;
    if (v == 0) return kSign;
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    return (bits & kSign) ? ~bits : bits ^ kSign;
}

inline uint64_t TopBytes(std::size_t n) {
    return n >= 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * n));
}

inline void PutBig(unsigned char* out, uint64_t v) {
    v = BigEndian(v);
    std::memcpy(out, &v, sizeof v);
}

// The first `take` (at most 8) bytes of a text field at the top of a word, padding included.
inline uint64_t TextWord(const Rec& r, uint64_t begin, uint32_t take, bool fold) {
    uint64_t w;
    if (begin + 8 <= r.n) {
        w = Load64(reinterpret_cast<const u8*>(r.p) + begin);
    } else {
        u8 buf[8] = {};
        for (uint32_t i = 0; i < take; ++i) {
            const uint64_t pos = begin + i;
            if (pos < r.n)
                buf[i] = static_cast<u8>(r.p[pos]);
            else {
                if (pos == r.n) buf[i] = '\n';
                break;
            }
        }
        w = Load64(buf);
    }
    if (fold) w = Fold64(w);
    return BigEndian(w);
}

}  // namespace

KeyEncoder::KeyEncoder(const KeyList& keys) : keys_(keys) {
    std::size_t used = 0;  // prefix bytes given out so far
    for (const KEYENTRY& k : keys_) {
        std::size_t bytes;
        uint64_t bias = 0;
        char kind;
        switch (k.Num) {
            case 'n':
                bytes = k.Len;
                kind = k.Case == 'i' ? 'i' : 'c';
                break;
            case 'l': {
                const IntRange range = RangeOf(k.Len);
                bytes = range.bytes;
                bias = range.bias;
                kind = 'l';
                break;
            }
            case 'f':
                bytes = 8;
                kind = 'f';
                break;
            default:
                bytes = 0;
                kind = 0;
        }
        biases_.push_back(bias);
        starts_.push_back(size_);
        sizes_.push_back(bytes);
        size_ += bytes;
        std::size_t take = 0;
        if (bytes && used < 8) {
            take = bytes < 8 - used ? bytes : 8 - used;
            Piece& pc = pieces_[npieces_++];
            pc.begin = k.Begin;
            pc.end = uint64_t{k.Begin} + k.Len;
            pc.take = static_cast<uint32_t>(take);
            pc.shift = static_cast<uint32_t>(8 * used);
            pc.mask = TopBytes(take);
            pc.kind = kind;
            pc.desc = k.Order == 'd';
            pc.bias = bias;
            pc.bytes = static_cast<uint32_t>(bytes);
            used += take;
        }
    }
    uint64_t numbersEnd = 0;  // where the last number's normalised bytes end
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].Num == 'l' || keys_[i].Num == 'f') numbersEnd = starts_[i] + sizes_[i];
    if (numbersEnd > 8)
        tieWords_ = std::min<std::size_t>(kMaxTieWords, static_cast<std::size_t>((numbersEnd - 1) / 8));
    whole_ = size_ <= 8;
    tiedKey_ = KeyAt(8);
    oneText_ =
        npieces_ == 1 && pieces_[0].take == 8 && (pieces_[0].kind == 'c' || pieces_[0].kind == 'i');
    if (!whole_ && tiedKey_ + 1 == keys_.size()) {
        const KEYENTRY& k = keys_[tiedKey_];
        if (k.Num == 'n' && k.Case != 'i' && k.Order != 'd') {
            tailBegin_ = uint64_t{k.Begin} + (8 - starts_[tiedKey_]);
            tailEnd_ = uint64_t{k.Begin} + k.Len;
        }
    }
}

uint64_t KeyEncoder::Prefix(Rec r) const {
    if (oneText_) {
        const Piece& pc = pieces_[0];
        const uint64_t w = TextWord(r, pc.begin, 8, pc.kind == 'i');
        return pc.desc ? ~w : w;
    }
    uint64_t prefix = 0;
    for (const Piece *pc_ = pieces_, *last = pieces_ + npieces_; pc_ != last; ++pc_) {
        const Piece& pc = *pc_;
        uint64_t w;
        switch (pc.kind) {
            case 'c':
                w = TextWord(r, pc.begin, pc.take, false);
                break;
            case 'i':
                w = TextWord(r, pc.begin, pc.take, true);
                break;
            case 'l':
                w = IntKey(FieldLong(Digits(r, pc.begin, pc.end)), pc.bias, pc.bytes);
                break;
            default:
                w = FloatKey(FieldFloat(Digits(r, pc.begin, pc.end)));
                break;
        }
        if (pc.desc) w = ~w;
        prefix |= (w & pc.mask) >> pc.shift;
    }
    return prefix;
}

uint64_t KeyEncoder::Word(Rec r, uint64_t off) const {
    if (off == 0) return Prefix(r);
    uint64_t word = 0;
    uint64_t filled = 0;
    for (std::size_t i = KeyAt(off); i < keys_.size() && filled < 8; ++i) {
        if (!sizes_[i]) continue;
        const KEYENTRY& k = keys_[i];
        const uint64_t at = off + filled - starts_[i];  // position inside this key's bytes
        const uint64_t room = sizes_[i] - at;
        const uint64_t take = room < 8 - filled ? room : 8 - filled;
        uint64_t w;
        switch (k.Num) {
            case 'n':
                w = TextWord(r, uint64_t{k.Begin} + at, static_cast<uint32_t>(take), k.Case == 'i');
                break;
            case 'l':
                w = IntKey(FieldLong(Digits(r, k.Begin, uint64_t{k.Begin} + k.Len)), biases_[i],
                           static_cast<uint32_t>(sizes_[i]))
                    << (8 * at);
                break;
            default:
                w = FloatKey(FieldFloat(Digits(r, k.Begin, uint64_t{k.Begin} + k.Len))) << (8 * at);
                break;
        }
        if (k.Order == 'd') w = ~w;
        word |= (w & TopBytes(static_cast<std::size_t>(take))) >> (8 * filled);
        filled += take;
    }
    return word;
}

void KeyEncoder::Words(Rec r, uint64_t off, uint64_t* out, std::size_t n) const {
    std::fill(out, out + n, uint64_t{0});
    const uint64_t end = off + 8 * n;
    for (std::size_t i = KeyAt(off); i < keys_.size() && starts_[i] < end; ++i) {
        if (!sizes_[i]) continue;
        const KEYENTRY& k = keys_[i];
        uint64_t number = 0;
        if (k.Num == 'l')
            number = IntKey(FieldLong(Digits(r, k.Begin, uint64_t{k.Begin} + k.Len)), biases_[i],
                            static_cast<uint32_t>(sizes_[i]));
        else if (k.Num == 'f')
            number = FloatKey(FieldFloat(Digits(r, k.Begin, uint64_t{k.Begin} + k.Len)));
        const uint64_t to = std::min(end, starts_[i] + sizes_[i]);
        for (uint64_t pos = std::max(off, starts_[i]); pos < to;) {
            const uint64_t at = pos - starts_[i];  // position inside this key's bytes
            const uint64_t filled = (pos - off) % 8;
            const uint64_t take = std::min<uint64_t>(8 - filled, to - pos);
            uint64_t w = k.Num == 'n' ? TextWord(r, uint64_t{k.Begin} + at,
                                                 static_cast<uint32_t>(take), k.Case == 'i')
                                      : number << (8 * at);
            if (k.Order == 'd') w = ~w;
            out[(pos - off) / 8] |= (w & TopBytes(static_cast<std::size_t>(take))) >> (8 * filled);
            pos += take;
        }
    }
}

void KeyEncoder::Encode(Rec r, unsigned char* out) const {
    for (const KEYENTRY& k : keys_) {
        const uint64_t b = k.Begin, e = b + k.Len;
        unsigned char* start = out;
        switch (k.Num) {
            case 'n': {
                const Field f = FieldOf(r, b, e);
                if (f.n) std::memcpy(out, f.p, f.n);
                if (k.Case == 'i')
                    for (std::size_t i = 0; i < f.n; ++i) out[i] = Fold(out[i]);
                if (f.n < k.Len) {
                    std::memset(out + f.n, 0, k.Len - f.n);
                    if (f.nl) out[f.n] = '\n';
                }
                out += k.Len;
                break;
            }
            case 'l': {
                const std::size_t i = static_cast<std::size_t>(&k - keys_.data());
                unsigned char word[8];
                PutBig(word, IntKey(FieldLong(Digits(r, b, e)), biases_[i],
                                    static_cast<uint32_t>(sizes_[i])));
                std::memcpy(out, word, static_cast<std::size_t>(sizes_[i]));
                out += sizes_[i];
                break;
            }
            case 'f':
                PutBig(out, FloatKey(FieldFloat(Digits(r, b, e))));
                out += 8;
                break;
            default:
                break;
        }
        if (k.Order == 'd')
            for (unsigned char* q = start; q < out; ++q) *q = static_cast<unsigned char>(~*q);
    }
}

}  // namespace merva

namespace merva {

std::string KeyRangeProblem(const KEYENTRY& k, uint64_t recLen) {
    if (uint64_t{k.Begin} + 1 > recLen)
        return "column " + std::to_string(uint64_t{k.Begin} + 1) + " is past the record length " +
               std::to_string(recLen);
    if (k.Len > recLen)
        return "length " + std::to_string(k.Len) + " is longer than the record length " +
               std::to_string(recLen);
    return {};
}

void CheckKeysFit(const std::vector<KEYENTRY>& keys, const std::vector<std::string>& args,
                  uint64_t recLen) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const KEYENTRY& k = keys[i];
        const std::string why = KeyRangeProblem(k, recLen);
        if (why.empty()) continue;
        if (i < args.size() && !args[i].empty()) InvalArgu(args[i], why);
        InvalArgu("-k" + std::to_string(uint64_t{k.Begin} + 1) + ":" + std::to_string(k.Len), why);
    }
}

}  // namespace merva
