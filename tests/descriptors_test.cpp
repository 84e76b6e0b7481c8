// The program started with standard input, output or error closed: /dev/null takes their
// numbers first, so no file the sort opens later becomes "standard error" and receives messages,
// and "-" naming a closed one is refused instead of reading or writing /dev/null.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A code's message as its line on standard error: one line break at its end.
std::string ErrMsgLine(int code) {
    std::string m = ErrMsg(code);
    if (m.back() != '\n') m += '\n';
    return m;
}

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

// "-" naming descriptor 0 or 1 closed at start: refused before anything is read, an existing
// output left as it was; "-" naming the other one works as ever.
TEST(ClosedStandardDescriptors, DashNamingAClosedOneIsRefused) {
    TempDir dir;
    WriteFile(dir / "in.txt", "ccc\nbbb\naaa\n");
    const std::string sorted = "aaa\r\nbbb\r\nccc\r\n";
    const std::string old = "an older result\r\n";
    const struct {
        const char* name;
        int closed;      // the descriptor the shell closes
        const char* args;
        const char* in;  // what standard input is when it is open
        int status;      // 0: sorted into out.txt, or onto standard output when to_stdout
        bool toStdout;
    } cases[] = {
        {"input - on closed 0", 0, "- out.txt", "", kOpenInput, false},
        {"input - with output - implied, 0 closed", 0, "-", "", kOpenInput, false},
        {"input - on closed 0, output - too", 0, "- -", "", kOpenInput, false},
        {"output - on open 1, 0 closed", 0, "in.txt -", "", 0, true},
        {"output - on closed 1", 1, "in.txt -", "", kCreateOutputOnePass, false},
        {"output - implied by input -, 1 closed", 1, "-", " < in.txt", kCreateOutputOnePass, false},
        {"input - on open 0, 1 closed", 1, "- out.txt", " < in.txt", 0, false},
    };
    for (const auto& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", out.txt exists" : ""));
            ::unlink((dir / "out.txt").c_str());
            if (existing) WriteFile(dir / "out.txt", old);
            const auto before = test::Snapshot(dir / "out.txt");
            const std::string close = c.closed == 0 ? " <&-" : " >&-";
            auto r = test::Shell("cd " + dir.path() + " && exec " + MERVA_BINARY + " " + c.args +
                                 " -c" + c.in + close);
            EXPECT_EQ(r.status, c.status) << r.err;
            const bool writesOutTxt = std::string(c.args).find("out.txt") != std::string::npos;
            if (c.status != 0) {
                EXPECT_EQ(r.err, std::string("mervapm: ") + ErrMsgLine(c.status) +
                                     "mervapm: -: Bad file descriptor\n");
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(test::Snapshot(dir / "out.txt"), before) << "the output was touched";
            } else if (c.toStdout) {
                EXPECT_EQ(r.out, sorted);
                EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
            } else {
                ASSERT_TRUE(writesOutTxt);
                EXPECT_EQ(ReadFile(dir / "out.txt"), sorted);
            }
            std::vector<std::string> left{"in.txt"};
            if (existing || (c.status == 0 && writesOutTxt)) left.push_back("out.txt");
            EXPECT_EQ(dir.List(), left);
        }
    }
}

}  // namespace
}  // namespace merva
