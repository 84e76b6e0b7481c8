#include "engine/input/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;
using test::WriteFile;

std::string Lines(std::size_t count, std::size_t bytes) {
    std::string line(bytes - 1, 'x');
    line += '\n';
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line;
    return out;
}

// The average line of the file's first 256 KiB, whatever the file's size against the buffer the
// sample passes through.
TEST(SampleLineBytes, AverageLineOfTheFirst256KiB) {
    const struct {
        const char* name;
        std::string text;
        uint64_t expected;
    } cases[] = {
        {"empty", "", 1},
        {"one line, no line end", "abcdef", 6},
        {"short lines", Lines(1000, 10), 10},
        {"longer than the sample", Lines(4000, 100), 100},
        // 1000 lines of 10 bytes, then 2521 whole lines of 100 bytes within the sample.
        {"mixed lines across the buffer's edges", Lines(1000, 10) + Lines(3000, 100),
         (256u << 10) / 3521},
        // 2621 lines of 100 bytes, then the first 44 bytes of a line the sample never ends.
        {"a long tail is not seen", Lines(2621, 100) + std::string(1u << 20, 'y') + "\n",
         (256u << 10) / 2621},
        {"one line longer than the sample", std::string(300u << 10, 'z'), 256u << 10},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "in.txt", c.text);
        const int fd = ::open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(SampleLineBytes(fd), c.expected);
        ::close(fd);
    }
}

}  // namespace
}  // namespace merva
