/*
 * Checks the descriptor owner and the transfer loops against real descriptors: a temporary file,
 * /dev/null and /dev/full. The first test follows one descriptor number from owner to owner and
 * asks the kernel whether it is still open. The second writes a file in parts, patches it, reads
 * it back, then provokes failures.
 */
#include "engine/io/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace merva {
namespace {

// F_GETFD changes nothing and fails on a number that is not open, so it serves as a probe.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, OwnsOneDescriptorUntilItGoesOrIsGivenUp) {
    // Kept outside the scope so the number can still be probed once its owners are gone.
    int raw = -1;
    {
        Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        raw = a.get();
        Fd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        Fd c;
        c = std::move(b);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));  // closed once, by the last owner

    Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = d.release();
    EXPECT_FALSE(d);
    EXPECT_TRUE(IsOpen(kept));
    Fd e(kept);
    e.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // the one held before is closed
    EXPECT_TRUE(e);
    EXPECT_EQ(e.Close(), 0);
    EXPECT_FALSE(e);
    EXPECT_EQ(e.Close(), 0);  // nothing left to close
}

TEST(FdIo, FullReadsAndWritesMoveEveryByteOrSayWhyNot) {
    test::TempDir dir;
    const std::string path = dir / "f";
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += std::to_string(i) + "\n";
    {
        Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        std::size_t done = 0;
        EXPECT_EQ(WriteFull(out.get(), bytes.data(), 10, &done), 0);
        EXPECT_EQ(done, 10u);
        EXPECT_EQ(WriteFull(out.get(), bytes.data() + 10, bytes.size() - 10), 0);
        // The text starts "0\n1\n2\n", so offset 3 covers the newline after 1 and the digit 2.
        EXPECT_EQ(WriteFullAt(out.get(), "XY", 2, 3), 0);
    }
    std::string want = bytes;
    want.replace(3, 2, "XY");
    EXPECT_EQ(test::ReadFile(path), want);

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The 100 spare bytes make ReadFullAt meet the end of the file and return a short count.
    std::string got(want.size() + 100, '\0');
    EXPECT_EQ(ReadFullAt(in.get(), got.data(), got.size(), 0), static_cast<ssize_t>(want.size()));
    got.resize(want.size());
    EXPECT_EQ(got, want);
    char c[4];
    EXPECT_EQ(ReadAt(in.get(), c, sizeof c, want.size()), 0);  // at the end
    // The reads at an offset left the file position alone, so this one starts at byte 0.
    EXPECT_EQ(ReadSome(in.get(), c, 2), 2);
    EXPECT_EQ(std::string(c, 2), want.substr(0, 2));

    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    // Starts at 1 so that the 0 expected below must have been stored by WriteFull.
    std::size_t done = 1;
    EXPECT_EQ(WriteFull(full.get(), "abc", 3, &done), ENOSPC);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(WriteAll(full.get(), "abc", 3), ENOSPC);
    errno = 0;
    EXPECT_EQ(ReadAt(-1, c, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(WriteFullAt(in.get(), "a", 1, 0), EBADF);  // opened for reading only
}

}  // namespace
}  // namespace merva
