// The display probe against servers that answer as X and Wayland servers do, and the real
// program with displays that are gone: code 3 and why, never the toolkit's abort.
#include "frontend/app/display_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "engine/base/errors.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;

// A listening unix socket, in the abstract namespace or at a path; closed at the end.
struct Listener {
    int fd = -1;
    Listener(const std::string& name, bool abstract) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        const std::size_t off = abstract ? 1 : 0;
        std::memcpy(a.sun_path + off, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// An X display number whose socket nobody holds, in the abstract namespace and on disk.
int FreeDisplay() {
    // The tests that take a display number run one at a time, across processes (ctest runs
    // them side by side): two picking the same free number at once each found the other's
    // listener there. The lock is held until the process ends.
    static const int lock = [] {
        const int fd = ::open("/tmp/.merva-display-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::flock(fd, LOCK_EX);
        return fd;
    }();
    (void)lock;
    for (int n = 91; n < 400; ++n) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        if (test::Exists(path)) continue;
        Listener probe(path, true);
        if (probe.fd >= 0) return n;
    }
    return -1;
}

uint16_t Le16(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

// Serves one X connection set-up: reads the request and answers with `answer` (0 refused with a
// reason, 1 accepted, 2 authenticate, -1 close without a word, -2 say nothing until closed),
// accepting only `cookie` when it is not empty. Returns the cookie the client sent.
std::string ServeSetUp(int listenFd, int answer, const std::string& cookie) {
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return "accept failed";
    char head[12];
    std::string sent;
    if (::recv(c, head, sizeof head, MSG_WAITALL) == 12) {
        const uint16_t n = Le16(head + 6), d = Le16(head + 8);
        std::string rest(((n + 3u) & ~3u) + ((d + 3u) & ~3u), '\0');
        if (rest.empty() || ::recv(c, rest.data(), rest.size(), MSG_WAITALL) == static_cast<ssize_t>(rest.size()))
            sent = rest.substr((n + 3u) & ~3u, d);
    }
    if (answer == 1 && !cookie.empty() && sent != cookie) answer = 0;
    if (answer >= 0) {
        std::string reply(8, '\0');
        reply[0] = static_cast<char>(answer);
        const std::string reason = "No protocol specified\n";
        if (answer == 0) {
            reply[1] = static_cast<char>(reason.size());
            reply += reason;
        }
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) sent = "send failed";
    } else if (answer == -2) {
        char b;
        (void)::recv(c, &b, 1, 0);
    }
    ::close(c);
    return sent;
}

// An Xauthority entry as the X libraries write one.
std::string AuthEntry(uint16_t family, const std::string& address, const std::string& number,
                      const std::string& cookie) {
    std::string e;
    auto u16 = [&](std::size_t v) {
        e.push_back(static_cast<char>(v >> 8));
        e.push_back(static_cast<char>(v & 0xff));
    };
    u16(family);
    for (const std::string* s : {&address, &number}) {
        u16(s->size());
        e += *s;
    }
    const std::string name = "MIT-MAGIC-COOKIE-1";
    u16(name.size());
    e += name;
    u16(cookie.size());
    e += cookie;
    return e;
}

std::string Hostname() {
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    return h;
}

// A platform plugin directory with the plugins the probe looks for (their files only).
std::string Plugins(const TempDir& dir) {
    ::mkdir((dir / "platforms").c_str(), 0755);
    for (const char* f : {"libqxcb.so", "libqwayland-generic.so", "libqoffscreen.so"})
        test::WriteFile(dir / ("platforms/" + std::string(f)), "");
    return dir / "platforms";
}

TEST(DisplayProbe, TheXConnectionSetUpDecides) {
    const int n = FreeDisplay();
    ASSERT_GT(n, 0);
    const std::string number = std::to_string(n);
    TempDir dir;
    const std::string cookie = "0123456789abcdef";
    test::WriteFile(dir / "local", AuthEntry(256, "elsewhere", number, "wrong-cookie-xxx") +
                                       AuthEntry(256, Hostname(), number, cookie));
    test::WriteFile(dir / "wild", AuthEntry(65535, "", "", cookie));
    test::WriteFile(dir / "other", AuthEntry(256, Hostname(), number + "1", cookie));
    const struct {
        const char* name;
        int answer;
        const char* auth;  // XAUTHORITY in dir, or none
        bool wantCookie;
        bool ok;
        const char* why;
    } cases[] = {
        {"accepted", 1, nullptr, false, true, ""},
        {"refused, as for sudo without the cookie", 0, nullptr, false, false,
         "the server refused the connection: No protocol specified"},
        {"asks for authentication", 2, nullptr, false, false, "authentication"},
        {"closes without a word", -1, nullptr, false, false, "no answer to the connection set-up"},
        {"says nothing", -2, nullptr, false, false, "Connection timed out"},
        {"the cookie for this host and display", 1, "local", true, true, ""},
        {"a wildcard cookie", 1, "wild", true, true, ""},
        {"only a cookie for another display", 1, "other", true, false, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server("/tmp/.X11-unix/X" + number, true);
        ASSERT_GE(server.fd, 0);
        std::map<std::string, std::string> env{{"DISPLAY", ":" + number + ".0"}, {"HOME", dir.path()}};
        if (c.auth) env["XAUTHORITY"] = dir / c.auth;
        std::string sent;
        std::thread t([&] { sent = ServeSetUp(server.fd, c.answer, c.wantCookie ? cookie : ""); });
        DisplayProbeOptions o;
        o.env = [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        o.pluginDirs = {Plugins(dir)};
        o.timeoutMs = 300;
        const DisplayProbe p = ProbeDisplay(o);
        ::shutdown(server.fd, SHUT_RDWR);
        t.join();
        EXPECT_EQ(p.ok, c.ok) << p.why;
        EXPECT_NE(p.why.find(c.why), std::string::npos) << p.why;
        if (c.wantCookie && c.ok) {
            EXPECT_EQ(sent, cookie);
        }
    }
    // Nobody there at all.
    DisplayProbeOptions o;
    o.pluginDirs = {Plugins(dir)};
    const std::string display = ":" + number;
    o.env = [&display](const char* name) -> const char* {
        return std::string(name) == "DISPLAY" ? display.c_str() : nullptr;
    };
    const DisplayProbe gone = ProbeDisplay(o);
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.why.rfind("display :" + number + ": ", 0), 0u) << gone.why;
}

// The platforms in the toolkit's order: the first that can start is enough; each that cannot
// says why.
TEST(DisplayProbe, TriesThePlatformsTheToolkitWould) {
    TempDir dir;
    const int n = FreeDisplay();
    ASSERT_GT(n, 0);
    Listener wayland(dir / "wayland-live", false);
    ASSERT_GE(wayland.fd, 0);
    const struct {
        std::map<std::string, std::string> env;
        bool ok;
        const char* why;
    } cases[] = {
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true, ""},
        {{{"QT_QPA_PLATFORM", "offscreen:fontengine=freetype"}}, true, ""},
        {{{"QT_QPA_PLATFORM", "bogus"}}, false, "no platform plugin \"bogus\""},
        {{{"QT_QPA_PLATFORM", "bogus;offscreen"}}, true, ""},
        {{{"QT_QPA_PLATFORM", "xcb"}}, false, "DISPLAY is not set"},
        {{{"QT_QPA_PLATFORM", "eglfs"}}, false, "no platform plugin \"eglfs\""},
        {{{"WAYLAND_DISPLAY", "wayland-live"}}, true, ""},
        {{{"WAYLAND_DISPLAY", "{d}/wayland-live"}}, true, ""},
        {{{"WAYLAND_DISPLAY", "wayland-9"}}, false, "wayland display {d}/wayland-9: No such file"},
        {{{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", ":{n}"}}, false, "wayland-9: No such file or directory; display :{n}:"},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":{n}"}}, false, "WAYLAND_DISPLAY is not set"},
        {{{"DISPLAY", ":{n}"}}, false, "display :{n}: "},
        {{{"DISPLAY", "nonsense"}}, false, "names no display number"},
        {{{"DISPLAY", ":x"}}, false, "names no display number"},
        {{}, false, "DISPLAY is not set"},
    };
    auto subst = [&](std::string s) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"{d}", dir.path()}, {"{n}", std::to_string(n)}})
            for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
        return s;
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", dir.path()}};
        std::string shown;
        for (const auto& [k, v] : c.env) {
            env[k] = subst(v);
            shown += k + "=" + env[k] + " ";
        }
        SCOPED_TRACE(shown);
        DisplayProbeOptions o;
        o.env = [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        o.pluginDirs = {Plugins(dir)};
        const DisplayProbe p = ProbeDisplay(o);
        EXPECT_EQ(p.ok, c.ok) << p.why;
        EXPECT_NE(p.why.find(subst(c.why)), std::string::npos) << p.why;
    }
}

// The real program with a display that is gone, a platform that does not exist, or an X server
// that refuses it: code 3 and the reason, and the toolkit never starts (it would abort, and
// print its own lines). With the right cookie the same server lets the dialog open.
TEST(NoDisplay, AStaleDisplayIsCode3NotAnAbort) {
    TempDir dir;
    const int n = FreeDisplay();
    ASSERT_GT(n, 0);
    const std::string stale = ":" + std::to_string(n);
    const std::vector<std::string> clear = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XAUTHORITY=" + dir / "none",
                                 "XDG_RUNTIME_DIR=" + dir.path(), "HOME=" + dir.path()};
    const struct {
        std::string env;
        const char* why;
    } cases[] = {
        {"DISPLAY=" + stale, "display "},
        {"DISPLAY=" + stale + ".0", "display "},
        {"WAYLAND_DISPLAY=wayland-9", "wayland"},
        {"QT_QPA_PLATFORM=bogus", "no platform plugin \"bogus\""},
        {"QT_QPA_PLATFORM=xcb", "DISPLAY is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // Without the dialog the build knows no plugin directory to look for the platform in.
        if (!MERVA_WITH_DIALOG && c.env.rfind("QT_QPA_PLATFORM=bogus", 0) == 0) continue;
        std::vector<std::string> env = clear;
        env.push_back(c.env);
        for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
            auto r = test::RunMervapm(args, dir.path(), env);
            EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << ": " << r.err;
            EXPECT_EQ(r.status, kNoDisplay) << r.err;
            EXPECT_EQ(test::Headline(r.err), std::string("mervapm: ") + ErrMsg(kNoDisplay) + "\n");
            const auto detail = r.err.find("\nmervapm: ");
            EXPECT_NE(detail, std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.why, detail), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("qt."), std::string::npos) << "the toolkit started: " << r.err;
        }
    }
    if (!MERVA_WITH_DIALOG) return;
    if (test::Shell("command -v Xvfb >/dev/null && command -v xauth >/dev/null").status != 0)
        GTEST_SKIP() << "no Xvfb or xauth (packages xvfb, xauth)";
    // A live server that wants its cookie: without it (sudo, another user) code 3; with it the
    // dialog opens and waits, until we end it.
    const std::string auth = dir / "xauth";
    ASSERT_EQ(test::Shell("xauth -f " + auth + " add " + stale + " MIT-MAGIC-COOKIE-1 0123456789abcdef0123456789abcdef").status, 0);
    const pid_t server = ::fork();
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", stale.c_str(), "-auth", auth.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    DisplayProbeOptions o;
    std::map<std::string, std::string> env{{"DISPLAY", stale}, {"XAUTHORITY", auth}};
    o.env = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    bool up = false;
    for (int i = 0; i < 100 && !(up = ProbeDisplay(o).ok); ++i) ::usleep(100000);
    if (up) {
        std::vector<std::string> env = clear;
        env.push_back("DISPLAY=" + stale);
        auto refused = test::RunMervapm({}, dir.path(), env);
        EXPECT_EQ(refused.status, kNoDisplay) << refused.err;
        // Mostly the server says why; on a busy machine it now and then just closes the
        // connection (1 run in 30 on two loaded cores), which is code 3 all the same.
        EXPECT_TRUE(refused.err.find("the server refused the connection") != std::string::npos ||
                    refused.err.find("no answer to the connection set-up") != std::string::npos)
            << refused.err;
        // The dialog with the cookie: still running after a second, so it opened.
        const pid_t dialog = ::fork();
        if (dialog == 0) {
            ::setenv("DISPLAY", stale.c_str(), 1);
            ::setenv("XAUTHORITY", auth.c_str(), 1);
            ::setenv("HOME", dir.path().c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
            ::unsetenv("QT_QPA_PLATFORM");
            ::unsetenv("WAYLAND_DISPLAY");
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(MERVA_BINARY, MERVA_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int st = 0;
        ::sleep(1);
        EXPECT_EQ(::waitpid(dialog, &st, WNOHANG), 0) << "the dialog ended at once, status " << st;
        ::kill(dialog, SIGTERM);
        ::waitpid(dialog, &st, 0);
    }
    ::kill(server, SIGTERM);
    int st = 0;
    ::waitpid(server, &st, 0);
    ASSERT_TRUE(up) << "Xvfb did not come up";
}

}  // namespace
}  // namespace merva
