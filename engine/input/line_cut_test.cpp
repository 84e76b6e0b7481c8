/*
 * Checks the two functions that cut a file into ranges of whole lines. Each case is written to a
 * real file in its own temporary directory, because the functions read through a descriptor, and
 * the returned offset is compared with the expected one.
 */
#include "engine/input/line_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace merva {
namespace {
using test::TempDir;
using test::WriteFile;

struct CutCase {
    const char* name;
    std::string data;
    uint64_t pos;
    uint64_t expect;
};

TEST(LineStartAtOrAfter, CutsOnlyAfterLineFeeds) {
    // In "between CR and LF" the search starts at byte 2, finds the LF at 3 and gives 4. The long
    // line's LF is at 200002, many 4096-byte blocks on, so the read loop must repeat.
    const CutCase cases[] = {
        {"start of file", "ab\ncd\n", 0, 0},
        {"right after LF", "ab\ncd\n", 3, 3},
        {"inside a line", "ab\ncd\n", 4, 6},
        {"between CR and LF", "ab\r\ncd\r\n", 3, 4},
        {"lone CR is data", "ab\rcd\nef\n", 2, 6},
        {"no line end left", "ab\ncdef", 4, 7},
        {"long line spans blocks", "x\n" + std::string(200000, 'y') + "\nz\n", 5, 200003},
        {"at the end", "ab\n", 3, 3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/in";
        WriteFile(path, c.data);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(LineStartAtOrAfter(fd, c.pos, c.data.size()), c.expect) << c.name;
        ::close(fd);
    }
}

TEST(RecordsEnd, LeavesOutOnlyAFinalCtrlZ) {
    // The literal is split after \x1a because the b would otherwise be read as another hex digit.
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0}, {"ab\n", 3}, {"ab\n\x1a", 3}, {"a\x1a" "b\n", 4}, {"\x1a", 0}};
    for (const auto& [data, expect] : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/in";
        WriteFile(path, data);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(RecordsEnd(fd, data.size()), expect) << data.size();
        ::close(fd);
    }
}

}  // namespace
}  // namespace merva
