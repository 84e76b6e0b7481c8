// Byte strings compared in words: what the key comparison and the sort's inlined ties share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace merva::keybytes {

using u8 = unsigned char;

inline uint64_t Load64(const u8* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline uint64_t BigEndian(uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
}

inline int WordCmp(uint64_t wa, uint64_t wb) { return wa < wb ? -1 : 1; }

// memcmp, with short fields done in words (no call) and the last word overlapping the one before.
inline int BytesCmp(const u8* a, const u8* b, std::size_t n) {
    if (n > 32) return std::memcmp(a, b, n);
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t wa = Load64(a + i), wb = Load64(b + i);
            if (wa != wb) return WordCmp(BigEndian(wa), BigEndian(wb));
        }
        if (i < n) {
            const uint64_t wa = Load64(a + n - 8), wb = Load64(b + n - 8);
            if (wa != wb) return WordCmp(BigEndian(wa), BigEndian(wb));
        }
        return 0;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] - b[i];
    return 0;
}

}  // namespace merva::keybytes
