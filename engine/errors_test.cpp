/*
 * Pins down what a failure leaves behind: the text of a code, the code and message in the program
 * state, and the exception. The failing calls do not return, so each test catches SortFailure or
 * expects it, and then reads the state, which outlives the throw. The length tests sit on the cut
 * itself, and the last test passes real files through the state to show that they keep their
 * contents.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/state.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Exists;
using test::TempDir;
using test::WriteFile;

TEST(ErrorTable, EveryCodeHasItsExactMessage) {
    // The codes are written as numbers, not as ErrCode names, so renumbering the enum fails here
    // as well as changing a text.
    const struct {
        int code;
        const char* msg;
    } table[] = {
        {1, "Error: Maximum Record length exceeded in record\n"},
        {2, "Bad Argument: %s"},
        {3, "no display available; use -c to sort unattended"},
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
        ASSERT_NE(ErrMsg(e.code), nullptr) << e.code;
        EXPECT_STREQ(ErrMsg(e.code), e.msg) << e.code;
    }
    // Both ends of the code range, the gaps inside it and a value far outside: a new code that
    // takes one of these numbers has to leave this list.
    for (int code : {-1, 0, 4, 5, 6, 7, 9, 21, 29, 42, 473})
        EXPECT_EQ(ErrMsg(code), nullptr) << code;
}

TEST(ErrorTable, FailSetsCodeKeepsMessageAndThrows) {
    // Code 12 is kOutputIo, the one code for which Fail calls EndIfReaderGone first; with a fresh
    // state that call has to come back for the throw to happen.
    for (int code : {1, 12, 30, 37}) {
        ProgramState S;
        try {
            Fail(S, code);
            ADD_FAILURE() << "Fail returned";
        } catch (const SortFailure& f) {
            EXPECT_EQ(f.code, code);
        }
        EXPECT_EQ(S.errcode, code);
        EXPECT_EQ(S.G_Msg, ErrMsg(code));
    }
}

TEST(InvalArgu, FormatsTheArgumentAndCutsTheMessageAt99) {
    const std::string prefix = "Bad Argument: ";
    // The prefix is 14 characters long, so an argument of 85 fills the 99 exactly, and one of 86
    // is the shortest that loses a character.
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
        ProgramState S;
        S.errcode = 37;  // a bad argument always reports its own code
        try {
            InvalArgu(S, t.arg);
            ADD_FAILURE() << "InvalArgu returned";
        } catch (const SortFailure& f) {
            EXPECT_EQ(f.code, 2);
        }
        EXPECT_EQ(S.errcode, 2);
        EXPECT_EQ(S.G_Msg, t.msg);
        EXPECT_LE(S.G_Msg.size(), 99u);
    }
}

TEST(DispErrMsg, KeepsAtMost199Characters) {
    ProgramState S;
    // DispErrMsg takes no code of its own; it throws with the one already in errcode, so the test
    // sets it as Fail would.
    S.errcode = 12;
    EXPECT_THROW(DispErrMsg(S, std::string(500, 'm')), SortFailure);
    EXPECT_EQ(S.G_Msg, std::string(199, 'm'));
}

// A failure only records itself: the files named in the state (the work file, the temporary
// output, the output) are their owners' business, and a file under the output name is never
// touched by a failure.
TEST(DispErrMsg, TouchesNoFile) {
    TempDir dir;
    ProgramState S;
    const std::string in = dir / "in.txt", work = dir / "MERVA___.abcdef",
                      tmp = dir / "out.txt.MERVA___.ghijkl", out = dir / "out.txt";
    // Each file holds its own path as its content, so the check at the end notices a file that was
    // removed, emptied, or replaced by another of the four.
    for (const std::string& f : {in, work, tmp, out}) WriteFile(f, f);
    S.InputName = in;
    S.IntName = work;
    S.TmpOutName = tmp;
    S.OutName = out;
    S.errcode = 12;
    EXPECT_THROW(DispErrMsg(S, "I/O error on output file"), SortFailure);
    EXPECT_THROW(Fail(S, kOpenInput), SortFailure);
    EXPECT_THROW(InvalArgu(S, "-kx"), SortFailure);
    for (const std::string& f : {in, work, tmp, out}) EXPECT_EQ(test::ReadFile(f), f);
    // Three failures were recorded in the same state; the message is that of the last, since each
    // one replaces G_Msg.
    EXPECT_EQ(S.G_Msg, "Bad Argument: -kx");
}

}  // namespace
}  // namespace merva
