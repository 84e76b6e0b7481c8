/*
 * Cuts a byte string into records, sorts them stably and joins them again with CR LF. SortFile
 * drives it: ReadRecords splits the input, then Compare settles each pair key by key, taking text
 * byte by byte and sending numeric fields through LongValue or FloatValue. White space, digits and
 * letter case are tested as plain ASCII, so the process locale cannot change a result. Calls share
 * nothing but one C locale object.
 */
#include "tests/reference.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace merva::ref {

namespace {

// Made on first use and kept for the life of the process; with it the decimal point stays '.'
// whatever setlocale has chosen.
locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool Digit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Does s start with word (given in lower case), in any letter case?
bool Word(const char* s, const char* word) {
    // An s shorter than word ends the loop at its NUL, which matches no letter, so nothing beyond
    // it is read.
    for (; *word; ++s, ++word)
        if (Lower(*s) != *word) return false;
    return true;
}

// "ab" in a slot of 5 becomes 'a', 'b', '\n', 0, 0. A record is never cut.
std::string Slot(const std::string& rec, std::size_t size) {
    std::string s = rec + '\n';
    if (s.size() < size) s.resize(size, '\0');
    return s;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

std::vector<std::string> ReadRecords(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\x1A') bytes.remove_suffix(1);
    std::vector<std::string> out;
    std::string line;
    bool open = false;  // a line has started
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            if (c == '\r') ++i;
            out.push_back(line);
            line.clear();
            open = false;
        } else {
            line += c;
            open = true;
        }
    }
    if (open) out.push_back(line);
    return out;
}

int64_t LongValue(const std::string& field) {
    return strtoll_l(field.c_str(), nullptr, 10, CLocale());
}

double FloatValue(const std::string& field) {
    const char* s = field.c_str();
    std::size_t i = 0;
    while (Space(s[i])) ++i;
    const std::size_t start = i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    // A prefix is enough, so "inf" covers "infinity" as well.
    if (Word(s + i, "inf")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (Word(s + i, "nan")) return NAN;
    std::size_t digits = 0;
    while (Digit(s[i])) ++i, ++digits;
    if (s[i] == '.') {
        ++i;
        while (Digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together: "5." and ".5" are numbers, "." is not.
    if (digits == 0) return 0.0;
    if (s[i] == 'e' || s[i] == 'E') {
        std::size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') ++j;
        // Without a digit the exponent is left out of the span: "1e+" converts as "1".
        if (Digit(s[j])) {
            while (Digit(s[j])) ++j;
            i = j;
        }
    }
    // The span is now plain decimal, so the C library converts exactly what we matched.
    const std::string number = field.substr(start, i - start);
    return strtod_l(number.c_str(), nullptr, CLocale());
}

int Compare(const std::vector<KEYENTRY>& keys, const std::string& a, const std::string& b) {
    // Room for '\n', then for the furthest key end. Records of 2 and 3 bytes with a key at 4 of
    // length 2 get slots of 6, so both substr calls below stay in range and give equal lengths.
    std::size_t size = std::max(a.size(), b.size()) + 1;
    for (const KEYENTRY& k : keys) size = std::max<std::size_t>(size, std::size_t{k.Begin} + k.Len);
    const std::string sa = Slot(a, size), sb = Slot(b, size);
    for (const KEYENTRY& k : keys) {
        const std::string fa = sa.substr(k.Begin, k.Len), fb = sb.substr(k.Begin, k.Len);
        int r = 0;
        if (k.Num == 'n') {
            for (std::size_t i = 0; i < fa.size() && r == 0; ++i) {
                // Unsigned, so that bytes from 0x80 up sort above ASCII.
                unsigned char ca = static_cast<unsigned char>(fa[i]);
                unsigned char cb = static_cast<unsigned char>(fb[i]);
                if (k.Case == 'i') {
                    ca = static_cast<unsigned char>(Lower(static_cast<char>(ca)));
                    cb = static_cast<unsigned char>(Lower(static_cast<char>(cb)));
                }
                r = Sign(ca - cb);
            }
        } else if (k.Num == 'l') {
            const int64_t va = LongValue(fa), vb = LongValue(fb);
            r = va < vb ? -1 : va > vb ? 1 : 0;
        } else if (k.Num == 'f') {
            const double va = FloatValue(fa), vb = FloatValue(fb);
            // NaN ranks below every number and equal to itself; plain < would leave it tied with
            // everything, which is no valid order for stable_sort.
            if (std::isnan(va) || std::isnan(vb))
                r = std::isnan(va) && std::isnan(vb) ? 0 : std::isnan(va) ? -1 : 1;
            else
                r = va < vb ? -1 : va > vb ? 1 : 0;
        }
        // Only this key is reversed, and a tie stays 0, so equal records keep their input order
        // when descending too.
        if (k.Order == 'd') r = -r;
        if (r) return r;
    }
    return 0;
}

std::string SortFile(std::string_view bytes, const std::vector<KEYENTRY>& keys) {
    std::vector<std::string> recs = ReadRecords(bytes);
    std::vector<KEYENTRY> use = keys;
    if (use.empty()) {
        std::size_t longest = 0;
        for (const std::string& r : recs) longest = std::max(longest, r.size());
        // The extra byte takes in the '\n' of the longest record.
        use.push_back(KEYENTRY{0, static_cast<uint32_t>(longest + 1), 'a', 'c', 'n'});
    }
    std::stable_sort(recs.begin(), recs.end(), [&](const std::string& x, const std::string& y) {
        return Compare(use, x, y) < 0;
    });
    std::string out;
    for (const std::string& r : recs) out += r + "\r\n";
    return out;
}

}  // namespace merva::ref
