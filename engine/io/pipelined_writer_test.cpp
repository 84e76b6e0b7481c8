#include "engine/io/pipelined_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/io/direct_output.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Letters;
using test::ReadFile;
using test::TempDir;

// The merge's writer puts lines of every length, some longer than its block, after what the file
// already holds; with direct writes the file is what it is through the page cache.
TEST(PipelinedWriter, DirectWritesGiveTheSameFile) {
    std::mt19937_64 rng(11);
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(Letters(rng() % 300 + (i % 997 == 0 ? 70000 : 0), i));
    std::string want = "header";
    for (const auto& l : lines) want += l + "\r\n";
    for (bool withDirect : {true, false}) {
        SCOPED_TRACE(withDirect ? "direct" : "page cache");
        TempDir dir;
        const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "header", 6), 6);
        auto direct = withDirect ? DirectFile::Open(fd) : nullptr;
        {
            PipelinedWriter w(fd, 64 << 10, false, -1, direct.get());
            for (const auto& l : lines) w.PutLine(l.data(), l.size());
            w.Finish();
        }
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(want.size()));
        if (direct) {
            EXPECT_GT(direct->written(), want.size() / 2);
        }
        ::close(fd);
        EXPECT_TRUE(ReadFile(dir / "out") == want);
    }
}

}  // namespace
}  // namespace merva
