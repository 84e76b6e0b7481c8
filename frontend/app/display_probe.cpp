/*
 * Finds out whether a display can be reached, using plain sockets and files. ProbeDisplay builds
 * the list of plugin directories and the list of platforms from the options and the environment,
 * then tries the platforms in order until one passes. For X it connects, looks up a cookie in the
 * authority file and carries out the connection set-up; for Wayland a successful connect is
 * enough. The helpers for X and Wayland report failure as text, an empty string meaning success,
 * and the texts of failed platforms are joined into one reason.
 */
#include "frontend/app/display_probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "engine/base/fd.h"

#ifndef MERVA_QT_PLUGIN_DIR
#define MERVA_QT_PLUGIN_DIR ""
#endif

namespace merva {

namespace {

// An unset variable and an empty one both come back as "", so callers need only test for empty. A
// lookup function in the options replaces the process environment entirely.
std::string Get(const DisplayProbeOptions& o, const char* name) {
    const char* v = o.env ? o.env(name) : std::getenv(name);
    return v ? v : "";
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty part.
// Callers have to skip the empties themselves.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// A stream socket connected to the unix socket at path (abstract: in the abstract namespace).
int ConnectUnix(const std::string& path, bool abstract) {
    // Zeroed so that a file system path ends in a NUL and an abstract name has its leading NUL at
    // sun_path[0].
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    const std::size_t off = abstract ? 1 : 0;
    // The >= leaves room for the closing NUL of a path. With the 108 bytes Linux has here, a path
    // may be 107 long and an abstract name 106.
    if (path.size() + off >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path + off, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The exact length matters for an abstract name: there the kernel counts every byte given, so
    // passing the whole structure would make the trailing zeros part of the name.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        // close() may overwrite errno, and the callers build their message from the errno of
        // connect().
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool PluginPresent(const std::vector<std::string>& dirs, const std::string& platform) {
    // The plugins are named after the platform, but for the generic wayland one.
    const std::string file = platform == "wayland" ? "libqwayland-generic.so" : "libq" + platform + ".so";
    for (const auto& d : dirs) {
        struct stat st {};
        if (::stat((d + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

// ---- X: the connection set-up, with the cookie the X libraries would send. ----

constexpr uint16_t kFamilyInternet = 0, kFamilyInternet6 = 6, kFamilyLocal = 256, kFamilyWild = 65535;

// The data is raw bytes and may hold NULs, so it must be handled by its length and not as a C
// string.
struct Cookie {
    std::string name, data;
};

// The best entry of an Xauthority file for (family, address, display number), as the X
// libraries choose it: an exact family and address, or a wildcard; MIT-MAGIC-COOKIE-1 first.
std::optional<Cookie> FindCookie(const std::string& file, uint16_t family, const std::string& address,
                                 const std::string& number) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    // Numbers in the authority file have the high byte first, whatever the machine: bytes 01 00
    // read as 256, kFamilyLocal.
    auto u16 = [&](uint16_t& v) {
        if (at + 2 > bytes.size()) return false;
        v = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                  static_cast<unsigned char>(bytes[at + 1]));
        at += 2;
        return true;
    };
    // Each field is a 16-bit length followed by that many bytes. A length reaching past the end of
    // the file fails and copies nothing.
    auto field = [&](std::string& s) {
        uint16_t n = 0;
        if (!u16(n) || at + n > bytes.size()) return false;
        s = bytes.substr(at, n);
        at += n;
        return true;
    };
    std::optional<Cookie> best;
    for (;;) {
        uint16_t fam = 0;
        std::string addr, num, name, data;
        // The end of the file and a cut-off entry both stop the loop here; what was found in the
        // whole entries before it still counts.
        if (!u16(fam) || !field(addr) || !field(num) || !field(name) || !field(data)) break;
        const bool matches = fam == kFamilyWild || (fam == family && addr == address);
        // An entry with an empty display number serves every display.
        if (!matches || !(num.empty() || num == number)) continue;
        if (name == "MIT-MAGIC-COOKIE-1") return Cookie{name, data};
        // Among entries of other kinds the first match is kept, while the search goes on for the
        // preferred one.
        if (!best) best = Cookie{name, data};
    }
    return best;
}

std::string Hostname() {
    // One byte more than gethostname() is told of, and zeroed, so a name that is cut short still
    // ends in a NUL.
    char h[256] = {};
    if (::gethostname(h, sizeof h - 1) != 0) return "";
    return h;
}

// Low byte first, matching the 'l' that opens the request: 11 becomes 0b 00.
void Put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

void Pad4(std::string& s) {
    while (s.size() % 4) s.push_back('\0');
}

// Reads exactly n bytes within the deadline; false on end of file, an error or the time.
bool ReadWithin(int fd, char* p, std::size_t n, int timeoutMs) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        // A signal during the wait only repeats it. A result of 0 is the time running out, which
        // sets no errno, so the caller's message needs ETIMEDOUT put there.
        const int r = ::poll(&pf, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            errno = r == 0 ? ETIMEDOUT : errno;
            return false;
        }
        // A stream may deliver fewer bytes than asked for, hence the loop over what remains.
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = ECONNRESET;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends the connection set-up request and reads the server's answer; empty when accepted.
std::string SetUp(int fd, const std::optional<Cookie>& cookie, int timeoutMs) {
    std::string req;
    req.push_back('l');  // little-endian
    req.push_back('\0');
    Put16(req, 11);
    Put16(req, 0);
    // The lengths sent are the true sizes, without the padding added below. Without a cookie both
    // are 0 and the request is just its 12 bytes.
    Put16(req, static_cast<uint16_t>(cookie ? cookie->name.size() : 0));
    Put16(req, static_cast<uint16_t>(cookie ? cookie->data.size() : 0));
    Put16(req, 0);
    if (cookie) {
        req += cookie->name;
        // Padding the whole request pads the field too, because the 12 bytes before it are already
        // a multiple of 4: an 18-byte name takes the request from 12 to 30, then to 32.
        Pad4(req);
        req += cookie->data;
        Pad4(req);
    }
    // MSG_NOSIGNAL turns a connection the server has closed into an EPIPE error instead of a
    // SIGPIPE.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return std::string("the connection set-up could not be sent: ") + std::strerror(errno);
    char head[8];
    if (!ReadWithin(fd, head, sizeof head, timeoutMs))
        return std::string("no answer to the connection set-up: ") + std::strerror(errno);
    if (head[0] == 1) return "";
    if (head[0] == 2) return "the server asks for an authentication we do not have";
    // Refused: the reason follows the header.
    const std::size_t len = static_cast<unsigned char>(head[1]);
    std::string reason(len, '\0');
    // If the reason cannot be read in full it is dropped, and the refusal is reported without it.
    if (len && !ReadWithin(fd, reason.data(), len, timeoutMs)) reason.clear();
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\0')) reason.pop_back();
    return "the server refused the connection" + (reason.empty() ? "" : ": " + reason);
}

// "[host]:display[.screen]" (host "unix" or empty: this machine's socket).
std::string ProbeX(const DisplayProbeOptions& o) {
    const std::string display = Get(o, "DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    // The last colon is the separator, so a host that contains colons stays whole: "::1:0" gives
    // host "::1" and number "0".
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return "DISPLAY=" + display + " names no display number";
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    // Cuts off the screen: "10.0" becomes "10". Without a dot find() gives npos and the number is
    // kept as it is.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return "DISPLAY=" + display + " names no display number";
    const std::string where = "display " + display + ": ";

    Fd fd;
    // Cookies are looked up under this machine's name unless a TCP connection below turns out to
    // go to another address.
    uint16_t family = kFamilyLocal;
    std::string address = Hostname();
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        // The abstract socket is tried first, then the one in the file system; if both fail, the
        // message gives the error of the second.
        fd.reset(ConnectUnix(path, true));
        if (fd.get() < 0) fd.reset(ConnectUnix(path, false));
        if (fd.get() < 0) return where + std::strerror(errno);
    } else {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // Display n listens on TCP port 6000 + n, so "host:10" means port 6010.
        const std::string port = std::to_string(6000 + std::stol(number));
        if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
            return where + ::gai_strerror(rc);
        int err = ECONNREFUSED;
        // The addresses are tried in the resolver's order and the first that connects ends the
        // loop. If none does, the error of the last failed connect() is reported.
        for (addrinfo* a = res; a && fd.get() < 0; a = a->ai_next) {
            const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) continue;
            if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
                fd.reset(s);
                // The X libraries take a loopback peer for this machine, else its address.
                if (a->ai_family == AF_INET) {
                    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                    const auto* b = reinterpret_cast<const char*>(&in->sin_addr);
                    if (static_cast<unsigned char>(b[0]) != 127) {
                        family = kFamilyInternet;
                        address.assign(b, 4);
                    }
                } else if (a->ai_family == AF_INET6) {
                    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
                        family = kFamilyInternet6;
                        address.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
                    }
                }
            } else {
                err = errno;
                ::close(s);
            }
        }
        ::freeaddrinfo(res);
        if (fd.get() < 0) return where + std::strerror(err);
    }
    std::string authFile = Get(o, "XAUTHORITY");
    // XAUTHORITY wins over the file in HOME. With neither set the name stays empty, no file opens,
    // and the set-up is sent without a cookie.
    if (authFile.empty() && !Get(o, "HOME").empty()) authFile = Get(o, "HOME") + "/.Xauthority";
    const auto cookie = FindCookie(authFile, family, address, number);
    const std::string refused = SetUp(fd.get(), cookie, o.timeoutMs);
    return refused.empty() ? "" : where + refused;
}

std::string ProbeWayland(const DisplayProbeOptions& o) {
    const std::string name = Get(o, "WAYLAND_DISPLAY");
    if (name.empty()) return "WAYLAND_DISPLAY is not set";
    std::string path = name;
    // An absolute name is used as it stands; any other is taken relative to XDG_RUNTIME_DIR.
    if (name[0] != '/') {
        const std::string dir = Get(o, "XDG_RUNTIME_DIR");
        if (dir.empty()) return "XDG_RUNTIME_DIR is not set for WAYLAND_DISPLAY=" + name;
        path = dir + "/" + name;
    }
    Fd fd(ConnectUnix(path, false));
    if (fd.get() < 0) return "wayland display " + path + ": " + std::strerror(errno);
    return "";
}

}  // namespace

DisplayProbe ProbeDisplay(const DisplayProbeOptions& options) {
    // Directories given in the options take the place of those from the environment and the build.
    std::vector<std::string> dirs = options.pluginDirs;
    if (dirs.empty()) {
        for (const auto& d : Split(Get(options, "QT_QPA_PLATFORM_PLUGIN_PATH"), ':'))
            if (!d.empty()) dirs.push_back(d);
        // QT_PLUGIN_PATH lists plugin roots, whose platform plugins sit in a subdirectory; the
        // variable above names the platform directories themselves.
        for (const auto& d : Split(Get(options, "QT_PLUGIN_PATH"), ':'))
            if (!d.empty()) dirs.push_back(d + "/platforms");
        if (*MERVA_QT_PLUGIN_DIR) dirs.push_back(MERVA_QT_PLUGIN_DIR "/platforms");
    }
    std::vector<std::string> platforms;
    if (const std::string list = Get(options, "QT_QPA_PLATFORM"); !list.empty()) {
        // Anything after a colon is an argument to the plugin and is cut off: "xcb:x=1;wayland"
        // gives "xcb" and "wayland".
        for (const auto& p : Split(list, ';')) platforms.push_back(p.substr(0, p.find(':')));
    } else {
        // Without an explicit choice Wayland goes first where its variable is set, with X always
        // left as the fallback.
        if (!Get(options, "WAYLAND_DISPLAY").empty()) platforms.push_back("wayland");
        platforms.push_back("xcb");
    }
    DisplayProbe probe;
    for (const auto& p : platforms) {
        if (p.empty()) continue;
        std::string why;
        // With no directory known the plugin check is left out, and the connection alone decides.
        if (!dirs.empty() && !PluginPresent(dirs, p)) {
            why = "no platform plugin \"" + p + "\"";
        } else if (p == "xcb") {
            why = ProbeX(options);
        } else if (p.rfind("wayland", 0) == 0) {
            why = ProbeWayland(options);
        }
        // A platform that is neither X nor Wayland, such as "offscreen", has no connection to test
        // and passes once its plugin check does.
        if (why.empty()) return {true, ""};
        if (!probe.why.empty()) probe.why += "; ";
        probe.why += why;
    }
    // Reached with no reason only when every entry was empty, as with QT_QPA_PLATFORM=";".
    if (probe.why.empty()) probe.why = "no platform named";
    return probe;
}

}  // namespace merva
