/*
 * Checks the argument phase at two levels. In-process, argument lists go through GetArgs,
 * ParseKey, FillRestArgs and CheckKeysAgainstRecLen, and the ProgramState they leave is compared
 * with a table row. From outside, the built program is run and its exit status, both output
 * streams and the files it leaves are compared. Parse folds the two exceptions of the argument
 * phase into an Outcome, so accepted and refused rows can share one table. Rows write "{d}" for
 * the temporary directory, whose path is known only at run time, and Subst fills it in before use.
 * GetRecLen and GetLongestRecLen, which supply the record length that keys are checked against,
 * are measured on files written here.
 */
#include "frontend/args/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Headline;
using test::RunMervapm;
using test::TempDir;
using test::WriteFile;

// Compared byte for byte with the program's standard error, spacing and final newline included, so
// a change to the usage text has to be made here as well.
const std::string kUsageText =
    "\nUSAGE: merva [input file] [output file] [option] [-rmax record len] [key list]\n\n"
    "Option: -tpath for a temp path to workfile if diskspace is low on default drive\n\n"
    "Max Rec Len: -r# Needed if variable size record. If not first line is length.\n\n"
    "Key List: Start:Length:[Field Options]\n"
    "     or : Start-Ending:[Field Options]\n\n"
    "Field Options: a or + =ascending (default)\n"
    "             : d or - =descending\n"
    "             : c = case sensitive (default)\n"
    "             : i = case insensitve\n\n"
    "Notes: Number of Entries in Key List is limited to memory\n\n"
    "Example: merva in_file out_file -r80 20-39:d 40:20 \n"
    "       : Sort infile to outfile with a max record length of 80 chars and\n"
    "       : Key positions 20 to 39 in desc then pos. 40,20 chars long default asc\n"
    "Memory: -m# memory budget in bytes, or with K, M or G\n"
    "Streams: - as input file reads standard input, as output file writes standard output\n"
    "Long options: --longest --lf --quiet -- ; mervapm --help explains every option\n"
    "More: --check --unique --merge --output=FILE --show-keys --threads=N -m#T -m50%\n";

// How the argument phase ended in-process.
struct Outcome {
    // The values index the name table in Show, so a new or moved enumerator needs the same change
    // there. A default Outcome is Ok, 0 and an empty message, which is why tables can write {} for
    // success.
    enum Kind { Ok, Failed, Exited } kind = Ok;
    int code = 0;     // SortFailure code or exit status
    std::string msg;  // G_Msg after a failure
};

// Gives the failure text for a mismatch, for example "Failed 2 'Bad Argument: -q'".
std::string Show(const Outcome& o) {
    const char* k[] = {"Ok", "Failed", "Exited"};
    return std::string(k[o.kind]) + " " + std::to_string(o.code) + " '" + o.msg + "'";
}

// Runs GetArgs on args as main would, with a program name in front, and turns the way it ended
// into a value. Another exception type is not caught here and fails the test. S keeps whatever was
// set before a throw, so callers can still inspect it.
Outcome Parse(ProgramState& S, const std::vector<std::string>& args) {
    std::vector<std::string> storage{"mervapm"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after storage is complete: adding a string later could move the
    // others and leave argv dangling. Both vectors live until GetArgs has returned.
    for (auto& a : storage) argv.push_back(a.data());
    // The C convention ends argv with a null pointer that argc does not count, hence
    // storage.size() and not argv.size() in the call.
    argv.push_back(nullptr);
    Outcome o;
    try {
        GetArgs(S, static_cast<int>(storage.size()), argv.data());
    } catch (const SortFailure& f) {
        // The exception carries the code, while the message text is read from the state that was
        // being filled.
        o = {Outcome::Failed, f.code, S.G_Msg};
    } catch (const ExitRequest& e) {
        o = {Outcome::Exited, e.status, ""};
    }
    return o;
}

// The outcome expected for a refused argument. Only its first 85 bytes are shown: with the 14
// bytes of "Bad Argument: " the message is at most 99 bytes long.
Outcome BadArgument(const std::string& arg) {
    return {Outcome::Failed, 2, "Bad Argument: " + arg.substr(0, 85)};
}

bool operator==(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && a.code == b.code && a.msg == b.msg;
}

// Replaces every "{d}" with dir.
std::vector<std::string> Subst(std::vector<std::string> args, const std::string& dir) {
    // Each search starts again at the front of the string, so the loop ends only if dir does not
    // itself contain "{d}".
    for (auto& a : args)
        for (auto p = a.find("{d}"); p != std::string::npos; p = a.find("{d}"))
            a.replace(p, 3, dir);
    return args;
}

// Changes the working directory for one test and restores it.
class InDir {
public:
    // If the current directory cannot be read, old_ stays empty and the destructor leaves the
    // process where it is. The working directory belongs to the whole process, so objects of this
    // class must be nested, not overlapped between threads.
    explicit InDir(const std::string& dir) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) old_ = buf;
        EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    }
    ~InDir() {
        if (!old_.empty()) {
            EXPECT_EQ(::chdir(old_.c_str()), 0);
        }
    }

private:
    std::string old_;
};

// ---- The real program: usage, --help, --version, bad arguments and their exit status. ----

TEST(CommandLineProgram, UsageTextOnStandardErrorAndStatus1) {
    // Each row ends in the usage text, not in a bad-argument message. 2147483648 is one above the
    // largest length taken, and 4294967296 would become 0 if cut to 32 bits. A second -r counts as
    // repeated once a length other than 0 is set, even when it has no digits. In the last row
    // -k0:5 alone would give status 2, so status 1 shows that the earlier -r8O decided.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"-H"},
        {"-help"},  // only the letter after '-' selects the option
        {"-c", "-h"},
        {"-r80", "-r90"},
        {"-r80", "-r"},
        {"-r8O"},
        {"-r80x"},
        {"-r-5"},
        {"-r+5"},
        {"-r 80"},
        {"-r4294967296"},
        {"-r2147483648"},
        {"-r99999999999999999999999"},
        {"-r8O", "-k0:5"},  // arguments are read left to right
    };
    for (const auto& args : cases) {
        auto r = RunMervapm(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, kUsageText) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(CommandLineProgram, HelpAndVersionOnStandardOutputAndStatus0) {
    // The key behind --help is invalid and would give status 2 if it were reached. Status 0 shows
    // that reading stops at --help, and the same holds for --version below.
    auto help = RunMervapm({"--help", "-k0:5"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: mervapm ", 0), 0u) << help.out;
    // Every option, field letter and key form is explained, each on a line of its own.
    for (const char* item : {"\n  -c ", "\n  -kKEY ", "\n  -rN ", "\n  -tDIR ", "\n  -mSIZE ",
                             "\n  -h ", "\n  --longest ", "\n  --lf ", "\n  --quiet ",
                             "\n  --help ", "\n  --version ", "\n  -- ", "\n  START:LENGTH",
                             "\n  START-END", "a or +", "d or -", "\n  c ", " i ", "\n  n ",
                             " f ", "Exit status:", "\n  37 ", "\nExamples:"})
        EXPECT_NE(help.out.find(item), std::string::npos) << item;

    // The -c in front must not change the result. Only the first line is compared with the
    // version, which leaves room for more text after it.
    auto version = RunMervapm({"-c", "--version", "-k0:5"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "mervapm " MERVA_VERSION);
    EXPECT_EQ(version.err, "");
}

TEST(CommandLineProgram, BadArgumentsEndWithTheirMessageAndStatus2InEveryMode) {
    TempDir dir;
    WriteFile(dir / "in.txt", "ABC\nABCD\n");  // RecLen 5
    WriteFile(dir / "plain", "x");
    // 152 bytes of key text, so the message has to cut it to the first 85.
    const std::string longKey = "-k" + std::string(150, '7');
    // 4096 bytes in all, one more than a path may have.
    const std::string longName = "/" + std::string(4095, 'a');
    // Rows come with and without -c, because the message and status must not depend on that mode.
    // The last three fail only against a record length: in.txt gives 5, so -k6:1 starts too far
    // right and -K1:6:D is too long, while -r10 supplies the length for -k11:1 without any input
    // file. After "--" even -c is a file name, here the third.
    const struct {
        std::vector<std::string> args;
        std::string reported;
    } cases[] = {
        {{"-k5"}, "-k5"},
        {{"-c", "-k5:3x"}, "-k5:3x"},
        {{"-kx1:2", "-c"}, "-kx1:2"},
        {{"-k0:5"}, "-k0:5"},
        {{"-k10-5"}, "-k10-5"},
        {{"-c", "-k7-"}, "-k7-"},
        {{"-k5:3:dz"}, "-k5:3:dz"},
        {{"-k4294967296:1"}, "-k4294967296:1"},
        {{longKey}, longKey},
        {{"-x"}, "-x"},
        {{"-", "--lf", "-q"}, "-q"},
        {{"--", "a", "b", "-c"}, "-c"},
        {{"--helpme"}, "--helpme"},
        {{"-t"}, "-t"},
        {{"-c", "-t{d}/missing"}, "-t{d}/missing"},
        {{"-t{d}/plain"}, "-t{d}/plain"},
        {{"-m"}, "-m"},
        {{"-m0"}, "-m0"},
        {{"-m64", "-m64"}, "-m64"},
        {{longName}, longName},
        {{"{d}/in.txt", "-c", "-k6:1"}, "-k6:1"},
        {{"{d}/in.txt", "-k1:5", "-K1:6:D"}, "-K1:6:D"},
        {{"-r10", "-c", "-k11:1"}, "-k11:1"},
    };
    for (const auto& t : cases) {
        auto args = Subst(t.args, dir.path());
        // The directory is filled in before the text is cut to 85 bytes, since the program cuts
        // the expanded argument and not the placeholder.
        auto reported = Subst({t.reported}, dir.path())[0];
        auto r = RunMervapm(args);
        const std::string msg = "Bad Argument: " + reported.substr(0, 85);
        // Guards the expected text itself: a longer prefix or cut here would ask for more than 99
        // bytes.
        ASSERT_LE(msg.size(), 99u);
        EXPECT_EQ(r.status, 2) << reported;
        // Only the first line is compared. The reason on the second line differs from row to row
        // and is covered by BadArgumentsSayWhy.
        EXPECT_EQ(Headline(r.err), "mervapm: " + msg + "\n") << reported;
        EXPECT_EQ(r.out, "") << reported;
    }
}

// ---- Key specifications. ----

TEST(ParseKey, AcceptsTheGrammarAndRejectsEverythingElse) {
    constexpr uint32_t M = UINT32_MAX;
    // A key is stored as zero-based offset, length, direction, case and type. In START-END the end
    // column is excluded: 20-39 gives offset 19 and length 39 - 20 = 19. Within each group the
    // last letter wins, so "-+" is ascending. The option letter n is stored as 'l', while a stored
    // 'n' is the default; l itself is not accepted as input. Offset plus length must fit 32 bits:
    // 1:4294967295 ends at exactly UINT32_MAX, but 2:4294967295 would end at 1 + 4294967295 =
    // 2^32.
    const struct {
        const char* text;
        std::optional<KEYENTRY> key;  // nullopt: rejected
    } cases[] = {
        {"20-39:d", KEYENTRY{19, 19, 'd', 'c', 'n'}},
        {"40:20", KEYENTRY{39, 20, 'a', 'c', 'n'}},
        {"20-39", KEYENTRY{19, 19, 'a', 'c', 'n'}},
        {"5:3:", KEYENTRY{4, 3, 'a', 'c', 'n'}},
        {"5:3:dn", KEYENTRY{4, 3, 'd', 'c', 'l'}},
        {"5:3:da", KEYENTRY{4, 3, 'a', 'c', 'n'}},
        {"5:3:DI", KEYENTRY{4, 3, 'd', 'i', 'n'}},
        {"5:3:-", KEYENTRY{4, 3, 'd', 'c', 'n'}},
        {"5:3:-+", KEYENTRY{4, 3, 'a', 'c', 'n'}},
        {"5:3:+d", KEYENTRY{4, 3, 'd', 'c', 'n'}},
        {"5:3:ic", KEYENTRY{4, 3, 'a', 'c', 'n'}},
        {"5:3:ci", KEYENTRY{4, 3, 'a', 'i', 'n'}},
        {"5:3:nf", KEYENTRY{4, 3, 'a', 'c', 'f'}},
        {"5:3:fN", KEYENTRY{4, 3, 'a', 'c', 'l'}},
        {"1:1:aAdDcCiInNfF+-", KEYENTRY{0, 1, 'd', 'i', 'f'}},
        {"007:03", KEYENTRY{6, 3, 'a', 'c', 'n'}},
        {"5:", KEYENTRY{4, 0, 'a', 'c', 'n'}},     // missing length counts as 0
        {"5::d", KEYENTRY{4, 0, 'd', 'c', 'n'}},
        {"5-5", KEYENTRY{4, 0, 'a', 'c', 'n'}},    // end column excluded: nothing left
        {"5-6", KEYENTRY{4, 1, 'a', 'c', 'n'}},
        {"4294967295:0", KEYENTRY{M - 1, 0, 'a', 'c', 'n'}},
        {"1:4294967295", KEYENTRY{0, M, 'a', 'c', 'n'}},
        {"1-4294967295", KEYENTRY{0, M - 1, 'a', 'c', 'n'}},
        {"5", std::nullopt},
        {"5:3x", std::nullopt},
        {"5:3:dx", std::nullopt},
        {"5:3:l", std::nullopt},
        {"5:3:d:", std::nullopt},
        {"5:3d", std::nullopt},
        {"5:3 ", std::nullopt},
        {"x1:2", std::nullopt},
        {"", std::nullopt},
        {":3", std::nullopt},
        {"-5:3", std::nullopt},
        {" 5:3", std::nullopt},
        {"5 :3", std::nullopt},
        {"5;3", std::nullopt},
        {"0:5", std::nullopt},
        {"0-5", std::nullopt},
        {"00:5", std::nullopt},
        {"10-5", std::nullopt},
        {"10-0", std::nullopt},
        {"7-", std::nullopt},
        {"7-:d", std::nullopt},
        {"4294967296:1", std::nullopt},
        {"1:4294967296", std::nullopt},
        {"2:4294967295", std::nullopt},  // the field would end beyond a 32-bit offset
        {"1-4294967296", std::nullopt},
        {"99999999999999999999:1", std::nullopt},
    };
    for (const auto& c : cases) {
        ProgramState S;
        // A key already in the list, with values unlike the defaults, shows both halves of the
        // contract: an accepted key is added behind it, and a rejected one leaves the list with
        // this single entry unchanged.
        std::unique_ptr<KEYENTRY> first(new KEYENTRY{100, 1, 'd', 'i', 'f'});
        Enque(S.Keys, first);
        bool ok = ParseKey(S, c.text);
        EXPECT_EQ(ok, c.key.has_value()) << c.text;
        auto keys = S.Keys.ToVector();
        ASSERT_EQ(keys.size(), ok ? 2u : 1u) << c.text;
        EXPECT_EQ(keys[0], (KEYENTRY{100, 1, 'd', 'i', 'f'})) << c.text;
        // Both conditions are needed. The comparison of ok with has_value does not stop the test
        // when it fails, and an empty optional must not be dereferenced.
        if (ok && c.key) {
            EXPECT_EQ(keys[1], *c.key) << c.text;
        }
    }
}

TEST(GetArgs, KeysKeepArgumentOrderAndTheirText) {
    ProgramState S;
    auto o = Parse(S, {"-k20-39:d", "-K40:20", "-k5:3:DI", "-k1:1:n"});
    ASSERT_EQ(o.kind, Outcome::Ok) << Show(o);
    auto keys = S.Keys.ToVector();
    std::vector<KEYENTRY> want = {{19, 19, 'd', 'c', 'n'},
                                  {39, 20, 'a', 'c', 'n'},
                                  {4, 3, 'd', 'i', 'n'},
                                  {0, 1, 'a', 'c', 'l'}};
    EXPECT_EQ(keys, want);
    // The texts are kept exactly as typed, including the capital K and the option letters, in the
    // same order as the parsed keys. CheckKeysAgainstRecLen needs them to report a key in the
    // user's own spelling.
    EXPECT_EQ(S.KeyArgs, (std::vector<std::string>{"-k20-39:d", "-K40:20", "-k5:3:DI", "-k1:1:n"}));
}

// ---- Options. ----

TEST(GetArgs, OptionsSetTheirSettings) {
    TempDir dir;
    // For -c only the first letter counts, so -cxyz equals -c. A bare -r is accepted and leaves
    // the length at 0. A later -t replaces an earlier one, and its text is kept as typed, trailing
    // slash included. K, M and G multiply by 2^10, 2^20 and 2^30 in either case. 17179869183G is
    // the largest G value that fits 64 bits: (2^34 - 1) * 2^30 = 2^64 - 2^30.
    const struct {
        std::vector<std::string> args;
        uint32_t RecLen;
        bool CommandLine;
        std::string workdisk;
        uint64_t MemOption;
    } cases[] = {
        {{}, 0, false, "", 0},
        {{"-c"}, 0, true, "", 0},
        {{"-C"}, 0, true, "", 0},
        {{"-cxyz"}, 0, true, "", 0},
        {{"-r"}, 0, false, "", 0},
        {{"-r80"}, 80, false, "", 0},
        {{"-R80"}, 80, false, "", 0},
        {{"-r0000000000000000080"}, 80, false, "", 0},
        {{"-r2147483647"}, 2147483647, false, "", 0},
        {{"-r", "-r80"}, 80, false, "", 0},  // accepted while the length is still 0
        {{"-r0", "-r7"}, 7, false, "", 0},
        {{"-t{d}"}, 0, false, "{d}", 0},
        {{"-T{d}/"}, 0, false, "{d}/", 0},
        {{"-t.", "-t{d}"}, 0, false, "{d}", 0},
        {{"-t."}, 0, false, ".", 0},
        {{"-m1"}, 0, false, "", 1},
        {{"-m4096"}, 0, false, "", 4096},
        {{"-m64K"}, 0, false, "", 64u << 10},
        {{"-m64k"}, 0, false, "", 64u << 10},
        {{"-M3M"}, 0, false, "", 3u << 20},
        {{"-m2G"}, 0, false, "", 2ull << 30},
        {{"-m0002g"}, 0, false, "", 2ull << 30},
        {{"-m18446744073709551615"}, 0, false, "", UINT64_MAX},
        {{"-m17179869183G"}, 0, false, "", 17179869183ull << 30},
        {{"-c", "-r9", "-t{d}", "-m1M"}, 9, true, "{d}", 1u << 20},
    };
    for (const auto& c : cases) {
        ProgramState S;
        auto args = Subst(c.args, dir.path());
        // The first row has no arguments at all, so args[0] may be read only after this check.
        std::string shown = args.empty() ? "(none)" : args[0];
        auto o = Parse(S, args);
        EXPECT_EQ(o.kind, Outcome::Ok) << shown << ": " << Show(o);
        EXPECT_EQ(S.RecLen, c.RecLen) << shown;
        EXPECT_EQ(S.CommandLine, c.CommandLine) << shown;
        EXPECT_EQ(S.workdisk, Subst({c.workdisk}, dir.path())[0]) << shown;
        EXPECT_EQ(S.MemOption, c.MemOption) << shown;
    }
}

TEST(GetArgs, BadOptionsReportTheWholeArgument) {
    TempDir dir;
    WriteFile(dir / "plain", "x");
    // Repeated slashes count as one in a POSIX path, so this still names the existing directory.
    // Its length, more than 4096 bytes, is the only reason to refuse it.
    const std::string longDir = dir.path() + std::string(4096, '/');
    // The reported text is the whole argument, not just the part that failed. 17179869184G is 2^34
    // * 2^30 = 2^64, the first G value that no longer fits, and 18446744073709551616 is the same
    // number in plain bytes. Unlike -t, a second -m is refused. With several bad arguments the
    // leftmost is named, as in the row with -k5 before -k0:1.
    const struct {
        std::vector<std::string> args;
        std::string reported;
    } cases[] = {
        {{"-t/nonexistent/dir"}, "-t/nonexistent/dir"},
        {{"-t"}, "-t"},
        {{"-T{d}/plain"}, "-T{d}/plain"},
        {{"-t" + longDir}, "-t" + longDir},
        {{"-m17179869184G"}, "-m17179869184G"},
        {{"-m18446744073709551616"}, "-m18446744073709551616"},
        {{"-m0"}, "-m0"},
        {{"-m0K"}, "-m0K"},
        {{"-m"}, "-m"},
        {{"-mK"}, "-mK"},
        {{"-m5X"}, "-m5X"},
        {{"-m5KB"}, "-m5KB"},
        {{"-m-5"}, "-m-5"},
        {{"-m 5"}, "-m 5"},
        {{"-m1", "-m2"}, "-m2"},
        {{"-q"}, "-q"},
        {{"-x5"}, "-x5"},
        {{"--HELP"}, "--HELP"},
        {{"--LF"}, "--LF"},
        {{"--long"}, "--long"},
        {{"---"}, "---"},
        {{"a", "b", "c"}, "c"},
        {{"a", "--", "-b", "-c"}, "-c"},
        {{"-", "-", "-"}, "-"},
        {{"-k5", "-k0:1"}, "-k5"},
        {{"-c", "-K0:1"}, "-K0:1"},
    };
    for (const auto& c : cases) {
        ProgramState S;
        auto args = Subst(c.args, dir.path());
        auto reported = Subst({c.reported}, dir.path())[0];
        auto o = Parse(S, args);
        EXPECT_TRUE(o == BadArgument(reported)) << reported.substr(0, 60) << ": " << Show(o);
        // The code is also left in the state and has to agree with the one carried by the
        // exception.
        EXPECT_EQ(S.errcode, 2);
    }
}

// ---- File names. ----

TEST(GetArgs, FileNamesAreMadeAbsolute) {
    TempDir dir;
    const std::string d = dir.path();
    // Declared after dir and therefore destroyed before it: the process has left the temporary
    // directory by the time TempDir's destructor runs.
    InDir cwd(d);
    // The working directory is put only before names without a slash. "sub/in.txt" and "./in.txt"
    // stay relative as typed, and "-" stays "-" because it stands for a standard stream. An empty
    // name has no slash either and becomes the directory plus "/". After "--" even "--" and "--lf"
    // are plain file names.
    const struct {
        std::vector<std::string> args;
        std::string InputName, OutName;
    } cases[] = {
        {{"in.txt"}, d + "/in.txt", ""},
        {{"in.txt", "out.txt"}, d + "/in.txt", d + "/out.txt"},
        {{"-"}, "-", ""},
        {{"-", "-"}, "-", "-"},
        {{"-", "out"}, "-", d + "/out"},
        {{"in", "-", "-c"}, d + "/in", "-"},
        {{"--", "-c", "-"}, d + "/-c", "-"},
        {{"--", "--"}, d + "/--", ""},
        {{"-c", "--", "-x.txt", "--lf"}, d + "/-x.txt", d + "/--lf"},
        {{"/abs/in.txt", "rel"}, "/abs/in.txt", d + "/rel"},
        {{"/h"}, "/h", ""},  // a file name, not option h
        {{"sub/in.txt"}, "sub/in.txt", ""},
        {{"./in.txt", "../out"}, "./in.txt", "../out"},
        {{"", "x"}, d + "/", d + "/x"},
    };
    for (const auto& c : cases) {
        ProgramState S;
        auto o = Parse(S, c.args);
        EXPECT_EQ(o.kind, Outcome::Ok) << c.args[0] << ": " << Show(o);
        EXPECT_EQ(S.InputName, c.InputName) << c.args[0];
        EXPECT_EQ(S.OutName, c.OutName) << c.args[0];
    }
}

TEST(GetArgs, RootDirectoryGetsNoSecondSlash) {
    // Here the working directory already ends in a slash, so joining it to the name with another
    // would give "//in.txt".
    InDir cwd("/");
    ProgramState S;
    ASSERT_EQ(Parse(S, {"in.txt", "out.txt"}).kind, Outcome::Ok);
    EXPECT_EQ(S.InputName, "/in.txt");
    EXPECT_EQ(S.OutName, "/out.txt");
}

TEST(GetArgs, PathsLongerThan4095BytesAreBadArguments) {
    TempDir dir;
    InDir cwd(dir.path());
    // The limit of 4095 bytes less the directory and the slash that joins it to the name.
    const std::size_t room = 4095 - dir.path().size() - 1;  // a relative name this long fits
    // Exactly room bytes, so the full input path is 4095 long. Replacing .txt by .SRT keeps that
    // length, so the derived output fits too.
    const std::string fits = std::string(room - 4, 'a') + ".txt";
    const std::string over = std::string(room - 3, 'b') + ".txt";
    // Without an extension the derived output name is four bytes longer.
    const std::string bare = std::string(room - 4, 'c');
    // As an input path this is three bytes under the limit, but with ".SRT" appended the output
    // would have 4096.
    const std::string bareOver = std::string(room - 3, 'e');
    const std::string abs4095 = "/" + std::string(4090, 'f') + ".txt";
    const std::string abs4096 = "/" + std::string(4091, 'g') + ".txt";
    // Failures are expected from Parse already, so GetArgs itself refuses an input whose derived
    // output name would be too long. Naming an output makes the same input acceptable. Four rows
    // stand exactly at or one byte past the limit: 1 + 4090 + 4 = 4095 for abs4095 and 4096 for
    // abs4096.
    const struct {
        std::vector<std::string> args;
        Outcome outcome;
    } cases[] = {
        {{fits}, {}},
        {{over}, BadArgument(over)},
        {{bare}, {}},
        {{bareOver}, BadArgument(bareOver)},
        {{bareOver, "out"}, {}},  // the derived name is not needed
        {{"in", over}, BadArgument(over)},
        {{abs4095}, {}},
        {{abs4096}, BadArgument(abs4096)},
        {{"in", "out", over}, BadArgument(over)},
    };
    for (const auto& c : cases) {
        ProgramState S;
        auto o = Parse(S, c.args);
        EXPECT_TRUE(o == c.outcome) << c.args.size() << " args, first " << c.args[0].size()
                                    << " bytes: " << Show(o);
        if (o.kind != Outcome::Ok) continue;
        EXPECT_LE(S.InputName.size(), 4095u);
        // Fills in the output name for rows that gave none, so the next check covers the derived
        // name and not only what was typed.
        FillRestArgs(S, 0);
        EXPECT_LE(S.OutName.size(), 4095u);
    }
}

// ---- Derived settings. ----

TEST(FillRestArgs, DefaultOutputNameLooksAtTheLastComponentOnly) {
    // A dot in a directory name is ignored, and so are the dots a file name starts with:
    // "..profile" has no extension, while ".bashrc.old" loses only ".old". A final dot counts as
    // an empty extension and is replaced. An input already ending in .SRT gives its own name as
    // the output.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/w/in.txt", "/w/in.SRT"},
        {"/w/in", "/w/in.SRT"},
        {"/data/a.b/file", "/data/a.b/file.SRT"},
        {"/data/a.b/file.c", "/data/a.b/file.SRT"},
        {"/h/.profile", "/h/.profile.SRT"},
        {"/h/..profile", "/h/..profile.SRT"},
        {"/h/.bashrc.old", "/h/.bashrc.SRT"},
        {"/w/a.b.c", "/w/a.b.SRT"},
        {"/w/file.", "/w/file.SRT"},
        {"/w/in.SRT", "/w/in.SRT"},
        {"rel.txt", "rel.SRT"},
        {"./x", "./x.SRT"},
    };
    for (const auto& c : cases) {
        ProgramState S;
        // Set directly, without GetArgs, so relative names arrive unchanged and no file needs to
        // exist.
        S.InputName = c.in;
        FillRestArgs(S, 0);
        EXPECT_EQ(S.OutName, c.out) << c.in;
        EXPECT_EQ(S.RecLen, 0u) << c.in;  // no such file
    }
}

TEST(FillRestArgs, DerivesOnlyWhatIsMissingUnlessForced) {
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, "ABCDEFGH\nA\n");  // RecLen 10
    // With flag 0 only a length of 0 or an empty output name is filled in, each independently of
    // the other. With flag 1 both are replaced, even values that were already set: 80 becomes 8 +
    // 2 = 10.
    const struct {
        uint32_t RecLen;
        std::string OutName;
        int flag;
        uint32_t wantRecLen;
        std::string wantOut;
    } cases[] = {
        {0, "", 0, 10, dir / "in.SRT"},
        {80, "", 0, 80, dir / "in.SRT"},
        {0, "/o/out", 0, 10, "/o/out"},
        {80, "/o/out", 0, 80, "/o/out"},
        {80, "/o/out", 1, 10, dir / "in.SRT"},
    };
    for (const auto& c : cases) {
        ProgramState S;
        S.InputName = in;
        S.RecLen = c.RecLen;
        S.OutName = c.OutName;
        FillRestArgs(S, c.flag);
        EXPECT_EQ(S.RecLen, c.wantRecLen) << c.RecLen << " " << c.OutName << " " << c.flag;
        EXPECT_EQ(S.OutName, c.wantOut) << c.RecLen << " " << c.OutName << " " << c.flag;
    }

    ProgramState empty;  // no input: nothing to derive
    empty.RecLen = 0;
    empty.OutName = "";
    FillRestArgs(empty, 1);
    EXPECT_EQ(empty.RecLen, 0u);
    EXPECT_EQ(empty.OutName, "");

    ProgramState missing;  // a forced derivation from a missing input forgets the old length
    missing.InputName = dir / "gone.txt";
    missing.RecLen = 80;
    FillRestArgs(missing, 1);
    EXPECT_EQ(missing.RecLen, 0u);
    // The output name depends on the text of the input name alone, so it is derived even though
    // the file is gone.
    EXPECT_EQ(missing.OutName, dir / "gone.SRT");
}

TEST(FillRestArgs, ATooLongDerivedNameFailsWithoutDeletingTheOldOutput) {
    TempDir dir;
    const std::string old = dir / "old.out";
    WriteFile(old, "keep me");
    ProgramState S;
    // 4095 bytes, allowed as an input. It has no extension, so ".SRT" is appended and the result
    // has 4099.
    S.InputName = "/" + std::string(4094, 'a');
    S.OutName = old;
    try {
        FillRestArgs(S, 1);
        ADD_FAILURE() << "accepted a derived name of 4099 bytes";
    } catch (const SortFailure& f) {
        EXPECT_EQ(f.code, 2);
        // The input name cut to 85 bytes: the slash and 84 letters.
        EXPECT_EQ(S.G_Msg, "Bad Argument: /" + std::string(84, 'a'));
    }
    EXPECT_TRUE(test::Exists(old));
    // The forced run has already dropped the old name from the state when it fails. The file of
    // that name must survive, as the line above checks.
    EXPECT_EQ(S.OutName, "");
}

TEST(GetRecLen, FirstLineInMemoryPlusTwo) {
    TempDir dir;
    // Size of the reader's first block. The rows below place line ends just before, on and after
    // its boundary.
    const std::size_t block = 64 * 1024;
    // The result is the first line's content plus 2, whether the line ends in LF, CR LF or at the
    // end of the file; an empty file therefore gives 2. Only the one CR directly before an LF is
    // dropped: "ABC\r\r\n" keeps four bytes and gives 6, and so does "ABC\r" at the end of the
    // file. For "split" the content is block - 1 bytes, giving block + 1. The row with a NUL
    // passes its size, since the literal would otherwise end there.
    const struct {
        std::string name, bytes;
        uint32_t want;
    } cases[] = {
        {"line", "ABC\nDEFGHIJ\n", 5},
        {"noend", "ABC", 5},
        {"empty", "", 2},
        {"emptyline", "\nABCDEF\n", 2},
        {"crlf", "ABC\r\nDEFGHIJ\r\n", 5},
        {"crlfonly", "\r\nABC\r\n", 2},
        {"lonecr", "AB\rC\n", 6},
        {"crcrlf", "ABC\r\r\n", 6},
        {"crateof", "ABC\r", 6},
        {"ctrlz", "ABC\x1a", 5},            // a final Ctrl-Z is not data
        {"ctrlzmid", "ABC\x1a\n", 6},       // one before the line end is
        {"ctrlzonly", "\x1a", 2},
        {"nul", std::string("A\0C\n", 4), 5},
        {"2blocks", std::string(block + 10, 'x') + "\r\n", block + 12},
        // The CR LF straddles the first block boundary.
        {"split", std::string(block - 1, 'x') + "\r\nyy\n", block + 1},
        {"atboundary", std::string(block, 'x') + "\n", block + 2},
        {"crlfatboundary", std::string(block - 2, 'x') + "\r\n", block},
        {"longnoend", std::string(3 * block + 7, 'x'), 3 * block + 9},
        // Later blocks are larger; a CR LF across the second boundary.
        {"split2", std::string(block + 1024 * 1024 - 1, 'x') + "\r\n", block + 1024 * 1024 + 1},
        {"split3", std::string(block + 2 * 1024 * 1024 - 1, 'x') + "\r\nz", block + 2 * 1024 * 1024 + 1},
    };
    for (const auto& c : cases) {
        WriteFile(dir / c.name, c.bytes);
        EXPECT_EQ(GetRecLen(dir / c.name), c.want) << c.name;
    }
}

TEST(GetRecLen, ZeroForWhatCannotBeReadAsAFile) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The call
    // must return 0 without hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 0 means that no length could be determined, which differs from the 2 of an empty regular
    // file. The last path has 5001 bytes, beyond what the system accepts.
    for (const std::string& path : {dir / "missing", dir.path(), fifo, std::string("/dev/null"),
                                    std::string(""), "/" + std::string(5000, 'n')})
        EXPECT_EQ(GetRecLen(path), 0u) << path.substr(0, 60);
}

TEST(GetRecLen, AFirstLineBeyondTheFieldLimitIsCapped) {
    TempDir dir;
    const std::string big = dir / "sparse";
    // Growing the file with ftruncate writes no data, so on a file system with sparse files it
    // takes almost no disk space. The 4 GiB are still read as zero bytes.
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 4 GiB + 3 of zero bytes without a line end: a 32-bit count would wrap to a tiny length.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 3), 0);
    ::close(fd);
    // The content plus 2 would be 2^32 + 5, which is 5 in 32 bits.
    EXPECT_EQ(GetRecLen(big), kMaxRecLen);
}

// ---- Keys against a known record length. ----

TEST(CheckKeysAgainstRecLen, KeysTheRowsCannotHoldAreBadArguments) {
    // Start column and length are each compared with the record length, not their sum: -k5:5
    // passes with 5 although it reaches column 9. For a START-END key the derived length counts,
    // so -k1-6 has length 5 and passes while -k1-7 has 6 and fails. In the last row the start
    // column 4294967295 would be -1 as a signed 32-bit number, so it must be compared unsigned.
    const struct {
        std::vector<std::string> args;
        uint32_t RecLen;
        Outcome outcome;
    } cases[] = {
        {{"-k5:5", "-k1:1", "-k5-10"}, 5, {}},
        {{"-k6:1"}, 5, BadArgument("-k6:1")},
        {{"-k1:6"}, 5, BadArgument("-k1:6")},
        {{"-k1:1", "-K6:1:D"}, 5, BadArgument("-K6:1:D")},
        {{"-k1-7"}, 5, BadArgument("-k1-7")},
        {{"-k1-6", "-k9:9"}, 5, BadArgument("-k9:9")},
        {{"-k90:5"}, 0, {}},  // the length is not known: nothing to check against
        {{"-k4294967295:0"}, 2147483647, BadArgument("-k4294967295:0")},
    };
    for (const auto& c : cases) {
        ProgramState S;
        // No row gives -r or a file, so the length is still 0 while the arguments are parsed and
        // every key is accepted. The length is then set by hand to run the check alone.
        ASSERT_EQ(Parse(S, c.args).kind, Outcome::Ok) << c.args[0];
        S.RecLen = c.RecLen;
        Outcome o;
        try {
            CheckKeysAgainstRecLen(S);
        } catch (const SortFailure& f) {
            o = {Outcome::Failed, f.code, S.G_Msg};
        }
        EXPECT_TRUE(o == c.outcome) << c.args.back() << ": " << Show(o);
    }

    // Keys that did not come from the command line are shown in the short form.
    ProgramState S;
    ASSERT_TRUE(ParseKey(S, "7-9:d"));
    S.RecLen = 6;
    try {
        CheckKeysAgainstRecLen(S);
        ADD_FAILURE() << "accepted start column 7 with RecLen 6";
    } catch (const SortFailure&) {
        // The text is rebuilt from the stored key: 7-9 became offset 6 and length 2, shown again
        // with a column counted from 1. The d option is not repeated.
        EXPECT_EQ(S.G_Msg, "Bad Argument: -k7:2");
    }
}

// ---- Long options, standard streams and the reasons given for bad arguments. ----

TEST(GetArgs, LongOptionsSetTheirSettingsOnly) {
    // Each option may stand before or after the file name and may be repeated without error.
    // Behind "--" the same text is a file name and sets nothing.
    const struct {
        std::vector<std::string> args;
        bool Longest, LfOnly, Quiet;
    } cases[] = {
        {{"in"}, false, false, false},
        {{"--longest", "in"}, true, false, false},
        {{"in", "--lf"}, false, true, false},
        {{"--quiet", "-c", "in"}, false, false, true},
        {{"--lf", "--quiet", "--longest", "--lf"}, true, true, true},
        {{"in", "--", "--lf"}, false, false, false},  // a file name now
    };
    for (const auto& c : cases) {
        ProgramState S;
        auto o = Parse(S, c.args);
        ASSERT_EQ(o.kind, Outcome::Ok) << c.args[0] << ": " << Show(o);
        EXPECT_EQ(S.Longest, c.Longest) << c.args[0];
        EXPECT_EQ(S.LfOnly, c.LfOnly) << c.args[0];
        EXPECT_EQ(S.Quiet, c.Quiet) << c.args[0];
        // Even --longest leaves the length at 0 here, because reading the input is left to
        // FillRestArgs.
        EXPECT_EQ(S.RecLen, 0u);
    }
}

TEST(FillRestArgs, StandardInputIsNotReadAndWritesStandardOutput) {
    TempDir dir;
    InDir cwd(dir.path());
    WriteFile(dir / "-", "a file that happens to be called -\n");  // never "-" itself
    // Only the exact name "-" means the standard stream. Its length stays 0 unless -r gives one,
    // even with --longest, as finding it would use up the input. "./-" is an ordinary file: its
    // line has 34 bytes, giving 36, and its output name gets .SRT appended.
    const struct {
        std::vector<std::string> args;
        std::string OutName;
        uint32_t RecLen;
    } cases[] = {
        {{"-"}, "-", 0},
        {{"-", "-"}, "-", 0},
        {{"-", "o.txt"}, dir / "o.txt", 0},
        {{"-", "-r40"}, "-", 40},
        {{"--longest", "-"}, "-", 0},
        {{"./-"}, "./-.SRT", 36},
    };
    for (const auto& c : cases) {
        ProgramState S;
        ASSERT_EQ(Parse(S, c.args).kind, Outcome::Ok) << c.args[0];
        FillRestArgs(S, 0);
        EXPECT_EQ(S.OutName, c.OutName) << c.args[0];
        EXPECT_EQ(S.RecLen, c.RecLen) << c.args[0];
    }
}

TEST(FillRestArgs, LongestTakesTheLongestLine) {
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, "ab\r\nabcdefg\r\nabcd\n");
    for (bool longest : {false, true}) {
        ProgramState S;
        S.InputName = in;
        S.Longest = longest;
        FillRestArgs(S, 0);
        // The longest line has 7 bytes and gives 9; the first has 2 and gives 4. The CR before
        // each LF is not counted.
        EXPECT_EQ(S.RecLen, longest ? 9u : 4u);
    }
}

TEST(GetLongestRecLen, CountsLikeTheBatchReader) {
    const std::string mib(1u << 20, 'x');  // lines across the scan's block boundary
    // Content is counted by the same rules as in GetRecLen, but over every line. In the row split
    // by a block, the CR is the last byte of the first MiB and the LF the first byte of the next,
    // so 2^20 - 1 bytes of content give 2^20 + 1. The literal with \x1a is written in two parts
    // because the letters b, c and d would otherwise be read as more hex digits.
    const struct {
        const char* name;
        std::string bytes;
        uint32_t want;  // 0: not a file
    } cases[] = {
        {"empty", "", 2},
        {"empty_lines", "\n\r\n\n", 2},
        {"first_is_longest", "abcdef\nab\n", 8},
        {"last_without_line_end", "ab\nabcdefgh", 10},
        {"crlf_not_counted", "abcd\r\nab\r\n", 6},
        {"lone_cr_is_data", "ab\rcd\nx\n", 7},
        {"final_ctrl_z_dropped", "ab\r\nabcd\x1a", 6},
        {"ctrl_z_inside_counts", "a\x1a" "bcd\nx\n", 7},
        {"cr_lf_split_by_block", std::string((1u << 20) - 1, 'y') + "\r\nz\n", (1u << 20) + 1},
        {"line_over_a_block", "ab\n" + mib + mib + "\n", (2u << 20) + 2},
        {"nul_is_data", std::string("a\0b\n", 4), 5},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The row's name is also its file name, so names must be unique and valid as file names.
        WriteFile(dir / c.name, c.bytes);
        EXPECT_EQ(GetLongestRecLen(dir / c.name), c.want) << c.name;
    }
    EXPECT_EQ(GetLongestRecLen(dir / "missing"), 0u);
    EXPECT_EQ(GetLongestRecLen(dir.path()), 0u);
}

// A file large enough to be scanned in stretches on several threads: lines that run across the
// stretches' boundaries (at the middle when there are two) count whole, as one scan counts them.
TEST(GetLongestRecLen, LinesAcrossParallelStretchesCountWhole) {
    constexpr std::size_t kSize = 40u << 20;
    // The boundary between two equal stretches, at 20 MiB. The cases below put their special bytes
    // around this offset.
    const std::size_t mid = kSize / 2;
    // Fills the size with 12-byte lines of 10 digits and CR LF, all shorter than the lines placed
    // at the middle.
    auto shortLines = [&] {
        std::string s;
        s.reserve(kSize);
        while (s.size() < kSize) s += "0123456789\r\n";
        // 40 MiB is not a multiple of 12: four bytes of a last line remain, and turning the final
        // one into LF makes it "012" with a proper end.
        s.resize(kSize);
        s.back() = '\n';
        return s;
    };
    // The longest content as a simple scan sees it.
    auto reference = [](const std::string& s) {
        uint64_t best = 0, line = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\n') {
                ++line;
                continue;
            }
            // A line of at least one byte guarantees that s[i - 1] exists and belongs to this
            // line. The CR there is part of the line end and is not counted.
            best = std::max(best, line > 0 && s[i - 1] == '\r' ? line - 1 : line);
            line = 0;
        }
        // What remains is a last line without LF. Only there is a final Ctrl-Z dropped; testing
        // line first also keeps back() from being called on an empty string.
        if (line > 0 && s.back() == '\x1a') --line;
        return static_cast<uint32_t>(std::max(best, line) + 2);
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        std::string s = shortLines();  // a 300-byte line across the middle
        // The overwritten range starts and ends inside short lines, so their remaining digits join
        // it: 2 before and 8 after make 310 bytes of content and a result of 312.
        for (std::size_t i = mid - 150; i < mid + 150; ++i) s[i] = 'x';
        cases.push_back({"long_line_across", std::move(s)});
    }
    {
        std::string s = shortLines();  // its CR before the middle, its LF after
        // Four digits of the cut line and 99 letters make 103 bytes of content, so 105 is
        // expected. Counting the CR as data, because its LF lies in the other stretch, would give
        // 106.
        for (std::size_t i = mid - 100; i < mid - 1; ++i) s[i] = 'y';
        s[mid - 1] = '\r';
        s[mid] = '\n';
        cases.push_back({"cr_lf_across", std::move(s)});
    }
    {
        // No stretch contains a line end, so the lengths have to be added across all of them.
        // Without the final Ctrl-Z the content is 40 MiB - 1 bytes.
        std::string s(kSize, 'z');  // one line, no line end, a final Ctrl-Z
        s.back() = '\x1a';
        cases.push_back({"one_line", std::move(s)});
    }
    {
        std::string s = shortLines();  // a line end as the middle's first byte
        // Eight digits and 60 letters end exactly at the boundary, giving 70. The second stretch
        // begins with the LF that closes this line and must not treat it as an empty line of its
        // own only.
        for (std::size_t i = mid - 60; i < mid; ++i) s[i] = 'w';
        s[mid] = '\n';
        cases.push_back({"line_end_at_the_middle", std::move(s)});
    }
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "big", c.bytes);
        EXPECT_EQ(GetLongestRecLen(dir / "big"), reference(c.bytes)) << c.name;
    }
}

// A bad argument names what is wrong with it on a second line; the first stays as it was.
TEST(CommandLineProgram, BadArgumentsSayWhy) {
    TempDir dir;
    WriteFile(dir / "in.txt", std::string(80, 'x') + "\n");  // RecLen 82
    WriteFile(dir / "plain", "x");
    // The key rows are measured against 80 + 2 = 82. For a bare -r followed by digits the option
    // is the argument reported, and the advice repeats the number as typed, leading zero included.
    // With three names the third is reported, although -c follows it.
    const struct {
        std::vector<std::string> args;
        std::string first, detail;
    } cases[] = {
        {{"{d}/in.txt", "-c", "-k200:1"}, "-k200:1", "column 200 is past the record length 82"},
        {{"{d}/in.txt", "-c", "-k1:90"}, "-k1:90", "length 90 is longer than the record length 82"},
        {{"-k10-5"}, "-k10-5", "the end column 5 is before the start column 10"},
        {{"-k0:5"}, "-k0:5", "columns count from 1, so the start column cannot be 0"},
        {{"-k1:2:dx"}, "-k1:2:dx", "'x' is not a field option (a + d - c i n f)"},
        {{"-t{d}/missing"}, "-t{d}/missing", "{d}/missing: No such file or directory"},
        {{"-t{d}/plain"}, "-t{d}/plain", "{d}/plain: Not a directory"},
        {{"a", "b", "c", "-c"}, "c", "at most two file names are taken: the input and the output"},
        {{"--sort"}, "--sort", "unknown option; mervapm --help lists them"},
        {{"-m1", "-m2"}, "-m2", "-m is given twice"},
        {{"{d}/in.txt", "-r", "80", "-c"}, "-r", "the length is written attached to it: -r80"},
        {{"{d}/in.txt", "-r", "080", "-c"}, "-r", "the length is written attached to it: -r080"},
        {{"-r", "-r", "80", "{d}/in.txt", "-c"}, "-r", "the length is written attached to it: -r80"},
    };
    for (const auto& c : cases) {
        auto args = Subst(c.args, dir.path());
        auto r = RunMervapm(args, dir.path());
        EXPECT_EQ(r.status, 2) << c.first;
        // The whole of standard error is compared, so exactly two lines are allowed, each with the
        // program name in front.
        EXPECT_EQ(r.err, "mervapm: Bad Argument: " + Subst({c.first}, dir.path())[0] +
                             "\nmervapm: " + Subst({c.detail}, dir.path())[0] + "\n");
    }
}

// A number after a bare -r would be the output: refused before any file is opened, so a file of
// that name keeps its bytes. Digits that do not follow a bare -r, or are not only digits, name a
// file as before; -c with more letters says what it ignores.
TEST(CommandLineProgram, ANumberAfterABareRIsNoOutputName) {
    TempDir dir;
    const std::string in = "bb\naa\n";
    // The input lines end in LF and the sorted output in CR LF.
    const std::string sorted = "aa\r\nbb\r\n";
    // Accepted rows name the file 80 as output and must sort over it: "./80" is not all digits,
    // and in the others the number does not stand directly behind a bare -r. The last row has a
    // length already, so its second -r ends in the usage text before the number matters; its null
    // err skips the message check.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"in.txt", "-r", "80", "-c"}, 2, "Bad Argument: -r"},
        {{"in.txt", "-r", "080", "-c"}, 2, "Bad Argument: -r"},
        {{"in.txt", "-r", "./80", "-c"}, 0, ""},
        {{"in.txt", "-r80", "80", "-c"}, 0, ""},
        {{"in.txt", "80", "-r", "-c"}, 0, ""},
        {{"-r", "-c", "in.txt", "80"}, 0, ""},
        {{"in.txt", "-c", "-r", "--", "80"}, 0, ""},
        {{"in.txt", "-r80", "-r", "80", "-c"}, 1, nullptr},  // a second -r: the usage text
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Both files are written anew for each row, since an accepted row leaves sorted data in
        // 80.
        WriteFile(dir / "in.txt", in);
        WriteFile(dir / "80", "not to be sorted over\n");
        auto r = RunMervapm(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(test::ReadFile(dir / "80"), sorted);
        } else {
            if (c.err) {
                EXPECT_EQ(Headline(r.err), "mervapm: " + std::string(c.err) + "\n");
            }
            EXPECT_EQ(test::ReadFile(dir / "80"), "not to be sorted over\n");
        }
        // No derived in.SRT and no work file may remain, whether the row was accepted or refused.
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"80", "in.txt"}));
    }

    // Letters after -c are ignored with a warning, not an error: the sort still runs and ends with
    // status 0.
    auto r = RunMervapm({"in.txt", "out.txt", "-cr200"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mervapm: warning: -cr200 is taken as -c; \"r200\" after it is ignored\n");
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), sorted);
}

// --help and --version whose text cannot be written: a message and code 12, as for an output
// the sort cannot write; a reader gone ends the program by SIGPIPE unless the caller ignores it.
TEST(CommandLineProgram, HelpThatCannotBeWrittenFails) {
    for (const char* opt : {"--help", "--version"}) {
        SCOPED_TRACE(opt);
        // Every write to /dev/full fails with "no space left", which makes the error certain
        // without filling a disk. A shell is used for the redirection.
        auto full = test::Shell(std::string(MERVA_BINARY) + " " + opt + " > /dev/full");
        EXPECT_EQ(full.status, kOutputIo);
        EXPECT_EQ(full.err, "mervapm: I/O error on output file\n"
                            "mervapm: standard output: No space left on device\n");
        for (bool ignored : {false, true}) {
            SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as default");
            int p[2];
            ASSERT_EQ(::pipe(p), 0);
            ::close(p[0]);  // no reader at all
            // The signal setting is made in the child, between fork and exec, because exec keeps
            // an ignored signal ignored and a default one at default. The test process keeps its
            // own setting.
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
                ::dup2(p[1], 1);
                // Hides the child's error message. Only the way it ends is checked here.
                const int err = ::open("/dev/null", O_WRONLY);
                ::dup2(err, 2);
                ::execl(MERVA_BINARY, MERVA_BINARY, opt, static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(p[1]);
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            // When ignored, the failed write is reported as an error and the program exits with
            // the output code; otherwise the signal kills it before it can. If exec failed, the
            // exit status 127 would satisfy neither check.
            if (ignored) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kOutputIo) << st;
            } else {
                EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << st;
            }
        }
    }
}

// Three names are refused before any file is opened: nothing is sorted over the second one.
TEST(CommandLineProgram, AThirdFileNameChangesNoFile) {
    TempDir dir;
    WriteFile(dir / "a.txt", "b\r\na\r\n");
    WriteFile(dir / "b.txt", "keep b\r\n");
    WriteFile(dir / "c.txt", "keep c\r\n");
    // "-" as the third name is refused like any other, though it names a stream and not a file.
    for (const char* third : {"c.txt", "-"}) {
        // The files are written once, before the loop: neither run may change them, so the second
        // starts from the same contents.
        std::vector<std::string> args{"a.txt", "b.txt", third, "-c"};
        auto r = RunMervapm(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(test::Headline(r.err), "mervapm: Bad Argument: " + std::string(third) + "\n");
        // The second name would be the output, so this is the file that a late refusal would have
        // overwritten.
        EXPECT_EQ(test::ReadFile(dir / "b.txt"), "keep b\r\n");
        EXPECT_EQ(test::ReadFile(dir / "c.txt"), "keep c\r\n");
        auto names = dir.List();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    }
}

}  // namespace
}  // namespace merva
