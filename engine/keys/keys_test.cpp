/*
 * Checks that several routes to a record order give the same answer: comp on the raw records, the
 * full normalised byte strings, the eight-byte prefixes with their tie comparison, single words
 * and word spans, and a reference model. Hand-written cases carry the expected sign and pass
 * through one shared checker, while other tests pin exact parsed values and exact key bytes. A
 * seeded random test then builds pools of similar records and compares them pair by pair. Most
 * record reads go through heap blocks of the exact record length, whose owner has to outlive the
 * view passed to the code under test.
 */
#include "engine/keys/keys.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "engine/base/errors.h"
#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using namespace std::string_literals;

// Comparisons promise only a sign, and the size varies by route: a short text field returns the
// byte difference, so 'a' against 'B' gives 31, while a word comparison gives 1.
int Sign(int v) { return (v > 0) - (v < 0); }

// A key as the command line writes it: 1-based column, length, then any of the letters
// d (descending), i (case-insensitive), l (long), f (float).
KEYENTRY K(uint32_t col, uint32_t len, std::string_view flags = "") {
    // col has to be at least 1, since 0 would wrap to 4294967295 in the unsigned subtraction.
    KEYENTRY k{col - 1, len, 'a', 'c', 'n'};
    for (char f : flags) {
        if (f == 'd') k.Order = 'd';
        if (f == 'i') k.Case = 'i';
        // 'x' is stored as it stands to build a key whose Num no comparison handles. If several
        // type letters are given, the last one wins.
        if (f == 'l' || f == 'f' || f == 'x') k.Num = f;
    }
    return k;
}

// The result borrows the string's characters. A temporary argument therefore works only when the
// Rec is used up within the same full expression, as in enc.Prefix(R("ab")).
Rec R(const std::string& s) { return Rec{s.data(), s.size()}; }

// A record in a heap block of exactly its length (none for an empty one), so that a read past
// its end shows under the address sanitizer.
struct Exact {
    explicit Exact(const std::string& s) : bytes(s.begin(), s.end()) {}
    // The view points into bytes, so it is valid only while this Exact lives.
    Rec rec() const { return Rec{bytes.data(), bytes.size()}; }
    std::vector<char> bytes;
};

// The two Rec objects have distinct addresses even when a equals b, so comp cannot take its
// same-pointer shortcut and has to work through the keys.
int Comp(const KeyList& keys, const std::string& a, const std::string& b) {
    const Exact x(a), y(b);
    const Rec ra = x.rec(), rb = y.rec();
    return comp(keys, &ra, &rb);
}

// The string is sized to Size() before Encode runs, because Encode writes through a bare pointer
// and does not check for room. The temporary Exact lives until the call returns.
std::string Normalised(const KeyEncoder& enc, const std::string& r) {
    std::string out(enc.Size(), '\0');
    enc.Encode(Exact(r).rec(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Two strings from one encoder have the same length, so the sign comes from the first differing
// byte and never from a length difference.
int MemcmpSign(const std::string& x, const std::string& y) {
    return Sign(x.compare(y));  // std::string compares as unsigned bytes
}

// Everything that has to agree with comp on one ordered pair: comp both ways, the full
// normalised strings, the prefix, the comparison of tied prefixes, and the
// reference model. `want` is the sign comp must give for (a, b).
void ExpectOrder(const KeyList& keys, const std::string& a, const std::string& b, int want,
                 const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Sign(Comp(keys, a, b)), want);
    // Swapping the arguments must flip the sign. This catches a branch that handles only one side
    // being the shorter, as in the text comparison past a record's end.
    EXPECT_EQ(Sign(Comp(keys, b, a)), -want);
    EXPECT_EQ(Sign(ref::Compare(keys, a, b)), want);

    // One encoder serves both records, since normalised bytes and prefixes are comparable only
    // when they come from the same key list.
    const KeyEncoder enc(keys);
    EXPECT_EQ(MemcmpSign(Normalised(enc, a), Normalised(enc, b)), want);
    const Exact xa(a), xb(b);
    const uint64_t pa = enc.Prefix(xa.rec()), pb = enc.Prefix(xb.rec());
    // Different prefixes must settle the order by themselves. Equal ones hand over to CompareTied,
    // which requires that equality: kLong + "X" and kLong + "Y" share the prefix "12345678" and
    // are told apart only there.
    if (pa != pb) {
        EXPECT_EQ(pa < pb ? -1 : 1, want);
    } else {
        EXPECT_EQ(Sign(enc.CompareTied(xa.rec(), xb.rec())), want);
    }
    // With a whole prefix the equivalence has to hold both ways: equal records give equal
    // prefixes, and a tie means the records are equal under all keys.
    if (enc.PrefixIsWhole()) {
        EXPECT_EQ(pa == pb, want == 0);
    }
}

struct CompCase {
    const char* what;
    std::string a, b;
    KeyList keys;
    int want;
};

// At twenty characters it outruns the eight-byte prefix, so whatever is appended can only matter
// in the tie comparison. It has to be defined above the table, whose rows read it during their own
// initialisation.
const std::string kLong = "1234567890abcdefghij";

// Rows about record ends rest on the implied line end and zeros. Under K(1, 4), "AB" reads as A,
// B, 10, 0 and "ABC" as A, B, 67, 10, so 10 against 67 gives -1; a tab is 9 and sorts below the
// line end. Strings with a NUL need the s suffix, or their length would stop at it. In "1\0002"
// the octal escape takes three digits, leaving '2' as a separate character.
const CompCase kCompCases[] = {
    // Text, and where a field runs past a record.
    {"text field equal on its columns", "ABC", "ABD", {K(1, 2)}, 0},
    {"second key descending decides", "ABC", "ABD", {K(1, 2), K(3, 1, "d")}, 1},
    {"line end before C", "AB", "ABC", {K(1, 4)}, -1},
    {"tab below the line end", "AB\t", "AB", {K(1, 4)}, -1},
    {"tab below the line end, field ends on it", "AB\t", "AB", {K(1, 3)}, -1},
    {"field past both ends is zeros", "A", "", {K(3, 5)}, 0},
    {"field begins beyond both line ends", "X", "Y", {K(5, 3)}, 0},
    {"line end against zeros", "AB", "A", {K(3, 2)}, 1},
    {"line end against a byte", "A", "AB", {K(2, 1)}, -1},
    {"zeros against NUL data, then a byte", "A", "A\n\0B"s, {K(3, 3)}, -1},
    {"zeros against NUL data only", "AB", "AB\n\0"s, {K(4, 1)}, 0},
    {"longer record, rest past the field", "ABCD", "ABC", {K(1, 3)}, 0},
    {"unsigned bytes", "\x80", "a", {K(1, 1)}, 1},
    {"length 0 key", "A", "B", {K(1, 0)}, 0},
    {"descending text", "ABC", "ABD", {K(1, 3, "d")}, 1},
    {"descending past the end", "AB", "ABC", {K(1, 4, "d")}, 1},
    {"long text keys differ after the prefix", kLong + "X", kLong + "Y", {K(1, 30)}, -1},
    {"NUL inside a field is data", "A\0B"s, "A\0C"s, {K(1, 3)}, -1},
    {"NUL against the line end", "A\0"s, "A", {K(1, 3)}, -1},
    {"NUL record against empty", "\0"s, "", {K(1, 2)}, -1},
    // Case-insensitive.
    {"case folded", "abc", "ABC", {K(1, 3, "i")}, 0},
    {"_ before a", "_", "a", {K(1, 1, "i")}, -1},
    {"_ before A", "_", "A", {K(1, 1, "i")}, -1},
    {"_ after A when case counts", "_", "A", {K(1, 1)}, 1},
    {"only A-Z fold", "\xC4", "\xE4", {K(1, 1, "i")}, -1},
    {"@ and [ stay", "@[", "`{", {K(1, 2, "i")}, -1},
    {"folded words differ in the first eight", "ABCDEFGH", "abcdefgi", {K(1, 8, "i")}, -1},
    {"folded long fields", "ABCDEFGHIJKLMNOPz", "abcdefghijklmnopY", {K(1, 17, "i")}, 1},
    {"folded equal, record longer", "HeLLo wOrLd!", "hello world", {K(1, 11, "i")}, 0},
    // Long integers.
    {"7 before 42", "  42", "7", {K(1, 4, "l")}, 1},
    {"-5 before 0", " -5", "0", {K(1, 3, "l")}, -1},
    {"12ab is 12", "12ab", "12", {K(1, 4, "l")}, 0},
    {"12ab before 13", "12ab", "13", {K(1, 4, "l")}, -1},
    {"blank is 0", "    ", "0", {K(1, 4, "l")}, 0},
    {"blank before 1", "    ", "1", {K(1, 4, "l")}, -1},
    {"+3 is 3", "+3", "3", {K(1, 2, "l")}, 0},
    {"every white space", "\t\n\v\f\r 8", "8", {K(1, 7, "l")}, 0},
    {"2^32 does not wrap", "4294967296", "1", {K(1, 10, "l")}, 1},
    {"-9999999999 does not wrap", "-9999999999", "-1410065408", {K(1, 11, "l")}, -1},
    {"int64 max", "9223372036854775807", "9223372036854775806", {K(1, 19, "l")}, 1},
    {"saturates above", "99999999999999999999", "9223372036854775807", {K(1, 20, "l")}, 0},
    {"saturates below", "-99999999999999999999", "-9223372036854775808", {K(1, 21, "l")}, 0},
    {"int64 min is exact", "-9223372036854775808", "-9223372036854775807", {K(1, 20, "l")}, -1},
    {"field cuts the number", "123456", "124", {K(1, 2, "l")}, 0},
    {"NUL stops the number", "1\0002"s, "12", {K(1, 3, "l")}, -1},
    {"sign twice is no number", "--5", "0", {K(1, 3, "l")}, 0},
    {"sign then blank is no number", "- 5", "0", {K(1, 3, "l")}, 0},
    {"number past the end is 0", "5", "", {K(2, 3, "l")}, 0},
    {"descending integer", "7", "42", {K(1, 2, "ld")}, 1},
    // Floating point.
    {"999 before 1.5e3", "1.5e3", "999", {K(1, 5, "f")}, 1},
    {".5", ".5", "0.5", {K(1, 3, "f")}, 0},
    {"5.", "5.", "5", {K(1, 2, "f")}, 0},
    {"1e is 1", "1e", "1", {K(1, 2, "f")}, 0},
    {"1e+ is 1", "1e+", "1", {K(1, 3, "f")}, 0},
    {"no hexadecimal", "0x10", "0", {K(1, 4, "f")}, 0},
    {"hexadecimal below 1", "0x10", "1", {K(1, 4, "f")}, -1},
    {"inf above the largest", "inf", "1e308", {K(1, 5, "f")}, 1},
    {"-INF below the smallest", "-INF", "-1e308", {K(1, 6, "f")}, -1},
    {"INFINITY is inf", "INFINITY", "inf", {K(1, 8, "f")}, 0},
    {"overflow is inf", "1e400", "inf", {K(1, 5, "f")}, 0},
    {"underflow is 0", "-1e-400", "0", {K(1, 7, "f")}, 0},
    {"denormal above 0", "5e-324", "0", {K(1, 6, "f")}, 1},
    {"nan before -INF", "nan", "-INF", {K(1, 4, "f")}, -1},
    {"nan equals NAN", "nan", "-NAN(x)", {K(1, 7, "f")}, 0},
    {"nan before 0", "nan", "0", {K(1, 3, "f")}, -1},
    {"descending nan last", "nan", "1", {K(1, 3, "fd")}, 1},
    {"-0 equals 0", "-0", "0", {K(1, 2, "f")}, 0},
    {"-0 equals 0 descending", "-0.0", "0e5", {K(1, 4, "fd")}, 0},
    {"comma is not a decimal point", "1,5", "1", {K(1, 3, "f")}, 0},
    {"blank float is 0", "   ", "0", {K(1, 3, "f")}, 0},
    {"sign twice float", "--1", "+-1", {K(1, 3, "f")}, 0},
    {"close doubles", "0.30000000000000004", "0.3", {K(1, 19, "f")}, 1},
    // Several keys.
    {"numeric first key decides", "1 b", "2 a", {K(1, 1, "l"), K(3, 1)}, -1},
    {"float first key decides", "2.5 a", "10 b", {K(1, 3, "f"), K(5, 1, "d")}, -1},
    {"tie then folded text", "5 ABc", "5 abd", {K(1, 1, "l"), K(3, 3, "i")}, -1},
    {"tie then descending float", "x 1.5", "X 2", {K(1, 1, "i"), K(3, 3, "fd")}, 1},
    {"unknown type is ignored", "B1", "A2", {K(1, 1, "x"), K(2, 1, "l")}, -1},
    {"all keys equal", "A 1 x", "a 1.0 y", {K(1, 1, "i"), K(3, 3, "f"), K(7, 0)}, 0},
};

TEST(Comp, CaseTable) {
    for (const CompCase& c : kCompCases) ExpectOrder(c.keys, c.a, c.b, c.want, c.what);
}

TEST(Comp, NullRecordsSortLast) {
    const KeyList keys{K(1, 3)};
    const std::string s = "ABC";
    const Rec a = R(s), b = R(s);
    // Two nulls are equal because comp tests pointer identity before it tests either side for
    // null.
    EXPECT_EQ(comp(keys, nullptr, nullptr), 0);
    EXPECT_GT(comp(keys, nullptr, &a), 0);
    EXPECT_LT(comp(keys, &a, nullptr), 0);
    EXPECT_EQ(comp(keys, &a, &a), 0);
    // a and b view the same bytes through separate Rec objects, so this 0 comes from comparing
    // keys, unlike the identical pointers just above.
    EXPECT_EQ(comp(keys, &a, &b), 0);
}

TEST(Comp, SelfComparisonLeavesTheRecordAlone) {
    const KeyList keys{K(1, 3, "i"), K(2, 2, "l"), K(1, 9, "fd")};
    const std::string rec = "aB3\0 x"s;
    const std::string copy = rec;
    const Rec r = R(rec);
    // Identical pointers return before any key is read; the comparison with `other` below is what
    // runs the folded, integer and float keys, the last of which reaches past the six-byte record.
    EXPECT_EQ(comp(keys, &r, &r), 0);
    const Rec other = R(copy);
    EXPECT_EQ(comp(keys, &r, &other), 0);
    EXPECT_EQ(rec, copy);
}

TEST(Keys, DefaultKeyIsTheWholeRecord) {
    KeyList keys;
    DefKeySpecified(keys, 81);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (KEYENTRY{0, 81, 'a', 'c', 'n'}));
    // A second call appends another key and does not replace the first, so callers decide whether
    // a default is wanted.
    DefKeySpecified(keys, 81);
    EXPECT_EQ(keys.size(), 2u);
}

TEST(Keys, FieldLongValues) {
    // The limits differ by sign. After 18 digits v is 922337203685477580. For a last digit 8 the
    // positive bound is (9223372036854775807 - 8) / 10 = 922337203685477579, so the value
    // saturates; with a minus sign the bound is 922337203685477580, so the digit is taken and
    // gives INT64_MIN exactly.
    const struct {
        std::string field;
        int64_t want;
    } cases[] = {
        {"  42", 42},
        {" -5", -5},
        {"12ab", 12},
        {"", 0},
        {"   ", 0},
        {"+3", 3},
        {"4294967296", 4294967296LL},
        {"-9999999999", -9999999999LL},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"000000000000000000000000000001", 1},
        {"99999999999999999999999999999999x", INT64_MAX},
        {"\n\n7", 7},
        {"\n\0\0"s, 0},
        {"- 5", 0},
        {"+-5", 0},
        {"0x1F", 0},
        {"1 2", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(FieldLong(c.field), c.want) << c.field;
}

TEST(Keys, FieldFloatValues) {
    const double inf = std::numeric_limits<double>::infinity();
    // Out-of-range numbers are settled by decimal magnitude: 1e400 has one digit before the point,
    // 1 + 400 is positive, so it becomes infinity; 1e-400 gives 1 - 400 and becomes 0. The row
    // with the enormous exponent relies on the exponent count being capped before it can overflow.
    const struct {
        std::string field;
        double want;
    } cases[] = {
        {"1.5e3", 1500},
        {" +2.5", 2.5},
        {"\t-.5", -0.5},
        {"5.", 5},
        {"1e", 1},
        {"1E-2x", 0.01},
        {"1e+", 1},
        {"0x10", 0},
        {"0X1p3", 0},
        {".", 0},
        {"e5", 0},
        {"", 0},
        {"--1", 0},
        {"+-1", 0},
        {"- 1", 0},
        {"1,5", 1},
        {"inf", inf},
        {"-INF", -inf},
        {"infin", inf},
        {"InFiNiTy", inf},
        {"1e400", inf},
        {"-123456789012345678901234567890e300", -inf},
        {"1e99999999999999999999999", inf},
        {"1e-400", 0},
        {"0.0000000000000000000001e-310", 0},
        {"0e99999", 0},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1", 0.1},
        {"12345678901234567890123", 12345678901234567890123.0},
    };
    for (const auto& c : cases) EXPECT_EQ(FieldFloat(c.field), c.want) << c.field;
    // NaN is unequal to itself, so it cannot be a row in the table.
    EXPECT_TRUE(std::isnan(FieldFloat("nan")));
    EXPECT_TRUE(std::isnan(FieldFloat(" -NaN(123)")));
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the kept sign needs its own check.
    EXPECT_TRUE(std::signbit(FieldFloat("-0")));
}

// The user's locale must not change what a number is: a locale with a decimal comma, built
// for this test when the system has the locale sources.
TEST(Keys, FloatsIgnoreTheProcessLocale) {
    test::TempDir dir;
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8") + " >/dev/null 2>&1";
    const char* old = std::getenv("LOCPATH");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    if (std::system(cmd.c_str()) == 0) setenv("LOCPATH", dir.path().c_str(), 1);
    // The attempt is made even if localedef failed, since the system may already have the locale
    // installed.
    const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // LOCPATH goes back before any exit from the test, and a variable that was unset is removed
    // again, not left as an empty string.
    if (old)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (!set) GTEST_SKIP() << "no de_DE locale";
    // The destructor puts the "C" locale back on every way out of the scope, including the early
    // return of a failed ASSERT, so later tests don't run with a decimal comma.
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    // Without proof that the comma is in force, the checks below could pass without testing
    // anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(FieldFloat("1.5"), 1.5);
    EXPECT_EQ(FieldFloat("1,5"), 1.0);
    // A locale-bound parser would read 1 and 1.7 and give -1; the fixed rules read 1.5 and 1 and
    // give 1.
    EXPECT_EQ(Sign(Comp({K(1, 3, "f")}, "1.5", "1,7")), 1);
    EXPECT_EQ(Sign(ref::Compare({K(1, 3, "f")}, "1.5", "1,7")), 1);
}

TEST(KeyEncoder, PrefixLayout) {
    const std::string rec = "ab -2 0.5";
    {
        const KeyEncoder enc({K(1, 3)});
        EXPECT_TRUE(enc.PrefixIsWhole());
        EXPECT_EQ(enc.Size(), 3u);
        // The bytes are 'a', 'b' and the implied line end 0x0A in the third column; the five low
        // bytes belong to no key and stay zero.
        EXPECT_EQ(enc.Prefix(R("ab")), 0x61620A0000000000ULL);
    }
    {
        // Folded text, then an integer too wide to narrow, which only partly fits.
        const KeyEncoder enc({K(1, 2, "i"), K(4, 18, "l")});
        EXPECT_FALSE(enc.PrefixIsWhole());
        EXPECT_EQ(enc.Size(), 10u);
        // -2 with its sign bit flipped is 0x7FFFFFFFFFFFFFFE. After the two folded letters only
        // its top six bytes fit, and the remaining FF FE must open the word at offset 8.
        EXPECT_EQ(enc.Prefix(R("AB -2")), 0x61627FFFFFFFFFFFULL);
        EXPECT_EQ(enc.Word(R("AB -2"), 8), 0xFFFE000000000000ULL);  // the integer's last bytes
    }
    {
        // An integer in as few bytes as its width allows: a sign and all nines is 0, all nines
        // the top of the range; the next key follows at once.
        struct Case {
            uint32_t len;
            const char* field;
            uint64_t size;
            uint64_t prefix;
        };
        // For width 6 the bias is 99999 and the largest result 999999 + 99999 = 1099998, which
        // needs three bytes, hence the shift by 64 - 24 = 40. Width 12 reaches 1099999999998, just
        // above 2^40, so it takes six bytes and not five. Width 18 would need all eight, so it
        // uses the sign flip without a bias.
        const Case cases[] = {
            {1, "-", 1, 0},
            {1, "9", 1, 0x09ULL << 56},
            {2, "-9", 1, 0},
            {2, "99", 1, 108ULL << 56},
            {6, "-99999", 3, 0},
            {6, "     0", 3, 99999ULL << 40},
            {6, "999999", 3, 1099998ULL << 40},
            {12, "-1", 6, 99999999998ULL << 16},
            {18, "-1", 8, static_cast<uint64_t>(int64_t{-1}) ^ (1ULL << 63)},
        };
        for (const Case& c : cases) {
            const KeyEncoder enc({K(1, c.len, "l")});
            EXPECT_EQ(enc.Size(), c.size) << c.len;
            EXPECT_EQ(enc.Prefix(R(c.field)), c.prefix) << c.field;
        }
        const KeyEncoder enc({K(1, 2, "ld"), K(3, 1)});
        EXPECT_TRUE(enc.PrefixIsWhole());
        EXPECT_EQ(enc.Size(), 2u);
        EXPECT_EQ(enc.Prefix(R("-5x")), 0xFB78000000000000ULL);  // ~(-5 + 9), then 'x'
        // Exactly Size() bytes, the least that Encode may be given.
        unsigned char bytes[2];
        enc.Encode(R("-5x"), bytes);
        EXPECT_EQ(bytes[0], 0xFB);
        // The complement for the descending key must stop at that key's own byte, leaving the
        // ascending text as it is.
        EXPECT_EQ(bytes[1], 'x');
    }
    {
        const KeyEncoder enc({K(1, 0), K(7, 3, "f"), K(1, 1, "x"), K(1, 1)});
        // The zero-length key and the unknown type add no bytes, which leaves eight for the float
        // and one for the text.
        EXPECT_EQ(enc.Size(), 9u);
        // 0.5 is 0x3FE0000000000000 as a double, and a positive number gets its top bit set so
        // that it sorts above the negatives.
        EXPECT_EQ(enc.Prefix(R(rec)), 0x3FE0000000000000ULL | (1ULL << 63));
        EXPECT_EQ(enc.Word(R(rec), 8), 0x6100000000000000ULL);  // past the ignored key
        EXPECT_EQ(enc.Prefix(R("      nan")), 0u);
    }
}

// Random records and key lists: the encoder's order, comp and the reference model agree on
// every pair. Records are drawn from a pool with near-copies so that ties and close calls are
// common, over every byte value, letters, and number-like text.
TEST(KeyEncoder, RandomOrderAgreesWithComp) {
    // The fixed seed makes a failing round repeatable, and the plain remainder in pick keeps the
    // draws independent of how a library implements its distributions. pick needs a nonzero n.
    std::mt19937_64 rng(20240611);
    auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    // '@', '[', '`' and '{' sit directly beside the letter ranges, where a folding bound off by
    // one would show.
    const std::string letters = "aAbBzZ_@[`{ \t";
    const std::string numeric = "0123456789+-.eE xXiInNfFaAtTyY\t\n";
    auto randomText = [&](int style) {
        std::string s;
        const uint64_t n = pick(style == 3 ? 4 : 30);
        for (uint64_t i = 0; i < n; ++i) {
            if (style == 0)
                s += static_cast<char>(pick(256));
            else if (style == 1)
                s += letters[pick(letters.size())];
            else
                s += numeric[pick(numeric.size())];
        }
        return s;
    };
    auto randomNumber = [&] {
        std::string s(pick(3), ' ');
        if (pick(3) == 0) s += "+-"[pick(2)];
        const char* words[] = {"inf", "INFINITY", "nan", "NaN(7)", "infx"};
        if (pick(10) == 0) return s + words[pick(5)];
        // Up to 21 digits go past both the 18-digit fast path and the 64-bit range. Half the
        // digits are drawn from 0 and 1 alone, which makes leading zeros and ties more frequent.
        for (uint64_t i = pick(22); i > 0; --i)
            s += static_cast<char>('0' + pick(pick(2) ? 10 : 2));
        if (pick(2)) s += '.';
        for (uint64_t i = pick(6); i > 0; --i) s += static_cast<char>('0' + pick(10));
        if (pick(3) == 0) {
            s += "eE"[pick(2)];
            if (pick(2)) s += "+-"[pick(2)];
            // There may be no digits at all, leaving a bare "e" that must not count as an
            // exponent, or up to three, enough to pass the range of a double.
            for (uint64_t i = pick(4); i > 0; --i) s += static_cast<char>('0' + pick(10));
        }
        return s;
    };

    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pool;
        for (int i = 0; i < 40; ++i) {
            const int style = static_cast<int>(pick(4));
            std::string s = pick(3) == 0 ? randomText(0) : std::string();
            s += pick(2) ? randomNumber() : randomText(style);
            if (pick(2)) s += randomText(static_cast<int>(pick(3)));
            pool.push_back(s);
        }
        for (int i = 0; i < 40; ++i) {  // near-copies: one byte changed, cut, or grown
            // The pool grows as copies are added, so a copy can itself be copied and changed
            // again.
            std::string s = pool[pick(pool.size())];
            const uint64_t what = pick(3);
            if (what == 0 && !s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
            if (what == 1) s.resize(pick(s.size() + 1));
            // An added NUL is favoured because it is real data that sorts below the implied line
            // end: "A\0" comes before "A".
            if (what == 2) s += static_cast<char>(pick(3) == 0 ? 0 : pick(256));
            pool.push_back(s);
        }

        KeyList keys;
        for (uint64_t n = 1 + pick(8); n > 0; --n) {
            KEYENTRY k;
            // Starts are mostly in the first six columns, but a quarter of the draws range up to
            // 39, often past the record's end. Lengths, drawn next, may be 0.
            k.Begin = static_cast<uint32_t>(pick(pick(4) == 0 ? 40 : 6));
            k.Len = static_cast<uint32_t>(pick(pick(3) == 0 ? 45 : 10));
            k.Order = pick(2) ? 'a' : 'd';
            k.Case = pick(2) ? 'c' : 'i';
            k.Num = "nnnllfx"[pick(7)];
            keys.push_back(k);
        }
        const KeyEncoder enc(keys);
        // These blocks live for the whole round, so the views taken from them in the pair loop
        // stay valid.
        const std::vector<Exact> exact(pool.begin(), pool.end());
        std::vector<std::string> norm;
        std::vector<uint64_t> prefix;
        for (const std::string& s : pool) {
            norm.push_back(Normalised(enc, s));
            prefix.push_back(enc.Prefix(Exact(s).rec()));
            // Every word is its 8 bytes of the normalised string, zero-padded, asked alone or in
            // spans of up to kMaxTieWords from any word.
            std::vector<uint64_t> words;
            // The extra kMaxTieWords words of zeros cover the longest span requested below, which
            // may start in the word just past the string and run for seven words.
            for (uint64_t off = 0; off < norm.back().size() + 8 * KeyEncoder::kMaxTieWords;
                 off += 8) {
                // substr throws when its start lies beyond the string, so words past the end are
                // taken as empty and then padded.
                std::string part = off < norm.back().size() ? norm.back().substr(off, 8) : "";
                part.resize(8, '\0');
                uint64_t be = 0;
                // Shifting in from the right puts the first byte at the top, so comparing the
                // numbers equals comparing the bytes.
                for (unsigned char ch : part) be = be << 8 | ch;
                words.push_back(be);
            }
            for (uint64_t off = 0; off < norm.back().size() + 8; off += 8) {
                ASSERT_EQ(enc.Word(Exact(s).rec(), off), words[off / 8])
                    << "round " << round << " off " << off;
                const std::size_t n = 1 + static_cast<std::size_t>(pick(KeyEncoder::kMaxTieWords));
                // Left uninitialised because Words has to clear the n entries itself before it
                // merges bytes into them.
                uint64_t got[KeyEncoder::kMaxTieWords];
                enc.Words(Exact(s).rec(), off, got, n);
                for (std::size_t w = 0; w < n; ++w)
                    ASSERT_EQ(got[w], words[off / 8 + w])
                        << "round " << round << " off " << off << " word " << w;
            }
        }
        for (std::size_t i = 0; i < pool.size(); ++i) {
            for (std::size_t j = 0; j < pool.size(); ++j) {
                const int c = Sign(Comp(keys, pool[i], pool[j]));
                const int want = Sign(ref::Compare(keys, pool[i], pool[j]));
                // comp is tied to the reference model first; the encoder checks that follow can
                // then use c as the expected sign.
                ASSERT_EQ(c, want) << "round " << round << " records " << i << ", " << j;
                ASSERT_EQ(MemcmpSign(norm[i], norm[j]), c)
                    << "round " << round << " " << i << "," << j;
                // The prefix is the normalised string's first 8 bytes.
                std::string head = norm[i].substr(0, 8);
                head.resize(8, '\0');
                uint64_t be = 0;
                for (unsigned char ch : head) be = be << 8 | ch;
                ASSERT_EQ(prefix[i], be);
                // CompareTied may assume equal prefixes and skips what they settled, so other
                // pairs must not be passed to it.
                if (prefix[i] == prefix[j]) {
                    ASSERT_EQ(Sign(enc.CompareTied(exact[i].rec(), exact[j].rec())), c);
                }
                // Past the longest common run of whole words, CompareFrom still gives comp.
                uint64_t same = 0;
                // `same` advances by whole words only: strings of 20 bytes that first differ at
                // byte 13 give 8. Both strings have the same length, so checking one size is
                // enough. If everything matches and the length is a multiple of 8, `same` equals
                // Size() and CompareFrom returns 0 at once.
                while (same + 8 <= norm[i].size() &&
                       norm[i].compare(same, 8, norm[j], same, 8) == 0)
                    same += 8;
                ASSERT_EQ(Sign(enc.CompareFrom(exact[i].rec(), exact[j].rec(), same)), c)
                    << "round " << round << " " << i << "," << j << " from " << same;
            }
        }
    }
}

}  // namespace
}  // namespace merva
