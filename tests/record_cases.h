// The record format's cases, shared by the tests of its readers: a table of files with the
// records each must give, the rules written as plainly as possible, and random bytes biased
// towards the ones the rules care about.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace merva::test {

using namespace std::string_literals;

inline constexpr uint64_t kNoLimit = UINT64_MAX;
inline constexpr char kZ = 26;  // Ctrl-Z

inline std::string Escape(std::string_view s) {
    std::string out;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 32 && c < 127 && c != '\\') out += static_cast<char>(c);
        else out += "\\x"s + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// One record as a reader of the format sees it: its content (or that it is longer than the
// limit) and the offset just after it.
struct Got {
    bool tooLong;
    std::string content;
    uint64_t tell;
    bool operator==(const Got&) const = default;
};

inline void PrintTo(const Got& g, std::ostream* os) {
    if (g.tooLong) *os << "TooLong";
    else *os << "\"" << Escape(g.content) << "\"";
    *os << " @" << g.tell;
}

inline Got Ok(std::string content, uint64_t tell) { return {false, std::move(content), tell}; }
inline Got Long(uint64_t tell) { return {true, "", tell}; }

// The conversions, written as plainly as possible: drop a Ctrl-Z that ends the file, split after
// each '\n', take one CR off before it, and keep a last piece without line end as a line.
inline std::vector<Got> Reference(std::string s, uint64_t maxContent) {
    if (!s.empty() && s.back() == kZ) s.pop_back();
    std::vector<Got> out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        std::size_t next = nl == std::string::npos ? s.size() : nl + 1;
        std::size_t end = nl == std::string::npos ? s.size()
                          : (nl > start && s[nl - 1] == '\r') ? nl - 1 : nl;
        std::string content = s.substr(start, end - start);
        out.push_back(content.size() > maxContent ? Long(next) : Ok(content, next));
        start = next;
    }
    return out;
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    uint64_t maxContent;
    std::vector<Got> want;
};

inline const std::vector<ReaderCase>& ReaderCases() {
    const std::string x15(15, 'x'), x16(16, 'x'), x30(30, 'x'), x100(100, 'L'), x70(70, 'M'),
        x40(40, 'N'), x31(31, 'P');
    static const std::vector<ReaderCase> cases = {
        {"CR LF", "ab\r\ncd\r\n", kNoLimit, {Ok("ab", 4), Ok("cd", 8)}},
        {"LF", "ab\ncd\n", kNoLimit, {Ok("ab", 3), Ok("cd", 6)}},
        {"mixed line ends", "a\r\nb\nc\r\n", kNoLimit, {Ok("a", 3), Ok("b", 5), Ok("c", 8)}},
        {"lone CR is data", "a\rb\r\n\rc\n", kNoLimit, {Ok("a\rb", 5), Ok("\rc", 8)}},
        {"CR as the last byte is data", "ab\r", kNoLimit, {Ok("ab\r", 3)}},
        {"CR CR LF keeps one CR", "a\r\r\nb\n", kNoLimit, {Ok("a\r", 4), Ok("b", 6)}},
        // CR as the last byte of the first fill of 16, 17 and 31 bytes, its LF in the next.
        {"CR LF across the first fill (16)", x15 + "\r\nyz\r\n", kNoLimit,
         {Ok(x15, 17), Ok("yz", 21)}},
        {"CR LF across the first fill (17)", x16 + "\r\nyz\r\n", kNoLimit,
         {Ok(x16, 18), Ok("yz", 22)}},
        {"CR LF across the first fill (31)", x30 + "\r\nyz\r\n", kNoLimit,
         {Ok(x30, 32), Ok("yz", 36)}},
        // With 16-byte blocks the second fill ends at offset 28, just after this CR.
        {"CR LF across a later fill", "abcdefghij\r\nklmnopqrstuvwxy\r\nz\n", kNoLimit,
         {Ok("abcdefghij", 12), Ok("klmnopqrstuvwxy", 29), Ok("z", 31)}},
        {"final Ctrl-Z dropped", "ab\r\n\x1a", kNoLimit, {Ok("ab", 4)}},
        {"final Ctrl-Z after a line without line end", "ab\x1a", kNoLimit, {Ok("ab", 2)}},
        {"only a Ctrl-Z", "\x1a", kNoLimit, {}},
        {"non-final Ctrl-Z is data", "a\x1a\r\n\x1a" "b\r\n", kNoLimit,
         {Ok("a\x1a", 4), Ok("\x1a" "b", 8)}},
        {"only the very last Ctrl-Z is dropped", "a\n\x1a\x1a", kNoLimit,
         {Ok("a", 2), Ok("\x1a", 3)}},
        {"Ctrl-Z before the last line end is data", "a\x1a\n", kNoLimit, {Ok("a\x1a", 3)}},
        {"line end then Ctrl-Z gives no extra record", "a\n\x1a", kNoLimit, {Ok("a", 2)}},
        {"NUL inside a line is data", "a\0b\r\n\0\n"s, kNoLimit, {Ok("a\0b"s, 5), Ok("\0"s, 7)}},
        {"last line without line end", "ab\ncdefgh", kNoLimit, {Ok("ab", 3), Ok("cdefgh", 9)}},
        {"empty file", "", kNoLimit, {}},
        {"empty lines", "\r\n\n\r\n", kNoLimit, {Ok("", 2), Ok("", 3), Ok("", 5)}},
        {"line longer than the block", x100 + "\r\nz", kNoLimit, {Ok(x100, 102), Ok("z", 103)}},
        {"last line longer than the block", "a\n" + x100, kNoLimit, {Ok("a", 2), Ok(x100, 102)}},
        // maxContent 4 is a record length of 5 with its '\n'.
        {"limit with CR LF", "ABCD\r\nABCDE\r\nABC", 4, {Ok("ABCD", 6), Long(13), Ok("ABC", 16)}},
        {"limit with LF", "ABCD\nABCDE\nABC", 4, {Ok("ABCD", 5), Long(11), Ok("ABC", 14)}},
        {"limit reached by a last line", "ABCD", 4, {Ok("ABCD", 4)}},
        {"limit passed by a last line", "ABCDE", 4, {Long(5)}},
        {"limit: a final Ctrl-Z does not count", "ABCD\x1a", 4, {Ok("ABCD", 4)}},
        {"limit: a CR at the end of the file counts", "ABCD\r", 4, {Long(5)}},
        {"limit: a lone CR counts", "ABC\rD\n", 4, {Long(6)}},
        {"limit: CR CR LF", "ABC\r\r\nABCD\r\r\n", 4, {Ok("ABC\r", 6), Long(13)}},
        {"limit 0", "\r\na\r\n\n", 0, {Ok("", 2), Long(5), Ok("", 6)}},
        {"reading goes on after long lines", x70 + "\r\nAB\r\n" + x40 + "\nC", 4,
         {Long(72), Ok("AB", 76), Long(117), Ok("C", 118)}},
        {"long line with its CR LF across fills", x31 + "\r\n" + x31 + "\r\nx\n", 4,
         {Long(33), Long(66), Ok("x", 68)}},
        {"long last line with a final Ctrl-Z", "a\n" + x40 + "\x1a", 4, {Ok("a", 2), Long(42)}},
    };
    return cases;
}

// Bytes biased towards the ones the conversions care about.
inline std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) {
        int pick = static_cast<int>(rng() % 100);
        ch = pick < 25   ? '\r'
             : pick < 45 ? '\n'
             : pick < 55 ? kZ
             : pick < 60 ? '\0'
                         : static_cast<char>(rng() % 256);
    }
    return s;
}

}  // namespace merva::test
