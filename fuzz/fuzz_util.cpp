/*
 * Gives fuzz targets a place for files, a way to report failures and parsers for their text input.
 * Failures in WriteFile end in Mismatch, which prints to g_report and aborts. QuietStdio moves
 * g_report to a copy of the real standard error before it silences the streams. The parsers work
 * on views into the caller's bytes and accept malformed text, falling back to defaults.
 */
#include "fuzz/fuzz_util.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace merva::fuzz {

namespace {

std::FILE* g_report = stderr;

// Returning 0 even when the removal fails keeps nftw walking, so one stubborn entry doesn't stop
// the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps the
// walk from following symbolic links out of the tree.
void RemoveScratch() {
    ::nftw(ScratchDir().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/merva-fuzz.XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the real name.
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    // Registered after dir is built, so at exit the handler runs before dir is destroyed.
    static const bool registered = (std::atexit(RemoveScratch), true);
    (void)registered;
    return dir;
}

void QuietStdio() {
    int fd = ::dup(2);
    std::FILE* report = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    std::FILE* null = std::fopen("/dev/null", "w");
    if (!report || !null) {
        std::perror("QuietStdio");
        std::abort();
    }
    g_report = report;
    // glibc's standard streams are plain variables that may be set.
    stdout = null;
    stderr = null;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose counts too, since buffered bytes may only fail to reach the file there.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        Mismatch("cannot write " + path);
}

void Mismatch(const std::string& what) {
    std::fprintf(g_report, "\n==== MISMATCH: %s\n", what.c_str());
    // abort need not flush stdio buffers, so the report could be lost without this.
    std::fflush(g_report);
    std::abort();
}

std::string Show(std::string_view bytes) {
    std::string out = "\"";
    // Unsigned, so that byte 0xff prints as \xff and not as a sign-extended value.
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string Show(const KEYENTRY& k) {
    return "{" + std::to_string(k.Begin) + "," + std::to_string(k.Len) + "," +
           Show(std::string{k.Order, k.Case, k.Num}) + "}";
}

std::string Show(const std::vector<KEYENTRY>& keys) {
    std::string out = "[";
    for (const KEYENTRY& k : keys) out += Show(k);
    return out + "]";
}

std::pair<std::string_view, std::string_view> SplitHeader(std::string_view in) {
    const std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return {in, {}};
    return {in.substr(0, nl), in.substr(nl + 1)};
}

uint64_t TakeNumber(std::string_view& s, uint64_t max, uint64_t dflt) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return dflt;
    uint64_t v = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        const unsigned d = static_cast<unsigned>(s[0] - '0');
        // Tests before multiplying, so v never overflows; max must be at least 9. With max
        // 4294967295 and v 429496729, a digit 5 gives exactly max, while 6 saturates. Later digits
        // leave v at max but are still consumed.
        v = v > (max - d) / 10 ? max : v * 10 + d;
        s.remove_prefix(1);
    }
    return v;
}

std::vector<KEYENTRY> ParseKeyTokens(std::string_view s, std::size_t maxKeys) {
    std::vector<KEYENTRY> keys;
    while (!s.empty() && keys.size() < maxKeys) {
        const std::size_t sp = s.find(' ');
        std::string_view tok = s.substr(0, sp);
        s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp + 1);
        // Doubled blanks give empty tokens, which don't count towards maxKeys.
        if (tok.empty()) continue;
        KEYENTRY k;
        // "3:5:d" gives Begin 3, Len 5 and Order 'd', with Case and Num left at their defaults. A
        // token without digits, such as "x", still adds a key with Begin and Len 0.
        k.Begin = static_cast<uint32_t>(TakeNumber(tok, UINT32_MAX, 0));
        if (!tok.empty() && tok[0] == ':') tok.remove_prefix(1);
        k.Len = static_cast<uint32_t>(TakeNumber(tok, UINT32_MAX, 0));
        if (!tok.empty() && tok[0] == ':') {
            tok.remove_prefix(1);
            if (tok.size() > 0) k.Order = tok[0];
            if (tok.size() > 1) k.Case = tok[1];
            if (tok.size() > 2) k.Num = tok[2];
        }
        keys.push_back(k);
    }
    return keys;
}

}  // namespace merva::fuzz
