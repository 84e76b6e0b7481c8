// Sort keys and the one record comparison every ordering decision goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/keys/bytes.h"

namespace merva {

// One sort key: the field [Begin, Begin + Len) of a record.
struct KEYENTRY {
    uint32_t Begin = 0;
    uint32_t Len = 0;
    char Order = 'a';  // 'a' ascending, 'd' descending
    char Case = 'c';   // 'c' case-sensitive, 'i' case-insensitive
    char Num = 'n';    // 'n' text, 'l' long integer, 'f' floating point
    friend bool operator==(const KEYENTRY&, const KEYENTRY&) = default;
};
using KeyEntry = KEYENTRY;


// A record as the comparison sees it: its bytes without the line end. The logical record is
// these bytes, then '\n', then zero bytes as far as any key reaches.
struct Rec {
    const char* p = nullptr;
    uint64_t n = 0;
    std::string_view view() const { return {p, static_cast<std::size_t>(n)}; }
};

using KeyList = std::vector<KEYENTRY>;

// Appends the whole-record key (Begin 0, Len recLen, ascending case-sensitive text); code 35 on
// allocation failure.
void DefKeySpecified(std::vector<KEYENTRY>& keys, uint32_t recLen);

// What keeps key k from fitting records of recLen characters (its start column or its length
// beyond it), or empty when it fits.
std::string KeyRangeProblem(const KEYENTRY& k, uint64_t recLen);

// Code 2 for the first of `keys` that does not fit records of recLen characters, named as the
// user wrote it (the same place in `args`) or by its columns.
void CheckKeysFit(const std::vector<KEYENTRY>& keys, const std::vector<std::string>& args,
                  uint64_t recLen);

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
// exactly comp's order (text bytes, lower-cased for 'i'; integers big-endian, moved above zero in
// as few bytes as the field's width allows, else sign-flipped in eight; floats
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
    int CompareTied(const Rec& a, const Rec& b) const {
        if (whole_) return 0;
        // The common case done here, where the sorts inline it: what is left after the prefix is
        // the rest of one ascending text key, and both records hold all of it.
        if (tailEnd_ != 0 && tailEnd_ <= a.n && tailEnd_ <= b.n)
            return keybytes::BytesCmp(reinterpret_cast<const unsigned char*>(a.p) + tailBegin_,
                                      reinterpret_cast<const unsigned char*>(b.p) + tailBegin_,
                                      static_cast<std::size_t>(tailEnd_ - tailBegin_));
        return CompareFrom(a, b, 8);
    }
    // comp's result for two records whose first `off` normalised bytes are equal.
    int CompareFrom(const Rec& a, const Rec& b, uint64_t off) const;
    // Length of the whole normalised string, and the string itself (Size() bytes at out).
    uint64_t Size() const { return size_; }
    void Encode(Rec r, unsigned char* out) const;
    // Normalised bytes [off, off + 8) as a big-endian number, zeros past Size(); Word(r, 0) is
    // Prefix(r). Comparing the words at 0, 8, 16, ... in turn is comparing with comp, and each
    // number in a field is converted once per word it reaches into.
    uint64_t Word(Rec r, uint64_t off) const;
    // Word(r, off), Word(r, off + 8), ... into out[0, n), each number converted once though it
    // reaches into two words (a float after a short key did, twice per record a merge ties on).
    void Words(Rec r, uint64_t off, uint64_t* out, std::size_t n) const;
    // How many words after the prefix reach the last number of the keys (at most kMaxTieWords):
    // carried beside a record that is compared many times, they spare converting it each time.
    std::size_t TieWords() const { return tieWords_; }
    static constexpr std::size_t kMaxTieWords = 7;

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
        uint64_t bias;   // an integer's: see sizes_
        uint32_t bytes;
    };

    // The first key whose normalised bytes reach past `off`, or keys_.size().
    std::size_t KeyAt(uint64_t off) const;

    KeyList keys_;
    std::vector<uint64_t> starts_;  // where each key's normalised bytes begin
    std::vector<uint64_t> sizes_;   // and how many there are (fewer than 8 for a short integer)
    std::vector<uint64_t> biases_;  // what moves a short integer's least value to 0
    bool whole_ = false;
    bool oneText_ = false;  // the prefix is eight bytes of one text key
    uint64_t size_ = 0;
    std::size_t tieWords_ = 0;
    std::size_t tiedKey_ = 0;  // KeyAt(8): where the comparison of tied prefixes starts
    // When the last key is an ascending case-sensitive text key and the prefix ends inside it:
    // the columns [tailBegin_, tailEnd_) of that key after the prefix; tailEnd_ 0 otherwise.
    uint64_t tailBegin_ = 0;
    uint64_t tailEnd_ = 0;
    Piece pieces_[8];
    std::size_t npieces_ = 0;
};

}  // namespace merva
