// The command line on arbitrary argument vectors (the input split at NUL bytes), against a plain
// model of the arguments, the key grammar and the derived settings.
//
// Nothing here may touch a file the fuzzer does not own, so every file name is kept inside a
// scratch directory that is the current directory. Names with a '/' are moved under a directory
// that does not exist there, so no path can reach out; names without one land in the scratch
// directory, which holds one file, in.txt: an input whose first line gives a record length, and
// an existing output that a failure must leave as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "frontend/args/cmdline.h"
#include "fuzz/fuzz_util.h"

using namespace merva;
using merva::fuzz::Mismatch;
using merva::fuzz::Show;

namespace {

// The scratch directory as getcwd reports it (TMPDIR may lead through a link).
std::string g_cwd;
const std::string& Cwd() { return g_cwd; }

constexpr const char* kFixtureName = "in.txt";
constexpr const char* kFixtureText = "ABC\r\nABCD\n";
constexpr uint32_t kFixtureRecLen = 5;  // "ABC" and its line end, plus one
constexpr uint32_t kFixtureLongestRecLen = 6;  // with --longest: "ABCD" and its line end, plus one
const std::string& Fixture() {
    static const std::string path = Cwd() + "/" + kFixtureName;
    return path;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Decimal digits at s[i..] (none: 0); nullopt when the value exceeds max.
MERVA_NO_COVERAGE std::optional<uint64_t> Number(const std::string& s, std::size_t& i, uint64_t max) {
    unsigned __int128 v = 0;
    bool over = false;
    for (; i < s.size() && Digit(s[i]); ++i) {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v > max) over = true, v = max + static_cast<unsigned __int128>(1);
    }
    if (over) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// The key grammar: S:L or S-E, then nothing or ':' and option letters. A start column of 0, a
// missing or smaller end column and a field ending beyond 32 bits are refused.
MERVA_NO_COVERAGE std::optional<KEYENTRY> ModelKey(const std::string& s) {
    std::size_t i = 0;
    if (s.empty() || !Digit(s[0])) return std::nullopt;
    auto start = Number(s, i, UINT32_MAX);
    if (!start || *start == 0) return std::nullopt;
    uint64_t len;
    if (i < s.size() && s[i] == ':') {
        ++i;
        auto l = Number(s, i, UINT32_MAX);
        if (!l) return std::nullopt;
        len = *l;
    } else if (i < s.size() && s[i] == '-') {
        ++i;
        if (i == s.size() || !Digit(s[i])) return std::nullopt;
        auto e = Number(s, i, UINT32_MAX);
        if (!e || *e < *start) return std::nullopt;
        len = *e - *start;
    } else {
        return std::nullopt;
    }
    if (*start - 1 + len > UINT32_MAX) return std::nullopt;
    KEYENTRY k{static_cast<uint32_t>(*start - 1), static_cast<uint32_t>(len), 'a', 'c', 'n'};
    if (i == s.size()) return k;
    if (s[i] != ':') return std::nullopt;
    for (++i; i < s.size(); ++i) {
        switch (Lower(s[i])) {
            case 'a': case '+': k.Order = 'a'; break;
            case 'd': case '-': k.Order = 'd'; break;
            case 'c': k.Case = 'c'; break;
            case 'i': k.Case = 'i'; break;
            case 'n': k.Num = 'l'; break;
            case 'f': k.Num = 'f'; break;
            default: return std::nullopt;
        }
    }
    return k;
}

// -m: digits, then nothing or one of K, M, G; zero or a value beyond 64 bits is no size.
MERVA_NO_COVERAGE uint64_t ModelSize(const std::string& s) {
    std::size_t i = 0;
    if (s.empty() || !Digit(s[0])) return 0;
    auto v = Number(s, i, UINT64_MAX);
    if (!v) return 0;
    int shift = 0;
    if (i < s.size()) {
        const char c = Lower(s[i]);
        shift = c == 'k' ? 10 : c == 'm' ? 20 : c == 'g' ? 30 : -1;
        if (shift < 0 || i + 1 != s.size()) return 0;
    }
    if (*v > (UINT64_MAX >> shift)) return 0;
    return *v << shift;
}

// Only the last path component can hold an extension, and a leading dot does not start one.
MERVA_NO_COVERAGE std::string ModelOutName(const std::string& in) {
    const std::size_t slash = in.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t from = base;
    while (from < in.size() && in[from] == '.') ++from;
    const std::size_t dot = in.rfind('.');
    if (dot != std::string::npos && dot >= from) return in.substr(0, dot) + ".SRT";
    return in + ".SRT";
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Outcome {
    enum Kind { Ok, Exit, Failure } kind = Ok;
    int status = 0;     // Exit: the status; Failure: the code
    std::string msg;    // Failure: G_Msg
    std::string InputName, OutName, workdisk;
    uint32_t RecLen = 0;
    bool CommandLine = false;
    uint64_t MemOption = 0;
    std::vector<KEYENTRY> keys;
    std::vector<std::string> keyArgs;
    bool fixtureDeleted = false;
};

// A bad argument; the file under the output name so far is left as it was.
Outcome BadArgument(const Outcome&, std::string_view arg) {
    Outcome o;
    o.kind = Outcome::Failure;
    o.status = kBadArgument;
    o.msg = "Bad Argument: " + std::string(arg.substr(0, 85));
    return o;
}

Outcome Usage() {
    Outcome o;
    o.kind = Outcome::Exit;
    o.status = 1;
    return o;
}

// GetArgs, FillRestArgs(0) and CheckKeysAgainstRecLen, as the start-up runs them.
MERVA_NO_COVERAGE Outcome Model(const std::vector<std::string>& args) {
    Outcome o;
    int names = 0;
    std::string inputArg;
    bool onlyNames = false, longest = false;
    for (const std::string& arg : args) {
        if (onlyNames || arg.empty() || arg[0] != '-' || arg == "-") {
            if (names >= 2) return BadArgument(o, arg);  // a third name
            const std::string path = arg == "-" || arg.find('/') != std::string::npos
                                         ? arg
                                         : Cwd() + "/" + arg;
            if (path.size() > kMaxPath) return BadArgument(o, arg);
            if (names++ == 0) {
                o.InputName = path;
                inputArg = arg;
            } else {
                o.OutName = path;
            }
            continue;
        }
        if (arg == "--help" || arg == "--version") {
            Outcome e;
            e.kind = Outcome::Exit;
            return e;
        }
        if (arg[1] == '-') {
            if (arg == "--")
                onlyNames = true;
            else if (arg == "--longest")
                longest = true;
            else if (arg != "--lf" && arg != "--quiet")
                return BadArgument(o, arg);
            continue;
        }
        const std::string rest = arg.size() > 2 ? arg.substr(2) : "";
        switch (arg.size() > 1 ? Lower(arg[1]) : '\0') {
            case 'c':
                o.CommandLine = true;
                break;
            case 'k': {
                auto k = ModelKey(rest);
                if (!k) return BadArgument(o, arg);
                o.keys.push_back(*k);
                o.keyArgs.push_back(arg);
                break;
            }
            case 'r': {
                if (o.RecLen != 0) return Usage();
                std::size_t i = 0;
                auto v = Number(rest, i, kMaxRecLen);
                if (!v || i != rest.size()) return Usage();
                o.RecLen = static_cast<uint32_t>(*v);
                break;
            }
            case 'h':
                return Usage();
            case 't':
                if (rest.empty() || rest.size() > kMaxPath || !IsDir(rest)) return BadArgument(o, arg);
                o.workdisk = rest;
                break;
            case 'm': {
                const uint64_t size = o.MemOption ? 0 : ModelSize(rest);
                if (size == 0) return BadArgument(o, arg);
                o.MemOption = size;
                break;
            }
            default:
                return BadArgument(o, arg);
        }
    }
    if (o.InputName == "-" && o.OutName.empty()) o.OutName = "-";  // a filter: stdin to stdout
    if (!o.InputName.empty() && o.OutName.empty()) {
        const std::string out = ModelOutName(o.InputName);
        if (out.size() > kMaxPath) return BadArgument(o, inputArg);
        o.OutName = out;
    }
    // The only readable input is the fixture; every other name is missing or a directory. An
    // unattended sort (-c) takes its length from the input once it has opened it, not here.
    if (o.RecLen == 0 && o.InputName == Fixture() && !o.CommandLine)
        o.RecLen = longest ? kFixtureLongestRecLen : kFixtureRecLen;
    if (o.RecLen != 0)
        for (std::size_t i = 0; i < o.keys.size(); ++i)
            if (uint64_t{o.keys[i].Begin} + 1 > o.RecLen || o.keys[i].Len > o.RecLen)
                return BadArgument(o, o.keyArgs[i]);
    return o;
}

Outcome Run(const std::vector<std::string>& args) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    std::string prog = "mervapm";
    argv.push_back(prog.data());
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    ProgramState S;
    InitQueue(S.Keys);
    Outcome o;
    auto fixtureGone = [] {
        struct stat st {};
        return ::stat(Fixture().c_str(), &st) != 0;
    };
    try {
        GetArgs(S, static_cast<int>(argv.size() - 1), argv.data());
        FillRestArgs(S, 0);
        CheckKeysAgainstRecLen(S);
    } catch (const ExitRequest& e) {
        o.kind = Outcome::Exit;
        o.status = e.status;
        return o;
    } catch (const SortFailure& f) {
        o.kind = Outcome::Failure;
        o.status = f.code;
        o.msg = S.G_Msg;
        o.fixtureDeleted = fixtureGone();
        if (S.errcode != f.code) Mismatch("errcode differs from the failure's code");
        return o;
    }
    o.InputName = S.InputName;
    o.OutName = S.OutName;
    o.workdisk = S.workdisk;
    o.RecLen = S.RecLen;
    o.CommandLine = S.CommandLine;
    o.MemOption = S.MemOption;
    o.keys = S.Keys.ToVector();
    o.keyArgs = S.KeyArgs;
    if (S.Keys.Count != static_cast<int32_t>(o.keys.size()))
        Mismatch("the key queue's count is wrong");

    // The dialog derives both again after a new input name; a given output name may have hidden
    // a derived one that is too long.
    if (!S.InputName.empty()) {
        const std::string out = S.InputName == "-" ? S.InputName : ModelOutName(S.InputName);
        const bool fits = out.size() <= kMaxPath;
        try {
            FillRestArgs(S, 1);
            if (!fits) Mismatch("FillRestArgs(1) derived an output name that is too long");
            const uint32_t recLen = S.InputName != Fixture() ? 0
                                    : S.Longest           ? kFixtureLongestRecLen
                                                          : kFixtureRecLen;
        if (S.RecLen != recLen || S.OutName != out)
                Mismatch("FillRestArgs(1) gave RecLen " + std::to_string(S.RecLen) +
                         ", OutName " + Show(S.OutName));
        } catch (const SortFailure& f) {
            if (fits || f.code != kBadArgument || S.G_Msg != BadArgument({}, S.InputName).msg ||
                !S.OutName.empty() || fixtureGone())
                Mismatch("FillRestArgs(1) failed with " + std::to_string(f.code) + " " +
                         Show(S.G_Msg));
        }
    }
    return o;
}

std::string Describe(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + Show(a);
    return out;
}

std::string Describe(const Outcome& o) {
    switch (o.kind) {
        case Outcome::Exit: return "exit " + std::to_string(o.status);
        case Outcome::Failure:
            return "code " + std::to_string(o.status) + " " + Show(o.msg) +
                   (o.fixtureDeleted ? ", in.txt deleted" : ", in.txt kept");
        case Outcome::Ok: break;
    }
    std::string keys;
    for (const KEYENTRY& k : o.keys) keys += Show(k);
    return "in " + Show(o.InputName) + " out " + Show(o.OutName) + " work " + Show(o.workdisk) +
           " RecLen " + std::to_string(o.RecLen) + " -c " + std::to_string(o.CommandLine) +
           " -m " + std::to_string(o.MemOption) + " keys " + keys;
}

MERVA_NO_COVERAGE bool Same(const Outcome& a, const Outcome& b) {
    if (a.kind != b.kind || a.status != b.status || a.msg != b.msg) return false;
    if (a.fixtureDeleted != b.fixtureDeleted) return false;
    return a.kind != Outcome::Ok ||
           (a.InputName == b.InputName && a.OutName == b.OutName && a.workdisk == b.workdisk &&
            a.RecLen == b.RecLen && a.CommandLine == b.CommandLine &&
            a.MemOption == b.MemOption && a.keys == b.keys && a.keyArgs == b.keyArgs);
}

MERVA_NO_COVERAGE void CheckInvariants(const Outcome& o, const std::vector<std::string>& args) {
    if (o.kind == Outcome::Failure && o.msg.size() >= kMsgSize) Mismatch("G_Msg too long");
    if (o.kind != Outcome::Ok) return;
    std::size_t keyArgs = 0;
    for (const std::string& a : args)
        if (a.size() >= 2 && a[0] == '-' && Lower(a[1]) == 'k') ++keyArgs;
    if (o.keys.size() > keyArgs || o.keyArgs.size() != o.keys.size())
        Mismatch(std::to_string(o.keys.size()) + " keys from " + std::to_string(keyArgs) +
                 " key arguments");
    for (const KEYENTRY& k : o.keys)
        if (uint64_t{k.Begin} + k.Len > UINT32_MAX || (o.RecLen && (k.Begin >= o.RecLen || k.Len > o.RecLen)))
            Mismatch("key " + Show(k) + " out of range");
    if (o.InputName.size() > kMaxPath || o.OutName.size() > kMaxPath ||
        o.workdisk.size() > kMaxPath)
        Mismatch("a path longer than " + std::to_string(kMaxPath) + " bytes");
    if (o.RecLen > kMaxRecLen) Mismatch("RecLen beyond its limit");
}

// Reading the command line creates nothing.
void CheckScratchHoldsOnlyFixture() {
    DIR* d = ::opendir(Cwd().c_str());
    if (!d) Mismatch("scratch directory gone");
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != kFixtureName) {
            ::closedir(d);
            Mismatch("the command line created " + Show(name));
        }
    }
    ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::chdir(fuzz::ScratchDir().c_str()) != 0) Mismatch("cannot enter " + fuzz::ScratchDir());
    std::vector<char> buf(kMaxPath + 1);
    if (!::getcwd(buf.data(), buf.size())) Mismatch("getcwd failed");
    g_cwd = buf.data();
    fuzz::QuietStdio();
    return 0;
}

// The model knows the specified options and the first additions; the later long options (the
// added modes, --output, --threads, --compress, -m in T or as a share) have differential tests
// of their own, so a command line that uses one is left out here.
bool OutsideTheModel(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return false;
        // A bare -r before an argument of digits (a bad argument now) is the option tests'.
        if ((a == "-r" || a == "-R") && i + 1 < args.size() && !args[i + 1].empty() &&
            args[i + 1].find_first_not_of("0123456789") == std::string::npos)
            return true;
        for (const char* opt : {"--output=", "--unique", "--check", "--merge", "--show-keys",
                                "--threads=", "--compress"})
            if (a.rfind(opt, 0) == 0) return true;
        if (a.size() > 2 && a[0] == '-' && (a[1] == 'm' || a[1] == 'M') &&
            (a.back() == 'T' || a.back() == 't' || a.back() == '%'))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    bool onlyNames = false;  // after "--" every argument is a name
    for (std::size_t pos = 0; pos <= in.size();) {
        std::size_t nul = in.find('\0', pos);
        if (nul == std::string_view::npos) nul = in.size();
        std::string a(in.substr(pos, nul - pos));
        // Keep every path inside the scratch directory (see the top of this file).
        if ((onlyNames || a.empty() || a[0] != '-') && a.find('/') != std::string::npos)
            a = (a[0] == '/' ? Cwd() + "/absent" : std::string("absent/")) + a;
        if (a == "--") onlyNames = true;
        args.push_back(std::move(a));
        pos = nul + 1;
    }
    if (size == 0) args.clear();

    // Nothing may have removed the fixture; if it went, the comparison below says so, and the
    // next run starts from it again.
    struct stat st {};
    if (::stat(Fixture().c_str(), &st) != 0) fuzz::WriteFile(Fixture(), kFixtureText);

    if (OutsideTheModel(args)) return 0;
    const Outcome want = Model(args);
    const Outcome got = Run(args);
    if (!Same(want, got))
        Mismatch("arguments " + Describe(args) + "\n  got  " + Describe(got) + "\n  want " +
                 Describe(want));
    CheckInvariants(got, args);
    CheckScratchHoldsOnlyFixture();
    return 0;
}
