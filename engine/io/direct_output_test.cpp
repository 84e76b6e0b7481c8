#include "engine/io/direct_output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::Letters;
using test::ReadFile;
using test::TempDir;

// Writes want[from, to) as one stretch, in buffers of the sizes `rng` picks.
void WriteStretch(DirectFile* direct, int fd, SharedBlocks* shared, const std::string& want,
                  uint64_t from, uint64_t to, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::size_t block = direct ? direct->block() : 64;
    DirectStretch stretch(direct, fd, from, shared);
    AlignedBytes buf;
    for (uint64_t pos = from; pos < to;) {
        // From a few bytes to a few blocks, often a block's worth less or more.
        const uint64_t n = std::min<uint64_t>(to - pos, 1 + rng() % (3 * block + 17));
        const std::size_t head = stretch.Head();
        buf.Reserve(head + n, block);
        std::memset(buf.data(), '#', head);  // scratch: must never reach the file
        std::memcpy(buf.data() + head, want.data() + pos, n);
        ASSERT_EQ(stretch.Put(buf.data(), n), 0);
        pos += n;
        ASSERT_EQ(stretch.Pos(), pos);
    }
    ASSERT_EQ(stretch.Finish(), 0);
}

struct Layout {
    const char* name;
    std::vector<double> cuts;  // where stretches meet, as fractions of the file
    uint64_t size;
    uint64_t from = 0;  // what the file holds before the stretches
};

// Stretches written side by side on threads of their own (as the merge's parts and the
// formatters write them) make the file exactly: wherever they meet, inside a block or on its
// edge, three of them in one block, one shorter than a block, the file's end inside a block, the
// first beginning inside a block the file already has.
TEST(DirectStretch, StretchesSideBySideMakeTheFile) {
    const Layout layouts[] = {
        {"one stretch", {}, 3u << 20},
        {"one stretch, a partial last block", {}, (3u << 20) + 1234},
        {"meeting inside blocks", {0.21, 0.5, 0.77}, (5u << 20) + 99},
        {"meeting on block edges", {0.25, 0.5, 0.75}, 4u << 20},
        {"three in one block, one tiny", {0.5, 0.5001, 0.5002}, 8u << 20},
        {"shorter than a block", {}, 1000},
        {"after what the file holds", {0.3, 0.6}, (2u << 20) + 5, 100},
    };
    for (const Layout& l : layouts) {
        for (bool withDirect : {true, false}) {
            SCOPED_TRACE(std::string(l.name) + (withDirect ? ", direct" : ", page cache"));
            TempDir dir;
            const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            auto direct = withDirect ? DirectFile::Open(fd) : nullptr;
            if (withDirect && !direct) std::cerr << "no direct writes here: page cache only\n";
            std::optional<SharedBlocks> shared;
            if (direct) shared.emplace(*direct, fd);
            const std::string want = Letters(l.size, l.size);
            ASSERT_EQ(::pwrite(fd, want.data(), l.from, 0), static_cast<ssize_t>(l.from));
            std::vector<uint64_t> at{l.from};
            for (double c : l.cuts) at.push_back(static_cast<uint64_t>(c * l.size));
            at.push_back(l.size);
            std::vector<std::thread> parts;
            for (std::size_t i = 0; i + 1 < at.size(); ++i)
                parts.emplace_back(WriteStretch, direct.get(), fd, shared ? &*shared : nullptr,
                                   std::cref(want), at[i], at[i + 1], i + 1);
            for (auto& t : parts) t.join();
            if (shared) {
                EXPECT_EQ(shared->Finish(), 0);
            }
            if (direct && l.size > (1u << 20)) {
                EXPECT_GT(direct->written(), l.size / 2);
            }
            ::close(fd);
            EXPECT_TRUE(ReadFile(dir / "out") == want);
        }
    }
}

// A file system that stops taking direct writes midway (or never did) loses nothing: what was
// kept of a partial block goes through the page cache with the rest.
TEST(DirectStretch, ARefusalMidwayKeepsEveryByte) {
    TempDir dir;
    const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto direct = DirectFile::Open(fd);
    if (!direct) GTEST_SKIP() << "no direct writes on this file system";
    const std::string want = Letters((2u << 20) + 777, 5);
    DirectStretch stretch(direct.get(), fd, 0);
    AlignedBytes buf;
    uint64_t pos = 0;
    for (int i = 0; pos < want.size(); ++i) {
        if (i == 3) direct->Refuse();
        const uint64_t n = std::min<uint64_t>(want.size() - pos, 100000 + 13 * i);
        const std::size_t head = stretch.Head();
        buf.Reserve(head + n, direct->block());
        std::memcpy(buf.data() + head, want.data() + pos, n);
        ASSERT_EQ(stretch.Put(buf.data(), n), 0);
        pos += n;
    }
    ASSERT_EQ(stretch.Finish(), 0);
    ::close(fd);
    EXPECT_GT(direct->written(), 0u);
    EXPECT_LT(direct->written(), want.size() / 2);
    EXPECT_TRUE(ReadFile(dir / "out") == want);
}

// A file in memory goes through the page cache whatever its file system takes: there is no device
// to write around it to.
TEST(DirectFile, NoneForAFileInMemory) {
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    const std::string path = "/dev/shm/merva-direct-test." + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::unlink(path.c_str());
    EXPECT_EQ(DirectFile::Open(fd), nullptr);
    EXPECT_EQ(DirectFile::Open(fd, O_RDONLY), nullptr);
    ::close(fd);
}

}  // namespace
}  // namespace merva
