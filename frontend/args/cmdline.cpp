#include "frontend/args/cmdline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "frontend/core/failure.h"
#include "frontend/args/help_text.h"
#include "frontend/core/signals.h"

#ifndef MERVA_VERSION
#define MERVA_VERSION "1.3.0"
#endif

namespace merva {

namespace {

constexpr const char* kUsage[] = {
    "\nUSAGE: merva [input file] [output file] [option] [-rmax record len] [key list]\n\n",
    "Option: -tpath for a temp path to workfile if diskspace is low on default drive\n\n",
    "Max Rec Len: -r# Needed if variable size record. If not first line is length.\n\n",
    "Key List: Start:Length:[Field Options]\n",
    "     or : Start-Ending:[Field Options]\n\n",
    "Field Options: a or + =ascending (default)\n",
    "             : d or - =descending\n",
    "             : c = case sensitive (default)\n",
    "             : i = case insensitve\n\n",
    "Notes: Number of Entries in Key List is limited to memory\n\n",
    "Example: merva in_file out_file -r80 20-39:d 40:20 \n",
    "       : Sort infile to outfile with a max record length of 80 chars and\n",
    "       : Key positions 20 to 39 in desc then pos. 40,20 chars long default asc\n",
    // Options added later get their lines after the first thirteen.
    "Memory: -m# memory budget in bytes, or with K, M or G\n",
    "Streams: - as input file reads standard input, as output file writes standard output\n",
    "Long options: --longest --lf --quiet -- ; mervapm --help explains every option\n",
    "More: --check --unique --merge --output=FILE --show-keys --threads=N -m#T -m50%\n",
};


bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the decimal digits at p (none gives 0) and advances past them; nullopt when the value
// exceeds max.
std::optional<uint64_t> ReadNumber(const char*& p, uint64_t max) {
    uint64_t v = 0;
    bool over = false;
    for (; IsDigit(*p); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (over || v > (max - d) / 10)
            over = true;
        else
            v = v * 10 + d;
    }
    if (over) return std::nullopt;
    return v;
}

bool AllDigits(const char* p) {
    if (!*p) return false;
    for (; *p; ++p)
        if (!IsDigit(*p)) return false;
    return true;
}

// --help and --version: their text on standard output, and an error if it did not get there
// (a full disk, a closed pipe) like an output the sort writes: code 12 with the reason.
[[noreturn]] void PrintAndExit(ProgramState& S, const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) throw ExitRequest{0};
    const int err = errno;
    if (err == EPIPE) EndByPipeSignal();
    Fail(S, kOutputIo, FileDetail("standard output", err));
}

// A name without '/' is taken relative to the current directory. The result may be longer than
// a path may be; the caller checks.
std::optional<std::string> MakeAbsolute(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<char> cwd(kMaxPath + 1);
    if (!::getcwd(cwd.data(), cwd.size())) return std::nullopt;
    std::string path = cwd.data();
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name;
    return path;
}

// -m<size>: bytes, or a multiple of 2^10, 2^20, 2^30 with K, M, G; 0 when it is not a size.
uint64_t ParseSize(const char* p) {
    if (!IsDigit(*p)) return 0;
    auto v = ReadNumber(p, UINT64_MAX);
    if (!v) return 0;
    int shift = 0;
    switch (Lower(*p)) {
        case '\0': break;
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        case 't': shift = 40; break;
        default: return 0;
    }
    if (shift && *++p) return 0;
    if (*v > (UINT64_MAX >> shift)) return 0;
    return *v << shift;
}

// -m<n>%: a share of the memory available, 1 to 100; 0 when it is not one.
unsigned ParseShare(const char* p) {
    auto v = ReadNumber(p, 100);
    if (!v || *v == 0 || p[0] != '%' || p[1] != '\0') return 0;
    return static_cast<unsigned>(*v);
}

// Whether an --output=FILE comes before any "--": then every file name is an input.
bool OutputOptionIn(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") return false;
        if (a.substr(0, 9) == "--output=") return true;
    }
    return false;
}

// The options added as words: each is a switch, or --name=value.
bool AddedOption(ProgramState& S, const std::string& arg) {
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
    bool* flag = name == "--unique"      ? &S.Unique
                 : name == "--check"     ? &S.Check
                 : name == "--merge"     ? &S.Merge
                 : name == "--show-keys" ? &S.ShowKeys
                                         : nullptr;
    if (flag) {
        if (hasValue) InvalArgu(S, arg, name + " takes no value");
        *flag = true;
        return true;
    }
    if (name == "--threads") {
        const char* p = value.c_str();
        auto n = ReadNumber(p, 4096);
        if (!hasValue || value.empty() || *p || !n || *n == 0)
            InvalArgu(S, arg, "--threads=N takes a number of threads from 1 to 4096");
        S.Threads = static_cast<unsigned>(*n);
        return true;
    }
    if (name == "--compress") {
        S.Compress = hasValue ? RunCodecNamed(value) : kDefaultRunCodec;
        if (S.Compress == RunCodecKind::None)
            InvalArgu(S, arg, "--compress=CODEC takes lz4 or zstd");
        return true;
    }
    if (name == "--output") {
        if (S.OutputGiven) InvalArgu(S, arg, "--output is given twice");
        if (value.empty()) InvalArgu(S, arg, "--output=FILE names the output file");
        auto path = value == kStdName ? std::optional<std::string>(value) : MakeAbsolute(value);
        if (!path) InvalArgu(S, arg, FileDetail("the current directory", errno));
        if (path->size() > kMaxPath)
            InvalArgu(S, arg, "the name is longer than " + std::to_string(kMaxPath) + " bytes");
        S.OutputGiven = true;
        S.OutName = *path;
        return true;
    }
    return false;
}

// --lf, --quiet, --longest, --help, --version and "--"; anything else is a bad argument.
void LongOption(ProgramState& S, const std::string& arg, bool& onlyNames) {
    if (AddedOption(S, arg)) return;
    if (arg == "--") {
        onlyNames = true;
    } else if (arg == "--lf") {
        S.LfOnly = true;
    } else if (arg == "--quiet") {
        S.Quiet = true;
    } else if (arg == "--longest") {
        S.Longest = true;
    } else if (arg == "--help") {
        PrintAndExit(S, kHelp);
    } else if (arg == "--version") {
        PrintAndExit(S, "mervapm " MERVA_VERSION "\n"
                        "Copyright (c) 2026 mervapm developers\n"
                        "This is free software under the MIT licence.\n"
                        "There is NO WARRANTY, to the extent permitted by law.\n");
    } else {
        InvalArgu(S, arg, "unknown option; mervapm --help lists them");
    }
}

}  // namespace

void Usage() {
    for (const char* s : kUsage) std::fputs(s, stderr);
    std::fflush(stderr);
    throw ExitRequest{1};
}

bool ParseKey(ProgramState& S, const char* p, std::string* why) {
    auto reject = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (!IsDigit(*p)) return reject("a key starts with its start column, a number from 1");
    auto start = ReadNumber(p, UINT32_MAX);
    if (!start) return reject("the start column is too large");
    if (*start == 0) return reject("columns count from 1, so the start column cannot be 0");
    uint64_t len = 0;
    if (*p == ':') {
        ++p;
        auto l = ReadNumber(p, UINT32_MAX);
        if (!l) return reject("the length is too large");
        len = *l;
    } else if (*p == '-') {
        ++p;
        // The end column is not part of the field; a missing or smaller one leaves no field.
        if (!IsDigit(*p)) return reject("the end column is missing after '-'");
        auto end = ReadNumber(p, UINT32_MAX);
        if (!end) return reject("the end column is too large");
        if (*end < *start)
            return reject("the end column " + std::to_string(*end) + " is before the start column " +
                          std::to_string(*start));
        len = *end - *start;
    } else {
        return reject("the start column is followed by ':' and a length, or '-' and an end column");
    }
    // The field's end must be a 32-bit offset like its start and length.
    if (*start - 1 + len > UINT32_MAX) return reject("the field ends too far out");

    KEYENTRY k;
    k.Begin = static_cast<uint32_t>(*start - 1);
    k.Len = static_cast<uint32_t>(len);
    if (*p == ':') {
        for (++p; *p; ++p) {
            switch (Lower(*p)) {
                case 'a':
                case '+': k.Order = 'a'; break;
                case 'd':
                case '-': k.Order = 'd'; break;
                case 'c': k.Case = 'c'; break;
                case 'i': k.Case = 'i'; break;
                case 'n': k.Num = 'l'; break;
                case 'f': k.Num = 'f'; break;
                default:
                    return reject(std::string("'") + *p +
                                  "' is not a field option (a + d - c i n f)");
            }
        }
    } else if (*p) {
        return reject("the field is followed by ':' and its options, or nothing");
    }

    std::unique_ptr<KEYENTRY> body(new (std::nothrow) KEYENTRY(k));
    if (!body || !Enque(S.Keys, body)) Fail(S, kKeyEntryArgs);
    return true;
}

void GetArgs(ProgramState& S, int argc, char** argv) {
    int names = 0;
    std::string inputArg;  // the input name as written, for a derived name that is too long
    bool onlyNames = false;  // after "--"
    const bool outputGiven = OutputOptionIn(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (onlyNames || arg.empty() || arg[0] != '-' || arg == kStdName) {
            // A file name; '/' starts an absolute path here, never an option. "-" is a standard
            // stream and stays as it is.
            if (names >= 2 && !outputGiven) {
                // Nothing has been written: the second name is no output of ours to clean up.
                S.OutName.clear();
                InvalArgu(S, arg, "at most two file names are taken: the input and the output");
            }
            auto path = arg == kStdName ? std::optional<std::string>(arg) : MakeAbsolute(arg);
            if (!path) InvalArgu(S, arg, FileDetail("the current directory", errno));
            if (path->size() > kMaxPath)
                InvalArgu(S, arg, "the name is longer than " + std::to_string(kMaxPath) + " bytes");
            if (names++ == 0) {
                S.InputName = *path;
                inputArg = arg;
            } else if (outputGiven) {
                S.MoreInputs.push_back(*path);
            } else {
                S.OutName = *path;
            }
            continue;
        }
        if (arg.size() > 1 && arg[1] == '-') {
            LongOption(S, arg, onlyNames);
            continue;
        }
        const char* rest = arg.c_str() + 2;
        switch (Lower(arg[1])) {
            case 'c':
                S.CommandLine = true;
                // Only the letter counts: whatever follows it would be lost without a word.
                if (*rest)
                    std::fprintf(stderr,
                                 "mervapm: warning: %s is taken as -c; \"%s\" after it is ignored\n",
                                 arg.c_str(), rest);
                break;
            case 'k': {
                std::string why;
                if (!ParseKey(S, rest, &why)) InvalArgu(S, arg, why);
                S.KeyArgs.push_back(arg);
                break;
            }
            case 'r': {
                if (S.RecLen != 0) Usage();
                const char* p = rest;
                auto v = ReadNumber(p, kMaxRecLen);
                if (!v || *p) Usage();
                // "-r 80" would make 80 the output and sort over a file of that name.
                if (!*rest && i + 1 < argc && AllDigits(argv[i + 1]))
                    InvalArgu(S, arg,
                              std::string("the length is written attached to it: -r") + argv[i + 1]);
                S.RecLen = static_cast<uint32_t>(*v);
                break;
            }
            case 'h':
                Usage();
            case 't': {
                if (!*rest) InvalArgu(S, arg, "-t needs the work directory after it");
                if (std::strlen(rest) > kMaxPath)
                    InvalArgu(S, arg, "the name is longer than " + std::to_string(kMaxPath) + " bytes");
                struct stat st {};
                if (::stat(rest, &st) != 0) InvalArgu(S, arg, FileDetail(rest, errno));
                if (!S_ISDIR(st.st_mode)) InvalArgu(S, arg, FileDetail(rest, ENOTDIR));
                S.workdisk = rest;
                break;
            }
            case 'm': {
                if (S.MemOption || S.MemShare) InvalArgu(S, arg, "-m is given twice");
                if (const unsigned share = ParseShare(rest)) {
                    S.MemShare = share;
                    break;
                }
                uint64_t size = ParseSize(rest);
                if (size == 0)
                    InvalArgu(S, arg,
                              "-m takes a size in bytes above 0, or a number with K, M, G or T, "
                              "or a share of the memory available from 1% to 100%");
                S.MemOption = size;
                break;
            }
            default:
                InvalArgu(S, arg, "unknown option; mervapm --help lists them");
        }
    }
    // The dialog shows one input and no check or merge: these run unattended.
    if (S.Check || S.Merge || !S.MoreInputs.empty()) S.CommandLine = true;
    for (const auto& [on, name] : {std::pair{S.Check, "--check"}, std::pair{S.Merge, "--merge"},
                                   std::pair{S.ShowKeys, "--show-keys"}})
        if (on && S.InputName.empty()) InvalArgu(S, name, std::string(name) + " needs an input file");
    if (S.Check && S.Merge) InvalArgu(S, "--check", "--check and --merge do not go together");
    if (S.Check && !S.MoreInputs.empty())
        InvalArgu(S, S.MoreInputs.front(), "--check takes one input");
    if (!S.InputName.empty() && S.OutName.empty() && S.InputName != kStdName &&
        DefaultOutName(S.InputName, S.def_ext).size() > kMaxPath)
        InvalArgu(S, inputArg, "the output name derived from it would be too long");
}

std::string DefaultOutName(const std::string& input, const std::string& def_ext) {
    std::size_t from = BaseNameAt(input);
    while (from < input.size() && input[from] == '.') ++from;  // a hidden name, not an extension
    std::size_t dot = input.rfind('.');
    std::string out = input;
    if (dot != std::string::npos && dot >= from && from < input.size()) out.resize(dot);
    out += def_ext;
    return out;
}

void FillRestArgs(ProgramState& S, int flag) {
    // Standard input cannot be read twice: its length is found once the sort reads it (0 here,
    // also when it is derived again).
    const bool stdIn = S.InputName == kStdName;
    // An unattended sort derives it from the input it opens, so that the length, the size and
    // the records all come from one and the same file.
    const bool sortsAtOnce = S.CommandLine && flag == 0;
    if ((S.RecLen == 0 || flag) && !S.InputName.empty() && !sortsAtOnce)
        S.RecLen = stdIn ? 0 : S.Longest ? GetLongestRecLen(S.InputName) : GetRecLen(S.InputName);
    if (S.InputName.empty()) return;
    if (!S.OutName.empty() && !flag) return;
    if (stdIn) {
        S.OutName = S.InputName;  // "-" too
        return;
    }
    std::string out = DefaultOutName(S.InputName, S.def_ext);
    if (out.size() > kMaxPath) {
        // The old output name is being replaced; a failure here must not delete that file.
        S.OutName.clear();
        InvalArgu(S, S.InputName);
    }
    S.OutName = std::move(out);
}

void CheckKeysAgainstRecLen(ProgramState& S) {
    if (S.RecLen == 0) return;
    try {
        CheckKeysFit(S.Keys.ToVector(), S.KeyArgs, S.RecLen);
    } catch (const SortFailure& f) {
        KeepFailure(S, f);
        throw;
    }
}

}  // namespace merva
