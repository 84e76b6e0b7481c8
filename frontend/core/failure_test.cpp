#include "frontend/core/failure.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;
using test::WriteFile;

// The front end's failures keep what the user is told in the program state, and throw it on.
TEST(FrontEndFailure, KeepsCodeMessageAndDetailInTheState) {
    ProgramState S;
    S.errcode = 37;  // a bad argument always reports its own code
    try {
        InvalArgu(S, "-kx", "why");
        ADD_FAILURE() << "InvalArgu returned";
    } catch (const SortFailure& f) {
        EXPECT_EQ(f.code, 2);
        EXPECT_EQ(f.message, "Bad Argument: -kx");
    }
    EXPECT_EQ(S.errcode, 2);
    EXPECT_EQ(S.G_Msg, "Bad Argument: -kx");
    EXPECT_EQ(S.G_Detail, "why");
    EXPECT_THROW(Fail(S, kOpenInput), SortFailure);
    EXPECT_EQ(S.errcode, kOpenInput);
    EXPECT_EQ(S.G_Msg, ErrMsg(kOpenInput));
    EXPECT_EQ(S.G_Detail, "");
}

TEST(DispErrMsg, KeepsAtMost199Characters) {
    ProgramState S;
    S.errcode = 12;
    EXPECT_THROW(DispErrMsg(S, std::string(500, 'm')), SortFailure);
    EXPECT_EQ(S.G_Msg, std::string(199, 'm'));
}

// A failure only records itself: the files a sort makes are their owners' business, and a file
// under the output name is never touched by a failure.
TEST(DispErrMsg, TouchesNoFile) {
    TempDir dir;
    ProgramState S;
    const std::string in = dir / "in.txt", work = dir / "MERVA___.abcdef",
                      tmp = dir / "out.txt.MERVA___.ghijkl", out = dir / "out.txt";
    for (const std::string& f : {in, work, tmp, out}) WriteFile(f, f);
    S.InputName = in;
    S.OutName = out;
    S.errcode = 12;
    EXPECT_THROW(DispErrMsg(S, "I/O error on output file"), SortFailure);
    EXPECT_THROW(Fail(S, kOpenInput), SortFailure);
    EXPECT_THROW(InvalArgu(S, "-kx"), SortFailure);
    for (const std::string& f : {in, work, tmp, out}) EXPECT_EQ(test::ReadFile(f), f);
    EXPECT_EQ(S.G_Msg, "Bad Argument: -kx");
}

}  // namespace
}  // namespace merva
