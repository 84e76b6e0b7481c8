// Output names that are not a plain regular file reached by ordinary links: descriptor links
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), links to them, pipes. They are written in place, at
// the descriptor's position, and never replaced or deleted, also when the sort fails. And a link
// planted by another user in a sticky, world-writable directory does not redirect the output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool NoLitter(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("MERVA___") != std::string::npos) return false;
    return true;
}

TEST(DescriptorOutput, WrittenInPlaceAtItsPositionOnBothPaths) {
    TempDir dir;
    std::mt19937_64 rng(5);
    std::string data, sorted;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        std::string l;
        for (int j = 0; j < 12; ++j) l += static_cast<char>('a' + rng() % 26);
        lines.push_back(l);
        data += l + "\n";
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) sorted += l + "\r\n";
    WriteFile(dir / "in.txt", data);
    ASSERT_EQ(::symlink("/dev/stdout", (dir / "link").c_str()), 0);
    const std::string M = Q(MERVA_BINARY), in = Q(dir / "in.txt"), L = Q(dir / "log.txt");
    struct Row {
        const char* name;
        std::string before;  // what log.txt holds first
        std::string cmd;     // %A: the program's options
        std::string want;    // what log.txt holds after
        int code;
    } rows[] = {
        {"appended_to_a_log", "log\n", M + " " + in + " /dev/stdout %A >> " + L, "log\n" + sorted,
         0},
        {"between_header_and_footer", "",
         "(echo header; " + M + " " + in + " /dev/stdout %A; echo footer) > " + L,
         "header\n" + sorted + "footer\n", 0},
        {"through_a_pipe", "", M + " " + in + " /dev/stdout %A | cat > " + L, sorted, 0},
        {"dev_fd", "log\n", M + " " + in + " /dev/fd/1 %A >> " + L, "log\n" + sorted, 0},
        {"proc_self_fd_of_another_descriptor", "log\n",
         M + " " + in + " /proc/self/fd/3 %A 3>> " + L, "log\n" + sorted, 0},
        {"standard_error", "log\n", M + " " + in + " /dev/stderr %A 2>> " + L, "log\n" + sorted, 0},
        {"a_link_to_standard_output", "log\n", M + " " + in + " " + Q(dir / "link") + " %A >> " + L,
         "log\n" + sorted, 0},
        {"missing_input_keeps_the_log", "keep\n",
         M + " " + Q(dir / "missing.txt") + " /dev/stdout %A >> " + L, "keep\n", kOpenInput},
        {"read_error_keeps_the_log", "keep\n",
         "MERVA_FAIL_READ_AT=1000 " + M + " " + in + " /dev/stdout %A >> " + L, "keep\n", kInputIo},
        {"a_descriptor_that_is_not_open", "keep\n",
         // Descriptors the test runner passed on are closed first: the program's own would
         // otherwise come to stand at 9.
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + M + " " + in +
             " /dev/fd/9 %A 2>/dev/null >> " + L, "keep\n", kCreateOutputOnePass},
    };
    for (const auto& row : rows) {
        // Without -t the work file goes to the temporary directory, not beside /dev/stdout.
        for (const std::string& opts :
             {std::string("-c"), "-c -m64K -t" + dir.path(), std::string("-c -m64K")}) {
            SCOPED_TRACE(std::string(row.name) + " " + opts);
            WriteFile(dir / "log.txt", row.before);
            std::string cmd = row.cmd;
            cmd.replace(cmd.find("%A"), 2, opts);
            // The program's status, also in a pipeline.
            auto r = test::Shell("export TMPDIR=" + Q(dir.path()) + "; { " + cmd + "; echo $? > " +
                                 Q(dir / "rc") + "; } 2>&1");
            const int code = std::stoi(ReadFile(dir / "rc"));
            const int want = row.code == kCreateOutputOnePass && opts != "-c" ? kCreateOutputMerge
                                                                              : row.code;
            EXPECT_EQ(code, want) << r.out;
            EXPECT_TRUE(ReadFile(dir / "log.txt") == row.want)
                << ReadFile(dir / "log.txt").substr(0, 200);
            EXPECT_TRUE(NoLitter(dir.path()));
            EXPECT_TRUE(NoLitter("/dev"));
        }
    }
}

// The kernel refuses to follow a link in a sticky, world-writable directory (such as /tmp) unless
// it belongs to the follower or to the directory's owner. The output name is resolved under the
// same rule, whether or not the kernel is set to enforce it: a planted link cannot make the sort
// replace or create a file of the victim's.
TEST(PlantedLink, InAStickyDirectoryIsRefusedOnBothPaths) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    TempDir dir;
    const std::string sticky = dir / "shared";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ::chmod(sticky.c_str(), 01777);
    WriteFile(dir / "in.txt", "b\na\n");
    WriteFile(dir / "victim.txt", "precious\n");
    const test::FileSnapshot victim = test::Snapshot(dir / "victim.txt");
    struct Row {
        const char* name;
        std::string target;
        uid_t owner;
        bool followed;
    } rows[] = {
        {"planted_to_an_existing_file", dir / "victim.txt", 65534, false},
        {"planted_dangling", dir / "created.txt", 65534, false},
        {"our_own_link", dir / "ours.txt", 0, true},
    };
    for (const auto& row : rows) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(std::string(row.name) + " " + mem);
            const std::string link = sticky + "/out.txt";
            ::unlink(link.c_str());
            ::unlink((dir / "ours.txt").c_str());
            ASSERT_EQ(::symlink(row.target.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), row.owner, row.owner), 0);
            std::vector<std::string> args{dir / "in.txt", link, "-c", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            auto r = test::RunMervapm(args);
            if (row.followed) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ReadFile(row.target), "a\r\nb\r\n");
            } else {
                EXPECT_EQ(r.status, kCreateOutputOnePass) << r.err;
                EXPECT_EQ(test::Snapshot(dir / "victim.txt"), victim);
                EXPECT_FALSE(test::Exists(dir / "created.txt"));
            }
            struct stat st {};
            ASSERT_EQ(::lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself is never replaced";
            EXPECT_TRUE(NoLitter(sticky));
            EXPECT_TRUE(NoLitter(dir.path()));
        }
    }
    // A planted link to a directory, on the way to the output's name.
    const std::string link = sticky + "/to_victims_dir";
    ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    for (const char* mem : {"", "-m1"}) {
        std::vector<std::string> args{dir / "in.txt", link + "/victim.txt", "-c",
                                      "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        auto r = test::RunMervapm(args);
        EXPECT_EQ(r.status, kCreateOutputOnePass) << mem << r.err;
        EXPECT_EQ(test::Snapshot(dir / "victim.txt"), victim);
        EXPECT_TRUE(NoLitter(dir.path()));
    }
}

}  // namespace
}  // namespace merva
