// The program started with standard input, output or error closed: /dev/null takes their
// numbers first, so no file the sort opens later becomes "standard error" and receives messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Runs the program with the given descriptors closed and MERVA_TRACE set, which writes a line
// to standard error at every phase; returns the wait status.
int RunWithClosed(const std::vector<int>& closed, const std::vector<std::string>& args) {
    std::vector<std::string> argv{MERVA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MERVA_TRACE", "1", 1);
        for (int fd : closed) ::close(fd);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

TEST(ClosedStandardDescriptors, NoMessageLandsInAFileOfTheSort) {
    TempDir dir;
    std::mt19937_64 rng(12);
    std::vector<std::string> lines;
    std::string data;
    for (int i = 0; i < 60000; ++i) {
        std::string l;
        for (int j = 0; j < 30; ++j) l += static_cast<char>('a' + rng() % 26);
        data += l + "\n";
        lines.push_back(l + "\r\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string expected;
    for (const auto& l : lines) expected += l;
    WriteFile(dir / "in.txt", data);
    const std::vector<std::vector<int>> sets{{2}, {1, 2}, {0, 1, 2}, {0}, {1}};
    for (const auto& closed : sets) {
        for (const char* mem : {"", "-m256K"}) {
            std::string name;
            for (int fd : closed) name += std::to_string(fd) + " ";
            SCOPED_TRACE("closed " + name + mem);
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            const int st = RunWithClosed(closed, args);
            ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
            EXPECT_EQ(WEXITSTATUS(st), 0);
            const std::string out = ReadFile(dir / "out.txt");
            EXPECT_EQ(out.find("mervapm:"), std::string::npos) << "a message in the output";
            EXPECT_TRUE(out == expected);
            EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "out.txt"}));
            ::unlink((dir / "out.txt").c_str());
        }
    }
}

}  // namespace
}  // namespace merva
