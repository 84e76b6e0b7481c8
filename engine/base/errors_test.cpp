/*
 * Pins what a user is told of a failure: the text of each code, what Fail and InvalArgu throw, and
 * the two length limits, 99 for a bad argument and 199 for any message. Expected codes and texts
 * are written out as literals, so a change to the enum or the table shows up here. The tests share
 * no state and can run in any order.
 */
#include "engine/base/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::Exists;
using test::TempDir;
using test::WriteFile;

TEST(ErrorTable, EveryCodeHasItsExactMessage) {
    const struct {
        int code;
        const char* msg;
    } table[] = {
        {1, "Error: Maximum Record length exceeded in record\n"},
        {2, "Bad Argument: %s"},
        {3, "no display available; use -c to sort unattended"},
        {4, "Not in sort order"},
        {8, "Out Buff Alloc"},
        {10, "Error: I/O error on input file\n"},
        {11, "Error freeing input file"},
        {12, "I/O error on output file"},
        {13, "Not Enough Diskspace on Output File Drive"},
        {14, "Not Enough Diskspace on Work Disk Drive"},
        {15, "Not Enough Diskspace on Output File Drive and Work Drive"},
        {16, "Memory Error: Buffer Init"},
        {17, "Unable to create output file\n"},
        {18, "Unable to create temporay sort file"},
        {19, "I/O error on intermediate file"},
        {20, "Unable to create output file"},
        {30, "Memroy Error: Key Entry"},
        {31, "Memory Error: Merge Array"},
        {32, "Memory error: Merge Item"},
        {33, "Memory Error: Merge Buffer"},
        {34, "Memory Error: Out Buf Array Alloc"},
        {35, "Memory Error: Init of Data"},
        {36, "Memory Error: Key Entry"},
        {37, "Unable to open input file"},
        {38, "Memory Error: Init of Sort Array"},
        {39, "Memroy Error: Sort Buffer"},
        {40, "Memory Error: Merge Entry"},
        {41, "Unable to start the sort"},
    };
    for (const auto& e : table) {
        // An ASSERT, so a code without a text ends the test instead of going on to compare a null
        // pointer.
        ASSERT_NE(ErrMsg(e.code), nullptr) << e.code;
        EXPECT_STREQ(ErrMsg(e.code), e.msg) << e.code;
    }
    // Numbers from the gaps between codes and from beyond both ends, such as 9 between 8 and 10,
    // or 42 just after the last code, 41.
    for (int code : {-1, 0, 5, 6, 7, 9, 21, 29, 42, 473})
        EXPECT_EQ(ErrMsg(code), nullptr) << code;
}

TEST(ErrorTable, FailThrowsTheCodeWithItsMessageAndDetail) {
    for (int code : {1, 12, 30, 37}) {
        try {
            Fail(code, "why");
            // Without this, a Fail that returned would pass unnoticed, because the checks are all
            // in the handler.
            ADD_FAILURE() << "Fail returned";
        } catch (const SortFailure& f) {
            EXPECT_EQ(f.code, code);
            EXPECT_EQ(f.message, ErrMsg(code));
            EXPECT_EQ(f.detail, "why");
        }
    }
}

TEST(InvalArgu, FormatsTheArgumentAndCutsTheMessageAt99) {
    const std::string prefix = "Bad Argument: ";
    // With the 14-character prefix, 85 is the longest argument kept whole (14 + 85 = 99) and 86
    // the first to lose a character.
    const std::string a85(85, 'a'), a86(86, 'b'), long300(300, 'c');
    const struct {
        std::string arg, msg;
    } table[] = {
        {"-k5", prefix + "-k5"},
        {"", prefix},
        {"-x%s%d", prefix + "-x%s%d"},  // the argument is text, never a format
        {a85, prefix + a85},            // exactly 99 characters
        {a86, prefix + a86.substr(0, 85)},
        {long300, prefix + long300.substr(0, 85)},
    };
    for (const auto& t : table) {
        try {
            InvalArgu(t.arg);
            ADD_FAILURE() << "InvalArgu returned";
        } catch (const SortFailure& f) {
            EXPECT_EQ(f.code, 2);
            EXPECT_EQ(f.message, t.msg);
            EXPECT_LE(f.message.size(), 99u);
        }
    }
}

TEST(SortFailure, KeepsAtMost199CharactersOfItsMessage) {
    // Built directly rather than through Fail, as no text in the table is long enough to be cut;
    // 500 characters go in and kMsgSize - 1 = 199 come out.
    const SortFailure f(12, std::string(500, 'm'));
    EXPECT_EQ(f.message, std::string(199, 'm'));
}

}  // namespace
}  // namespace merva
