// Helpers for tests that work on real files and run the real program.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/core/state.h"

namespace merva::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> List() const;

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// A file as it is: the same bytes in the same inode, with the same mode and modification time,
// is a file nothing has touched. A missing file has exists false.
struct FileSnapshot {
    bool exists = false;
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    int64_t mtimeNs = 0;
    friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
    friend std::ostream& operator<<(std::ostream& os, const FileSnapshot& f);
};
FileSnapshot Snapshot(const std::string& path);

struct RunResult {
    int status = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;    // the signal that ended it
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs a program (argv[0] is its path) with an optional working directory and extra
// environment entries ("NAME=value"; "NAME=" removes NAME), standard input from /dev/null.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "",
              const std::vector<std::string>& env = {});

// Runs the built mervapm with the given arguments.
RunResult RunMervapm(const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::vector<std::string>& env = {});

// Runs a shell command line through /bin/sh -c.
RunResult Shell(const std::string& cmd);

// `s` as one word of a shell command line.
std::string Quote(const std::string& s);
// Whether `tool` is on the PATH.
bool Have(const std::string& tool);
// A run's status and both its outputs, for a failure message.
std::string Describe(const RunResult& r);
// A wait status in words ("exit status 3", "killed by signal 15").
std::string DescribeStatus(int waitStatus);
// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);
// `s` without leading and trailing blanks and tabs.
std::string Trim(const std::string& s);

// The names in `dir` of files a sort makes for itself (work files, temporary outputs): what a
// sort that has ended must not leave behind.
std::vector<std::string> Litter(const std::string& dir);

// Starts argv (argv[0] is a path) without waiting for it: standard input and output on
// /dev/null, standard error into errFile, every signal a test sends at its default (the test
// runner's mask and dispositions would be inherited) except those in `ignored`, as nohup or a
// background job leaves them, and no core dump.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& errFile,
            const std::vector<int>& ignored = {});
// waitpid through EINTR; the wait status.
int WaitFor(pid_t pid);

// A key over columns [start, start + len) (1-based) with option letters d, i, n, f, and the -k
// argument that gives it.
KEYENTRY Key(uint32_t start, uint32_t len, const char* opts = "");
std::string KeyArg(const KEYENTRY& k);

// n letters drawn from a generator seeded with `seed`: the same for the same seed.
std::string Letters(std::size_t n, uint64_t seed);

// Turns CR LF into LF (to compare with tools that write LF).
std::string Unix(const std::string& crlf);

// A failure's standard error without its line of detail: the first line, when what follows is
// nothing or one more "mervapm: " line; else all of err, so that a comparison shows it.
std::string Headline(const std::string& err);

}  // namespace merva::test
