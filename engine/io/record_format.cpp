#include "engine/io/record_format.h"

#include <algorithm>

namespace merva {

// Byte-wide counters, emptied before they can wrap, stay in vector registers: several times
// faster than std::count, which widens every byte to 64 bits.
uint64_t CountLineEnds(const char* p, uint64_t n) {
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

}  // namespace merva
