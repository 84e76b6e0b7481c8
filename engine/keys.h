// Sort keys and the one record comparison every ordering decision goes through.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/state.h"

namespace merva {

// A record as the comparison sees it: its bytes without the line end. The logical record is
// these bytes, then '\n', then zero bytes as far as any key reaches.
struct Rec {
    const char* p = nullptr;
    uint64_t n = 0;
    std::string_view view() const { return {p, static_cast<std::size_t>(n)}; }
};

using KeyList = std::vector<KEYENTRY>;

// Appends the whole-record key (Begin 0, Len RecLen, ascending case-sensitive text); code 35 on
// allocation failure.
void DefKeySpecified(ProgramState& S);

// Negative: *aa sorts before *bb; 0: equal under all keys; positive: after. A null record (an
// exhausted run) sorts after every real record. Never writes into a record.
int comp(const KeyList& keys, const Rec* aa, const Rec* bb);

// The numeric value of a field, as the comparison converts it: atol's rules, exact within 64 bits
// and saturating beyond; atof's rules in the C locale (no hexadecimal), 0 when there is no number.
int64_t FieldLong(std::string_view field);
double FieldFloat(std::string_view field);

// Normalised keys: every key of a record turned into bytes whose plain unsigned byte order is
// exactly comp's order (text bytes, lower-cased for 'i'; integers sign-flipped big-endian; floats
// in IEEE total order with NaN first and -0 = +0; every byte complemented for a descending key).
// KeyPrefix gives the first 8 of those bytes as a big-endian number, so comparing prefixes as
// integers agrees with comp wherever they differ.
class KeyEncoder {
public:
    explicit KeyEncoder(const KeyList& keys);
    uint64_t Prefix(Rec r) const;
    // True when the prefix holds all normalised key bytes, so equal prefixes mean equal records.
    bool PrefixIsWhole() const { return whole_; }

private:
    KeyList keys_;
    bool whole_ = false;
};

}  // namespace merva
