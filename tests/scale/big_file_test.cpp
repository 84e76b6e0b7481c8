// One input beyond 4 GiB, so that every size and position (input offsets, runs in the work file,
// the output) passes 32 bits. The data is simple on purpose, 100-byte lines made quickly, and the
// output is checked by streaming it: sorted, as many lines and bytes as the input, and the same
// lines (an order-independent sum of their hashes).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

constexpr uint64_t kLine = 100;       // 98 characters and CR LF
constexpr uint64_t kLines = 46000000;  // 4.6 GB, beyond 2^32 = 4 294 967 296
constexpr uint64_t kKey = 24;          // random characters that lead each line

uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

uint64_t Hash(const char* p, std::size_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    return Mix(h);
}

void MakeLine(uint64_t i, char* p) {
    static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t r = Mix(i + 1);
    for (uint64_t j = 0; j < kKey; ++j) {
        if (j % 8 == 0) r = Mix(r + j);
        p[j] = kAlpha[r % 62];
        r /= 62;
    }
    // The line's number makes every line distinct, so the hash sum sees a lost or doubled one.
    std::snprintf(p + kKey, kLine - kKey, "%074llu", static_cast<unsigned long long>(i));
    p[kLine - 2] = '\r';
    p[kLine - 1] = '\n';
}

uint64_t FreeBytes(const std::string& dir) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

TEST(BigFile, SortsAnInputBeyondFourGiB) {
    test::TempDir dir;
    const uint64_t size = kLine * kLines;
    // The input, the work file (a little larger than the input) and the output.
    const uint64_t need = 3 * size + size / 4;
    if (FreeBytes(dir.path()) < need)
        GTEST_SKIP() << "needs " << need / 1000000 << " MB free in " << dir.path() << ", has "
                     << FreeBytes(dir.path()) / 1000000;

    // Written in large blocks, and summed on the way.
    uint64_t sum = 0;
    {
        int fd = ::open((dir / "in.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(kLine * 100000);
        for (uint64_t i = 0; i < kLines;) {
            uint64_t n = 0;
            for (; n < 100000 && i < kLines; ++n, ++i) {
                char* p = block.data() + n * kLine;
                MakeLine(i, p);
                sum += Hash(p, kLine - 2);
            }
            const std::size_t bytes = static_cast<std::size_t>(n * kLine);
            ASSERT_EQ(::write(fd, block.data(), bytes), static_cast<ssize_t>(bytes));
        }
        ASSERT_EQ(::close(fd), 0);
    }

    // A budget well below the input, so that runs, positions in the work file and the merge all
    // pass 32 bits too.
    auto r = test::RunMervapm({dir / "in.txt", dir / "out.txt", "-c", "-m1G", "-t" + dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    ::unlink((dir / "in.txt").c_str());

    int fd = ::open((dir / "out.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(kLine * 100000);
    std::string prev, carry;
    uint64_t lines = 0, bytes = 0, outSum = 0, unsorted = 0, badLines = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        bytes += static_cast<uint64_t>(n);
        carry.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (;;) {
            const std::size_t nl = carry.find('\n', at);
            if (nl == std::string::npos) break;
            const char* line = carry.data() + at;
            const std::size_t len = nl - at + 1;
            if (len != kLine || line[kLine - 2] != '\r') ++badLines;
            const std::size_t content = len >= 2 ? len - 2 : 0;
            outSum += Hash(line, content);
            std::string cur(line, content);
            if (lines > 0 && cur < prev) ++unsorted;
            prev.swap(cur);
            ++lines;
            at = nl + 1;
        }
        carry.erase(0, at);
    }
    ::close(fd);
    EXPECT_EQ(carry, "") << "a last line without its line end";
    EXPECT_EQ(lines, kLines);
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(badLines, 0u);
    EXPECT_EQ(unsorted, 0u);
    EXPECT_EQ(outSum, sum) << "lines lost, doubled or changed";
}

}  // namespace
}  // namespace merva
