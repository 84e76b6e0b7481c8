/*
 * Gives tests scratch directories, whole-file reads and writes, file snapshots, child processes
 * and small text helpers. Run forks a program, drains both of its output pipes and reaps it before
 * returning; RunMervapm and Shell only build an argument list for it, and Have goes through Shell.
 * Spawn returns while its child may still be running, so the caller has to collect the pid, for
 * which WaitFor serves. Key and KeyArg translate the same sort key into a KEYENTRY and into
 * command line text, so a test can feed both from one description.
 */
#include "tests/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace merva::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, hence the
    // writable, null-terminated copy below.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/merva_test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With the error_code overload a failed removal is dropped instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so sorting is what makes the result
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // An empty file sets failbit on ss, because nothing was inserted, yet str() still returns an
    // empty string.
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

FileSnapshot Snapshot(const std::string& path) {
    FileSnapshot f;
    struct stat st {};
    // Any stat failure, not just a missing file, gives exists false. Symbolic links are followed.
    if (::stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.ino = st.st_ino;
    f.mode = st.st_mode;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) f.bytes = ReadFile(path);
    return f;
}

std::ostream& operator<<(std::ostream& os, const FileSnapshot& f) {
    if (!f.exists) return os << "(no file)";
    // The mode is printed in octal, and std::dec then restores the caller's stream for the numbers
    // that follow.
    return os << "inode " << f.ino << ", mode " << std::oct << f.mode << std::dec << ", mtime "
              << f.mtimeNs << " ns, " << f.bytes.size() << " bytes \"" << f.bytes.substr(0, 40)
              << "\"";
}

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::vector<std::string>& env) {
    int outp[2], errp[2];
    // Close-on-exec keeps the program from inheriting the original pipe ends; the dup2 copies on 1
    // and 2 do not carry the flag and survive.
    if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
        // The name keeps its '=', so "A=1" replaces "A=0" but leaves "AB=2" alone.
        auto name = kv.substr(0, kv.find('=') + 1);
        envs.erase(std::remove_if(envs.begin(), envs.end(),
                                  [&](const std::string& s) { return s.rfind(name, 0) == 0; }),
                   envs.end());
        // For "A=" the entry is no longer than the name, so it is only removed.
        if (kv.size() > name.size()) envs.push_back(kv);
    }
    // These arrays point into argv and envs, which must not change before the exec. Building them
    // before fork leaves the child only system calls to make.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(outp[1], 1);
        ::dup2(errp[1], 2);
        // The directory changes first, so a relative argv[0] is resolved against cwd. Status 126
        // means chdir failed, 127 that execve did; _exit avoids flushing stdio buffers copied from
        // the parent.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(outp[1]);
    ::close(errp[1]);
    RunResult r;
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Both pipes are drained together, since a child blocked on a full stderr pipe would never
    // finish stdout. End of file arrives only once every write end is closed, which is why the
    // parent closed its own above.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with no data left may report POLLHUP alone, and read must still run to
            // see the end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

RunResult RunMervapm(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env) {
    std::vector<std::string> argv{MERVA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd, env);
}

RunResult Shell(const std::string& cmd) { return Run({"/bin/sh", "-c", cmd}); }

std::string Quote(const std::string& s) {
    std::string q = "'";
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Have(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null").status == 0; }

std::string Describe(const RunResult& r) {
    const std::string ended = r.status < 0 ? "killed by signal " + std::to_string(r.signal)
                                           : "status " + std::to_string(r.status);
    return ended + ", stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::string DescribeStatus(int st) {
    if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
    if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
    return "status " + std::to_string(st);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but inner ones stay: "a\n\nb\n" gives "a", "", "b".
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> Litter(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // A directory that cannot be opened yields an empty result.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find("MERVA___") != std::string::npos) found.push_back(name);
    }
    return found;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile,
            const std::vector<int>& ignored) {
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the signal mask survive an exec, so both are reset here. The
        // `ignored` list is applied afterwards and therefore wins.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2}) ::signal(s, SIG_DFL);
        for (int s : ignored) ::signal(s, SIG_IGN);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        int in = ::open("/dev/null", O_RDONLY);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(in, 1);
        ::dup2(err, 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    // A failed fork reaches the caller as -1; unlike Run, nothing is thrown.
    return pid;
}

int WaitFor(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// Key(3, 4, "dn") gives Begin 2, Len 4, Order 'd' and Num 'l'. Letters n and f share Num, so the
// later one wins; unknown letters are skipped.
KEYENTRY Key(uint32_t start, uint32_t len, const char* opts) {
    KEYENTRY k;
    k.Begin = start - 1;
    k.Len = len;
    for (const char* o = opts; *o; ++o) {
        if (*o == 'd') k.Order = 'd';
        if (*o == 'i') k.Case = 'i';
        if (*o == 'n') k.Num = 'l';
        if (*o == 'f') k.Num = 'f';
    }
    return k;
}

// Letters come out in fixed order whatever order Key was given: Key(1, 2, "nd") gives "-k1:2:dn".
std::string KeyArg(const KEYENTRY& k) {
    std::string a = "-k" + std::to_string(k.Begin + 1) + ":" + std::to_string(k.Len) + ":";
    if (k.Order == 'd') a += 'd';
    if (k.Case == 'i') a += 'i';
    if (k.Num == 'l') a += 'n';
    if (k.Num == 'f') a += 'f';
    return a;
}

std::string Unix(const std::string& crlf) {
    std::string s;
    s.reserve(crlf.size());
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        // Only a CR directly before LF is dropped, so "a\r\r\nb" keeps its first CR.
        if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') continue;
        s.push_back(crlf[i]);
    }
    return s;
}

std::string Headline(const std::string& err) {
    const auto nl = err.find('\n');
    if (nl == std::string::npos) return err;
    const std::string rest = err.substr(nl + 1);
    // The first newline in rest must also be its last character, so the extra line has to be
    // single and terminated.
    const bool oneMore = rest.rfind("mervapm: ", 0) == 0 && rest.find('\n') == rest.size() - 1;
    return rest.empty() || oneMore ? err.substr(0, nl + 1) : err;
}

std::string Letters(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    // The standard fixes this engine's output, while distributions may differ between libraries;
    // the plain remainder keeps the text the same everywhere.
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

}  // namespace merva::test
