#include "frontend/cmdline.h"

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
#include <vector>

#include "engine/errors.h"

#ifndef MERVA_VERSION
#define MERVA_VERSION "1.3"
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
        // Tests before multiplying, so v never passes max. With max 4294967295 and v 429496729, a
        // digit 5 still fits, while 6 lowers the bound to 429496728 and sets over. The loop goes
        // on after that so that p still ends behind the whole number.
        if (over || v > (max - d) / 10)
            over = true;
        else
            v = v * 10 + d;
    }
    if (over) return std::nullopt;
    return v;
}

bool WriteUsage(std::FILE* to) {
    for (const char* s : kUsage) std::fputs(s, to);
    return std::fflush(to) == 0 && !std::ferror(to);
}

// The version as major.minor.
std::string ShortVersion() {
    std::string v = MERVA_VERSION;
    auto dot = v.find('.');
    if (dot != std::string::npos) {
        auto second = v.find('.', dot + 1);
        if (second != std::string::npos) v.resize(second);
    }
    return v;
}

// A name without '/' is taken relative to the current directory. The result may be longer than
// a path may be; the caller checks.
std::optional<std::string> MakeAbsolute(const std::string& name) {
    // A slash anywhere is enough: sub/in.txt is returned as it is and stays relative.
    if (name.find('/') != std::string::npos) return name;
    std::vector<char> cwd(kMaxPath + 1);
    if (!::getcwd(cwd.data(), cwd.size())) return std::nullopt;
    std::string path = cwd.data();
    // In the root directory the path already ends in a slash, and a second one is not added.
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name;
    return path;
}

// -m<size>: bytes, or a multiple of 2^10, 2^20, 2^30 with K, M, G; 0 when it is not a size.
uint64_t ParseSize(const char* p) {
    // ReadNumber would accept an empty number as 0, so the first digit is checked here. The caller
    // cannot tell a typed 0 from a malformed size and refuses both.
    if (!IsDigit(*p)) return 0;
    auto v = ReadNumber(p, UINT64_MAX);
    if (!v) return 0;
    int shift = 0;
    switch (Lower(*p)) {
        case '\0': break;
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        default: return 0;
    }
    // Nothing may follow the suffix, so 64kb is refused. Without a suffix p is already on the
    // terminator and must not advance, hence the test of shift first.
    if (shift && *++p) return 0;
    // Refuses what the shift would push out of 64 bits: with g the largest count accepted is
    // 17179869183.
    if (*v > (UINT64_MAX >> shift)) return 0;
    return *v << shift;
}

}  // namespace

void Usage() {
    WriteUsage(stderr);
    throw ExitRequest{1};
}

bool ParseKey(ProgramState& S, const char* p) {
    if (!IsDigit(*p)) return false;
    auto start = ReadNumber(p, UINT32_MAX);
    if (!start || *start == 0) return false;
    uint64_t len = 0;
    if (*p == ':') {
        ++p;
        auto l = ReadNumber(p, UINT32_MAX);
        if (!l) return false;
        len = *l;
    } else if (*p == '-') {
        ++p;
        // The end column is not part of the field; a missing or smaller one leaves no field.
        if (!IsDigit(*p)) return false;
        auto end = ReadNumber(p, UINT32_MAX);
        if (!end || *end < *start) return false;
        len = *end - *start;
    } else {
        return false;
    }
    // The field's end must be a 32-bit offset like its start and length.
    if (*start - 1 + len > UINT32_MAX) return false;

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
                default: return false;
            }
        }
    } else if (*p) {
        return false;
    }

    std::unique_ptr<KEYENTRY> body(new (std::nothrow) KEYENTRY(k));
    if (!body || !Enque(S.Keys, body)) Fail(S, kKeyEntryArgs);
    return true;
}

void GetArgs(ProgramState& S, int argc, char** argv) {
    int names = 0;
    std::string inputArg;  // the input name as written, for a derived name that is too long
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-' || arg == "-") {
            // A file name; '/' starts an absolute path here, never an option. "-" names standard
            // input or output and stays as it is.
            if (names >= 2) continue;
            auto path = arg == "-" ? std::optional<std::string>(arg) : MakeAbsolute(arg);
            if (!path || path->size() > kMaxPath) InvalArgu(S, arg);
            if (names++ == 0) {
                S.InputName = *path;
                inputArg = arg;
            } else {
                S.OutName = *path;
            }
            continue;
        }
        if (arg == "--help") {
            bool ok = WriteUsage(stdout);
            throw ExitRequest{ok ? 0 : 1};
        }
        if (arg == "--version") {
            std::printf("mervapm Version %s\n", ShortVersion().c_str());
            bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
            throw ExitRequest{ok ? 0 : 1};
        }
        const char* rest = arg.c_str() + 2;
        switch (Lower(arg[1])) {
            case 'c':
                S.CommandLine = true;
                break;
            case 'k':
                if (!ParseKey(S, rest)) InvalArgu(S, arg);
                S.KeyArgs.push_back(arg);
                break;
            case 'r': {
                if (S.RecLen != 0) Usage();
                const char* p = rest;
                auto v = ReadNumber(p, kMaxRecLen);
                if (!v || *p) Usage();
                S.RecLen = static_cast<uint32_t>(*v);
                break;
            }
            case 'h':
                Usage();
            case 't': {
                struct stat st {};
                if (!*rest || std::strlen(rest) > kMaxPath || ::stat(rest, &st) != 0 ||
                    !S_ISDIR(st.st_mode))
                    InvalArgu(S, arg);
                S.workdisk = rest;
                break;
            }
            case 'm': {
                uint64_t size = S.MemOption ? 0 : ParseSize(rest);
                if (size == 0) InvalArgu(S, arg);
                S.MemOption = size;
                break;
            }
            default:
                InvalArgu(S, arg);
        }
    }
    if (!S.InputName.empty() && S.OutName.empty() &&
        DefaultOutName(S.InputName, S.def_ext).size() > kMaxPath)
        InvalArgu(S, inputArg);
}

std::string DefaultOutName(const std::string& input, const std::string& def_ext) {
    std::size_t base = input.rfind('/');
    base = (base == std::string::npos) ? 0 : base + 1;
    std::size_t from = base;
    while (from < input.size() && input[from] == '.') ++from;  // a hidden name, not an extension
    std::size_t dot = input.rfind('.');
    std::string out = input;
    // Cuts only at a dot inside the base name and behind its leading dots. /d/in.txt becomes /d/in
    // plus def_ext; in /d.x/in the dot at 2 lies before base 5, and in .profile the dot at 0 lies
    // before from 1, so both names are kept whole.
    if (dot != std::string::npos && dot >= from && from < input.size()) out.resize(dot);
    out += def_ext;
    return out;
}

void FillRestArgs(ProgramState& S, int flag) {
    if ((S.RecLen == 0 || flag) && !S.InputName.empty()) S.RecLen = GetRecLen(S.InputName);
    if (S.InputName.empty()) return;
    if (!S.OutName.empty() && !flag) return;
    // Standard input alone is sorted to standard output.
    std::string out = S.InputName == "-" ? S.InputName : DefaultOutName(S.InputName, S.def_ext);
    if (out.size() > kMaxPath) {
        // The old output name is being replaced; a failure here must not delete that file.
        S.OutName.clear();
        InvalArgu(S, S.InputName);
    }
    S.OutName = std::move(out);
}

void CheckKeysAgainstRecLen(ProgramState& S) {
    if (S.RecLen == 0) return;
    std::size_t i = 0;
    for (auto* e = S.Keys.Head; e; e = e->Next, ++i) {
        const KEYENTRY& k = *e->Body;
        if (uint64_t{k.Begin} + 1 <= S.RecLen && k.Len <= S.RecLen) continue;
        if (i < S.KeyArgs.size()) InvalArgu(S, S.KeyArgs[i]);
        InvalArgu(S, "-k" + std::to_string(uint64_t{k.Begin} + 1) + ":" + std::to_string(k.Len));
    }
}


}  // namespace merva
