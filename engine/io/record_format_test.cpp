/*
 * Checks LineScanner and the line helpers against a table of cases and against Reference, a
 * separate reading of the same bytes. ScanAll feeds one scanner block by block and rebuilds the
 * records with their end positions. ScanStretched gives each stretch its own scanner, joins them
 * in order and reduces the result to the longest content and the record count, which FromReference
 * derives from Reference for comparison. The tests run these over the listed cases, over one or
 * two cuts at all positions, and over random bytes.
 */
#include "engine/io/record_format.h"

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/record_cases.h"

namespace merva {
namespace {

using namespace test;

// The records of `bytes` through one LineScanner fed `block` bytes at a time, one line per Feed
// call where a block holds several (so every way back into a block is taken).
std::vector<Got> ScanAll(const std::string& bytes, std::size_t block, uint64_t maxContent) {
    std::vector<Got> out;
    LineScanner scan;
    std::string pending;  // the open line's bytes, to check the content the scanner measures
    // raw still holds the line end, so content cuts it off: "ab\r\n" arrives with content 2 and
    // yields "ab". tell is the input offset just after the record.
    auto take = [&](uint64_t content, const std::string& raw, uint64_t tell) {
        EXPECT_LE(content, raw.size());
        if (content > maxContent) out.push_back(Long(tell));
        else out.push_back(Ok(raw.substr(0, content), tell));
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(block, bytes.size() - at);
        const char* p = bytes.data() + at;
        for (std::size_t off = 0; off < n;) {
            bool got = false;
            uint64_t length = 0;
            // Returning false stops Feed after one line, and used then counts that line's bytes
            // with its line end, so the next call resumes at the following line.
            const std::size_t used = scan.Feed(p + off, n - off, [&](const char*, uint64_t content) {
                got = true;
                length = content;
                return false;
            });
            // Without a line end Feed must take all that is left and carry it as the open line;
            // pending keeps the same bytes for the next block.
            if (!got) {
                EXPECT_EQ(used, n - off);
                pending.append(p + off, n - off);
                break;
            }
            pending.append(p + off, used);
            take(length, pending, at + off + used);
            pending.clear();
            off += used;
        }
        at += n;
    }
    EXPECT_EQ(scan.Open(), pending.size());
    // A closing Ctrl-Z is not part of the record, so "ab" followed by the mark gives content 2 and
    // position 2, not 3.
    if (const auto last = scan.Finish())
        take(*last, pending, bytes.size() - (EndsWithMark(bytes.data(), bytes.size()) ? 1 : 0));
    return out;
}

// The longest content length of `bytes` with the input cut into stretches at `cuts`, each
// scanned by a scanner of its own (Midway after the first) and joined in order; and the count
// of its records through Count.
struct Stretched {
    uint64_t longest = 0;
    uint64_t records = 0;
    bool operator==(const Stretched&) const = default;
};

// The cuts must be in ascending order, as neighbours are subtracted to get lengths; equal cuts
// give an empty stretch.
Stretched ScanStretched(const std::string& bytes, std::vector<std::size_t> cuts) {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(bytes.size());
    std::vector<LineScanner> scans;
    Stretched r;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        scans.push_back(i == 0 ? LineScanner() : LineScanner::Midway());
        scans.back().Feed(bytes.data() + cuts[i], cuts[i + 1] - cuts[i], [&](const char*, uint64_t c) {
            r.longest = std::max(r.longest, c);
            return true;
        });
        // A Midway scanner does not report its first line through the callback, so Join supplies
        // that length. Joining in order matters because scans[i - 1] must already stand for all
        // the input before it. For "ab\r\n" cut at 3, the first scanner holds 3 open bytes ending
        // in CR, the second starts with the LF, and Join returns 2.
        if (i > 0)
            if (const auto across = scans[i].Join(scans[i - 1])) r.longest = std::max(r.longest, *across);
    }
    // After the joins the last scanner knows the whole open line, even one that began several
    // stretches back.
    if (const auto last = scans.back().Finish()) r.longest = std::max(r.longest, *last);
    LineScanner counter;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        r.records += counter.Count(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]);
    // Count sees line ends alone, so a last line without one is added here: "ab\ncd" counts 1 and
    // becomes 2.
    if (counter.Finish()) ++r.records;
    return r;
}

Stretched FromReference(const std::string& bytes) {
    Stretched r;
    for (const auto& g : Reference(bytes, kNoLimit)) {
        r.longest = std::max<uint64_t>(r.longest, g.content.size());
        ++r.records;
    }
    return r;
}

TEST(LineScanner, ReadsEveryCaseWhateverTheBlocks) {
    for (const auto& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reference(c.bytes, c.maxContent), c.want);  // the table and the plain rules agree
        // Block size 1 puts CR and LF in separate Feed calls; sizes below 64 never reach the
        // masked search.
        for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{16}, std::size_t{17},
                                  std::size_t{31}, std::size_t{1} << 20}) {
            SCOPED_TRACE("block " + std::to_string(block));
            EXPECT_EQ(ScanAll(c.bytes, block, c.maxContent), c.want);
        }
    }
}

TEST(LineScanner, StretchesScannedApartJoinAtEveryCut) {
    for (const auto& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        const Stretched want = FromReference(c.bytes);
        for (std::size_t a = 0; a <= c.bytes.size(); ++a) {
            EXPECT_EQ(ScanStretched(c.bytes, {a}), want) << "cut at " << a;
            // Starting b at a includes an empty middle stretch, which has to pass the open line on
            // unchanged.
            for (std::size_t b = a; b <= c.bytes.size(); ++b)
                ASSERT_EQ(ScanStretched(c.bytes, {a, b}), want) << "cuts at " << a << ", " << b;
        }
    }
}

TEST(LineScanner, AgreesWithThePlainRulesOnRandomBytes) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(20261221);
    for (int iter = 0; iter < 3000; ++iter) {
        const std::size_t n = rng() % 8 == 0 ? rng() % 2000 : rng() % 120;
        const std::string bytes = RandomBytes(rng, n);
        // Blocks of 64 bytes and more take the masked search, from every alignment.
        const std::size_t block = rng() % 10 == 0 ? std::size_t{1} << 20
                                  : rng() % 3 == 0 ? 64 + rng() % 200
                                                   : 1 + rng() % 64;
        const uint64_t maxContent = rng() % 2 ? kNoLimit : rng() % 30;
        SCOPED_TRACE("iter " + std::to_string(iter) + " block " + std::to_string(block) + " max " +
                     std::to_string(maxContent) + " bytes \"" + Escape(bytes) + "\"");
        ASSERT_EQ(ScanAll(bytes, block, maxContent), Reference(bytes, maxContent));
        std::vector<std::size_t> cuts(rng() % 5);
        for (auto& cut : cuts) cut = n ? rng() % (n + 1) : 0;
        // Random cuts may repeat but have to be sorted for ScanStretched.
        std::sort(cuts.begin(), cuts.end());
        ASSERT_EQ(ScanStretched(bytes, cuts), FromReference(bytes));
    }
}

TEST(RecordFormat, LineBoundariesAndTheEndMark) {
    const std::string s = "ab\ncd\r\nef";
    // The line ends are at 2 and 6, so the lines begin at 0, 3 and 7.
    EXPECT_EQ(WholeLinesEnd(s.data(), s.size()), 7u);
    EXPECT_EQ(WholeLinesEnd(s.data(), 2), 0u);
    EXPECT_EQ(NextLineStart(s.data(), 0, s.size()), 3u);
    EXPECT_EQ(NextLineStart(s.data(), 2, s.size()), 3u);  // a line end starts the next line after it
    EXPECT_EQ(NextLineStart(s.data(), 3, s.size()), 7u);
    EXPECT_EQ(NextLineStart(s.data(), 7, s.size()), s.size());
    EXPECT_EQ(CountLineEnds(s.data(), s.size()), 2u);
    // The counter empties its byte lanes after at most 255 rounds of 64 bytes, that is 16320
    // bytes; 100000 bytes take seven such batches and leave 32 bytes for the single-byte loop.
    std::string many(100000, 'x');
    for (std::size_t i = 0; i < many.size(); i += 7) many[i] = '\n';  // across the counter's rounds
    EXPECT_EQ(CountLineEnds(many.data(), many.size()),
              static_cast<uint64_t>(std::count(many.begin(), many.end(), '\n')));
    EXPECT_TRUE(EndsWithMark("a\x1a", 2));
    // The literal is split because "\x1aa" would be read as one longer hex escape.
    EXPECT_FALSE(EndsWithMark("\x1a" "a", 2));
    EXPECT_FALSE(EndsWithMark("", 0));
}

}  // namespace
}  // namespace merva
