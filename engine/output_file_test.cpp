#include "engine/output_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "engine/state.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// An already-open descriptor as the output (what a stream output uses): written at its position,
// committed without a rename, the caller's own descriptor left open; a failed sort leaves what
// the descriptor's file held before.
TEST(OutputTargetOfDescriptor, WritesAtTheDescriptorsPositionAndNeverRenames) {
    TempDir dir;
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        WriteFile(dir / "log.txt", "head\n");
        int fd = ::open((dir / "log.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        {
            ProgramState S;
            S.OutName = dir / "ignored.txt";
            S.outTarget = OutputTarget::OfDescriptor(fd);
            PrepareOutput(S);
            EXPECT_NE(OutputDrive(S), dir.path()) << "no room is taken beside the name";
            S.fout = CreateOutput(S);
            ASSERT_TRUE(S.fout);
            EXPECT_TRUE(S.TmpOutName.empty());
            if (commit) {
                S.fout->WriteLine("a");
                S.fout->WriteLine("b");
                CommitOutput(S);
            }
        }
        EXPECT_EQ(ReadFile(dir / "log.txt"), commit ? "head\na\r\nb\r\n" : "head\n");
        EXPECT_EQ(dir.List(), std::vector<std::string>{"log.txt"});
        EXPECT_EQ(::write(fd, "tail\n", 5), 5) << "the caller's descriptor stays open";
        ::close(fd);
    }
}

}  // namespace
}  // namespace merva
