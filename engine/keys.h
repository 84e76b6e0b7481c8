// Sort keys and the one record comparison every ordering decision goes through.
#pragma once

#include <cstddef>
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
// exhausted run) sorts after every real record. Never writes into a record. An Order other than
// 'd' counts as ascending, a Case other than 'i' as case-sensitive; a key with any other Num
// compares equal.
int comp(const KeyList& keys, const Rec* aa, const Rec* bb);

// The numeric value of a field, as the comparison converts it: atol's rules, exact within 64 bits
// and saturating beyond; atof's rules in the C locale (no hexadecimal), 0 when there is no number.
int64_t FieldLong(std::string_view field);
double FieldFloat(std::string_view field);

// Normalised keys: every key of a record turned into bytes whose plain unsigned byte order is
// exactly comp's order (text bytes, lower-cased for 'i'; integers sign-flipped big-endian; floats
// in IEEE total order with NaN first and -0 = +0; every byte complemented for a descending key).
// Prefix gives the first 8 of those bytes as a big-endian number, so comparing prefixes as
// integers agrees with comp wherever they differ.
class KeyEncoder {
public:
    explicit KeyEncoder(const KeyList& keys);
    uint64_t Prefix(Rec r) const;
    // True when the prefix holds all normalised key bytes, so equal prefixes mean equal records.
    bool PrefixIsWhole() const { return whole_; }
    // comp's result for two records whose prefixes are equal: what the prefix settled (whole
    // keys, and the leading bytes of a text key) is not compared again.
    int CompareTied(const Rec& a, const Rec& b) const;
    // How many leading keys lie wholly inside the prefix.
    std::size_t KeysInPrefix() const { return keysInPrefix_; }
    // Length of the whole normalised string, and the string itself (Size() bytes at out).
    std::size_t Size() const { return size_; }
    void Encode(Rec r, unsigned char* out) const;

private:
    // One key's share of the prefix: its first `take` normalised bytes (a text field from column
    // `begin`), placed `shift` bits below the top of the prefix.
    struct Piece {
        uint64_t begin;
        uint64_t end;  // Begin + Len
        uint32_t take;
        uint32_t shift;
        uint64_t mask;  // the top `take` bytes of a 64-bit word
        char kind;      // 'c' text, 'i' folded text, 'l', 'f'
        bool desc;
    };

    KeyList keys_;
    bool whole_ = false;
    bool oneText_ = false;  // the prefix is eight bytes of one text key
    std::size_t keysInPrefix_ = 0;
    uint32_t tiedSkip_ = 0;  // bytes of key keysInPrefix_ (a text key) inside the prefix
    std::size_t size_ = 0;
    Piece pieces_[8];
    std::size_t npieces_ = 0;
};

}  // namespace merva
