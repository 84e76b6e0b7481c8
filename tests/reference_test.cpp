/*
 * Checks the reference model against results worked out by hand: bytes cut into records, fields
 * turned into numbers, and whole inputs sorted. The model's functions are called directly on
 * literals, so no file or process is involved.
 */
#include "tests/reference.h"

#include <gtest/gtest.h>

#include <cmath>

namespace merva::ref {
namespace {

using namespace std::string_literals;
using Recs = std::vector<std::string>;

TEST(Reference, ReadsLinesAsTheTextLayerDoes) {
    const struct {
        std::string bytes;
        Recs want;
    } cases[] = {
        {"", {}},
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"a\rb\r\n", {"a\rb"}},
        {"a\r", {"a\r"}},
        {"a\r\n\x1A", {"a"}},
        {"a\x1A\nb\x1A\x1A", {"a\x1A", "b\x1A"}},
        {"\x1A", {}},
        {std::string("a\0b\r\n\n", 6), {std::string("a\0b", 3), ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadRecords(c.bytes), c.want) << c.bytes;
}

TEST(Reference, ConvertsNumbersByTheCRules) {
    EXPECT_EQ(LongValue(" \t-12ab"), -12);
    EXPECT_EQ(LongValue("99999999999999999999"), INT64_MAX);
    // The octal escape takes three digits at most, so this is '1', NUL, '2'.
    EXPECT_EQ(LongValue("1\0002"s), 1);
    EXPECT_EQ(FloatValue("0x10"), 0.0);
    EXPECT_EQ(FloatValue(" -1.5e3x"), -1500.0);
    EXPECT_EQ(FloatValue("1e+"), 1.0);
    EXPECT_EQ(FloatValue("-InFinity"), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(FloatValue("nAn")));
    EXPECT_EQ(FloatValue("."), 0.0);
}

TEST(Reference, SortsStablyAndWritesCrLf) {
    const std::vector<KEYENTRY> key{{0, 1, 'a', 'c', 'n'}};
    // The key covers the first byte alone, so b2 stays ahead of b1.
    EXPECT_EQ(SortFile("b2\na1\nb1\na2", key), "a1\r\na2\r\nb2\r\nb1\r\n");
    // Whole record: the line end sorts below every printable byte, the tab below the line end.
    EXPECT_EQ(SortFile("AB\r\nABC\r\nAB\t\r\n", {}), "AB\t\r\nAB\r\nABC\r\n");
    const std::vector<KEYENTRY> num{{0, 4, 'd', 'c', 'f'}};
    // NaN is lowest and therefore last in descending order.
    EXPECT_EQ(SortFile("nan\n2\n-inf\n10\n", num), "10\r\n2\r\n-inf\r\nnan\r\n");
}

}  // namespace
}  // namespace merva::ref
