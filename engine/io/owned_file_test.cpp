/*
 * Tests who owns a sort's files at each moment, by looking at what is left in a temporary
 * directory. The OwnedFile cases go through creation, commit, removal by the destructor, a renamed
 * directory, a replaced file and a name that is too long. The last test puts a SortOutput and a
 * WorkFile together and leaves their scope in four ways. Inner blocks matter throughout: the
 * destructors run at their closing brace, and the checks after it see the result.
 */
#include "engine/io/owned_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/base/errors.h"
#include "engine/output/output_file.h"
#include "engine/io/text_stream.h"
#include "engine/runs/work_file.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The first block lets two files go uncommitted and expects an empty directory; the second commits
// one over an existing file and expects it to survive its owner.
TEST(OwnedFile, MadeExclusivelyAndRemovedUnlessCommitted) {
    TempDir dir;
    auto handle = DirHandle::Open(dir.path());
    ASSERT_TRUE(handle);
    std::string shown;
    std::string first;
    {
        OwnedFile f(handle, &shown);
        int fd = f.Create("MERVA___.");
        ASSERT_GE(fd, 0);
        // Copied because shown is emptied when the file goes, while the path is still needed after
        // the block.
        first = shown;
        EXPECT_EQ(first.rfind(dir.path() + "/MERVA___.", 0), 0u) << first;
        // One for the slash, 9 for "MERVA___." and 6 for the random suffix.
        EXPECT_EQ(first.size(), dir.path().size() + 1 + 9 + 6);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A second one never takes the first one's name.
        OwnedFile g(handle);
        int fd2 = g.Create("MERVA___.");
        ASSERT_GE(fd2, 0);
        EXPECT_EQ(dir.List().size(), 2u);
        ::close(fd2);
        ::close(fd);
    }
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(dir.List().empty());

    {
        OwnedFile f(handle, &shown);
        int fd = f.Create("out.txt.MERVA___.");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        // An older file already has the final name, so the commit has to replace it, not just fill
        // a free name.
        WriteFile(dir / "out.txt", "old");
        f.CommitAs("out.txt");
        EXPECT_TRUE(shown.empty());
    }
    EXPECT_EQ(ReadFile(dir / "out.txt"), "new") << "a committed file is not ours to remove";
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
}

// Both owners hold the same directory descriptor, so after a becomes b the commit and the
// destructor's removal both take place in b.
TEST(OwnedFile, FollowsItsDirectoryWhenItIsRenamed) {
    TempDir dir;
    ::mkdir((dir / "a").c_str(), 0755);
    auto handle = DirHandle::Open(dir / "a");
    ASSERT_TRUE(handle);
    {
        OwnedFile removed(handle), committed(handle);
        int fd1 = removed.Create("MERVA___.");
        int fd2 = committed.Create("x.MERVA___.");
        ASSERT_GE(fd1, 0);
        ASSERT_GE(fd2, 0);
        ::close(fd1);
        ::close(fd2);
        ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
        committed.CommitAs("x");
    }
    EXPECT_FALSE(Exists(dir / "a")) << "nothing is made under the old name";
    // Only x is listed: the other file was unlinked through the descriptor, although the path it
    // was created by no longer exists.
    EXPECT_EQ(test::Shell("ls -A " + dir / "b").out, "x\n");
}

// Someone else's file put under our name (by rename, as a second writer in the work directory
// would) is neither removed as ours nor made the output.
TEST(OwnedFile, AFileReplacedUnderItsNameIsNotOurs) {
    TempDir dir;
    auto handle = DirHandle::Open(dir.path());
    ASSERT_TRUE(handle);
    std::string shown;
    // The first turn leaves the removal to the destructor, the second tries to commit. Both must
    // notice that the inode under the name has changed.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "remove");
        WriteFile(dir / "out.txt", "old");
        {
            OwnedFile f(handle, &shown);
            int fd = f.Create("out.txt.MERVA___.");
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "ours", 4), 4);
            ::close(fd);
            // A failed commit empties shown, and the path is needed again for the read that
            // follows.
            const std::string ours = shown;
            WriteFile(dir / "theirs", "theirs");
            // The rename keeps the name but puts another inode under it, which is what StillOurs
            // looks at.
            ASSERT_EQ(::rename((dir / "theirs").c_str(), ours.c_str()), 0);
            if (commit) {
                try {
                    f.CommitAs("out.txt");
                    ADD_FAILURE() << "a replaced file was committed";
                } catch (const IoError& e) {
                    EXPECT_EQ(e.err, ENOENT);
                }
            }
            // In the commit turn this shows that the refused file was not renamed away; the
            // destructor has yet to run.
            EXPECT_EQ(ReadFile(ours), "theirs");
        }
        EXPECT_EQ(ReadFile(dir / "out.txt"), "old");
        std::vector<std::string> names = dir.List();
        ASSERT_EQ(names.size(), 2u) << "their file stays";
        for (const std::string& n : names) {
            if (n == "out.txt") continue;
            // Clears their file away so the next turn also starts with out.txt alone and can
            // expect two names again.
            ASSERT_EQ(::unlink((dir / n).c_str()), 0);
        }
    }
}

TEST(OwnedFile, ANameTooLongForTheFileSystemFallsBack) {
    TempDir dir;
    auto handle = DirHandle::Open(dir.path());
    std::string shown;
    OwnedFile f(handle, &shown);
    // With the suffix the first name has 250 + 10 + 6 = 266 bytes, over the usual limit of 255 for
    // one name; the fallback needs only 16.
    int fd = f.Create(std::string(250, 'n') + ".MERVA___.", ".MERVA___.");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(shown.rfind(dir.path() + "/.MERVA___.", 0), 0u) << shown;
}

// Whatever ends a sort (a failure, a cancel, any other exception, or its owners simply going),
// the sort's own files go with their owners and a file under the output name stays as it was.
TEST(SortFiles, EveryWayOutRemovesThemAndKeepsThePreviousOutput) {
    // Three ways out throw and one falls off the end of the try block, so the owners are destroyed
    // both by unwinding and by an ordinary scope exit.
    enum class End { Failure, Cancel, OtherException, OwnersDestroyed };
    for (End end : {End::Failure, End::Cancel, End::OtherException, End::OwnersDestroyed}) {
        SCOPED_TRACE(static_cast<int>(end));
        TempDir dir;
        WriteFile(dir / "out.txt", "previous\n");
        // Taken before the sort's objects exist, to compare with the file once they are gone.
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        try {
            SortOutput out(dir / "out.txt", false);
            WorkFile work;
            out.Prepare();
            work.Prepare(dir.path());
            SortControl ctl;
            ASSERT_TRUE(out.Create(kBlockSize, ctl));
            TextWriter runs(work.Create(dir.path()), true);
            ASSERT_GE(runs.fd(), 0);
            out.Writer().Write("partial\n", 8);
            out.Writer().Flush();
            EXPECT_TRUE(Exists(work.Name()));
            EXPECT_TRUE(out.Temporary());
            // The previous out.txt, the temporary output and the work file.
            EXPECT_EQ(dir.List().size(), 3u);
            switch (end) {
                case End::Failure: Fail(kOutputIo);
                case End::Cancel: throw SortCancelled();
                case End::OtherException: throw std::runtime_error("anything");
                case End::OwnersDestroyed: break;
            }
        } catch (const std::exception&) {
            // Unwinding has destroyed the owners before the handler's body runs, so the directory
            // is already clear here.
            EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
        }
        // Checked for all four ends; OwnersDestroyed throws nothing and is checked only here.
        EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
    }
}

}  // namespace
}  // namespace merva
