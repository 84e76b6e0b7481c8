#include "engine/output/output_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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
            SortOutput out("/proc/self/fd/" + std::to_string(fd), false);
            out.Prepare();
            EXPECT_TRUE(out.InPlace());
            EXPECT_NE(out.Drive(), dir.path()) << "no room is taken beside the name";
            SortControl ctl;
            ASSERT_TRUE(out.Create(kBlockSize, ctl));
            EXPECT_FALSE(out.Temporary());
            if (commit) {
                out.Writer().Write("a\r\nb\r\n", 6);
                out.Commit(ctl);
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
