// comp and the key prefix encoder against the reference comparison, on arbitrary records and keys.
//
// Input: a first line of key tokens (Begin:Len[:OCN], see ParseKeyTokens), then up to six
// records, one per line (a record never holds '\n', which is its line end).
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/keys/keys.h"
#include "fuzz/fuzz_util.h"
#include "tests/reference.h"

using namespace merva;
using merva::fuzz::Mismatch;
using merva::fuzz::Show;

namespace {

constexpr std::size_t kMaxKeys = 10;
constexpr std::size_t kMaxRecords = 6;
// Normalised strings up to this size are built in full and compared too.
constexpr std::size_t kMaxEncoded = 1 << 16;

int Sign(int64_t v) { return (v > 0) - (v < 0); }

// A record in a heap block of exactly its size, so that reading past its end is caught.
struct HeapRec {
    std::unique_ptr<char[]> bytes;
    std::string copy;
    Rec rec;
    explicit HeapRec(std::string_view s) : bytes(new char[s.size()]), copy(s) {
        if (!s.empty()) std::memcpy(bytes.get(), s.data(), s.size());
        rec = Rec{bytes.get(), s.size()};
    }
};

// The reference builds whole slots, so keys reaching past both records are cut where the slots
// hold only zeros: beyond the longer record's line end nothing can differ.
MERVA_NO_COVERAGE std::vector<KEYENTRY> ClipForReference(const std::vector<KEYENTRY>& keys, std::size_t longest) {
    std::vector<KEYENTRY> out = keys;
    const uint64_t limit = longest + 1;
    for (KEYENTRY& k : out) {
        const uint64_t end = std::min<uint64_t>(uint64_t{k.Begin} + k.Len, limit);
        const uint64_t begin = std::min<uint64_t>(k.Begin, end);
        k.Begin = static_cast<uint32_t>(begin);
        k.Len = static_cast<uint32_t>(end - begin);
    }
    return out;
}

std::string Context(const std::vector<KEYENTRY>& keys, const std::string& a, const std::string& b) {
    return "keys " + Show(keys) + " a " + Show(a) + " b " + Show(b);
}

// The real bytes of a key's field: what a number is read from.
std::string_view FieldBytes(std::string_view rec, const KEYENTRY& k) {
    const uint64_t b = std::min<uint64_t>(k.Begin, rec.size());
    const uint64_t e = std::min<uint64_t>(uint64_t{k.Begin} + k.Len, rec.size());
    return rec.substr(b, e - b);
}

void CheckNumbers(std::string_view field) {
    const std::string s(field);
    const int64_t l = FieldLong(field), rl = ref::LongValue(s);
    if (l != rl)
        Mismatch("FieldLong " + Show(field) + " = " + std::to_string(l) + ", reference " +
                 std::to_string(rl));
    const double f = FieldFloat(field), rf = ref::FloatValue(s);
    if (std::isnan(f) != std::isnan(rf) || (!std::isnan(f) && f != rf)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, " = %.17g, reference %.17g", f, rf);
        Mismatch("FieldFloat " + Show(field) + buf);
    }
}

MERVA_NO_COVERAGE uint64_t BigEndianPrefix(const std::vector<unsigned char>& enc) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (i < enc.size() ? enc[i] : 0);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto [header, body] = fuzz::SplitHeader(in);
    const std::vector<KEYENTRY> keys = fuzz::ParseKeyTokens(header, kMaxKeys);

    std::vector<std::string> texts;
    for (std::size_t pos = 0; texts.size() < kMaxRecords;) {
        const std::size_t nl = body.find('\n', pos);
        texts.emplace_back(body.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<std::unique_ptr<HeapRec>> recs;
    std::size_t longest = 0;
    for (const std::string& t : texts) {
        recs.push_back(std::make_unique<HeapRec>(t));
        longest = std::max(longest, t.size());
    }
    const std::vector<KEYENTRY> clipped = ClipForReference(keys, longest);
    const KeyEncoder enc(keys);
    const bool encodeWhole = enc.Size() <= kMaxEncoded;

    for (const auto& r : recs) {
        for (const KEYENTRY& k : keys)
            if (k.Num == 'l' || k.Num == 'f') CheckNumbers(FieldBytes(r->copy, k));
        if (comp(keys, &r->rec, nullptr) != -1 || comp(keys, nullptr, &r->rec) != 1)
            Mismatch("a null record must sort after " + Show(r->copy));
        // The same record in another block compares equal.
        HeapRec twin(r->copy);
        if (comp(keys, &r->rec, &twin.rec) != 0)
            Mismatch("record unequal to its copy: " + Context(keys, r->copy, r->copy));
        if (enc.Prefix(r->rec) != enc.Prefix(twin.rec))
            Mismatch("prefix differs for equal bytes: " + Context(keys, r->copy, r->copy));
    }
    if (comp(keys, nullptr, nullptr) != 0) Mismatch("two null records must compare equal");

    std::vector<std::vector<unsigned char>> encoded(recs.size());
    if (encodeWhole) {
        for (std::size_t i = 0; i < recs.size(); ++i) {
            encoded[i].resize(enc.Size());
            enc.Encode(recs[i]->rec, encoded[i].data());
            const uint64_t p = enc.Prefix(recs[i]->rec);
            if (p != BigEndianPrefix(encoded[i]))
                Mismatch("prefix is not the first 8 normalised bytes: keys " + Show(keys) +
                         " record " + Show(recs[i]->copy));
        }
    }

    for (std::size_t i = 0; i < recs.size(); ++i) {
        for (std::size_t j = 0; j < recs.size(); ++j) {
            if (i == j) continue;
            const HeapRec& A = *recs[i];
            const HeapRec& B = *recs[j];
            const int got = Sign(comp(keys, &A.rec, &B.rec));
            const int want = ref::Compare(clipped, A.copy, B.copy);
            if (got != want)
                Mismatch("comp " + std::to_string(got) + ", reference " + std::to_string(want) +
                         ": " + Context(keys, A.copy, B.copy));
            const uint64_t pa = enc.Prefix(A.rec), pb = enc.Prefix(B.rec);
            if (pa != pb) {
                if ((pa < pb ? -1 : 1) != got)
                    Mismatch("prefix order disagrees with comp " + std::to_string(got) + ": " +
                             Context(keys, A.copy, B.copy));
            } else {
                const int tied = Sign(enc.CompareTied(A.rec, B.rec));
                if (tied != got)
                    Mismatch("CompareTied " + std::to_string(tied) + ", comp " +
                             std::to_string(got) + ": " + Context(keys, A.copy, B.copy));
                if (enc.PrefixIsWhole() && got != 0)
                    Mismatch("whole prefixes equal but comp " + std::to_string(got) + ": " +
                             Context(keys, A.copy, B.copy));
                // Word by word, as tied records are settled: the first word that differs, or
                // the comparison past the last one compared, must give comp's answer.
                uint64_t off = 8;
                for (int level = 0; level < 4 && off < enc.Size(); ++level, off += 8) {
                    const uint64_t wa = enc.Word(A.rec, off), wb = enc.Word(B.rec, off);
                    if (wa != wb) break;
                }
                const int w = off < enc.Size() && enc.Word(A.rec, off) != enc.Word(B.rec, off)
                                  ? (enc.Word(A.rec, off) < enc.Word(B.rec, off) ? -1 : 1)
                                  : Sign(enc.CompareFrom(A.rec, B.rec, off));
                if (w != got)
                    Mismatch("words from 8 give " + std::to_string(w) + ", comp " +
                             std::to_string(got) + ": " + Context(keys, A.copy, B.copy));
            }
            if (encodeWhole) {
                const int e = encoded[i].empty()
                                  ? 0
                                  : Sign(std::memcmp(encoded[i].data(), encoded[j].data(),
                                                     encoded[i].size()));
                if (e != got)
                    Mismatch("normalised order " + std::to_string(e) + ", comp " +
                             std::to_string(got) + ": " + Context(keys, A.copy, B.copy));
            }
        }
    }
    for (const auto& r : recs)
        if (std::memcmp(r->bytes.get(), r->copy.data(), r->copy.size()) != 0)
            Mismatch("a comparison changed the record " + Show(r->copy));
    return 0;
}
