// Inputs and arguments nobody should give, and the program must survive anyway: binary data,
// lines without end or beyond the record length, extreme record lengths and key columns, and
// file names at the length limit or full of awkward characters. Each gets the sorted result
// (checked against the reference model) or a clear error with its code; never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Headline;
using test::Key;
using test::KeyArg;

using test::Exists;
using test::ReadFile;
using test::RunMervapm;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

std::string Expected(int code) {
    std::string m = std::string("mervapm: ") + ErrMsg(code);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m + "\n";
}

bool NoLitter(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("MERVA___.") != std::string::npos) return false;
    return true;
}

std::string RandomBytes(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Every byte value in every position of a short line, and lines of random bytes.
std::string AllByteValues() {
    std::string s;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 17) {
            s += static_cast<char>(a);
            s += static_cast<char>(b);
            s += static_cast<char>(255 - a);
            s += '\n';
        }
    }
    return s + RandomBytes(200000, 1);
}

struct SortCase {
    const char* name;
    std::string input;
    std::vector<KEYENTRY> keys;
    std::vector<std::string> args;  // besides the keys
};

// Inputs that sort: every one through the one-pass path and through the work file.
TEST(BadInput, BinaryAndEndlessLinesSortLikeTheReference) {
    const std::string binary = AllByteValues();
    std::vector<SortCase> cases = {
        {"all_byte_values", binary, {}, {"-r70000"}},
        {"all_byte_values_every_key_type", binary,
         {Key(2, 6, "i"), Key(1, 9, "n"), Key(3, 12, "fd"), Key(1, 40, "d")}, {"-r70000"}},
        {"no_line_end_at_all", RandomBytes(3000000, 2), {}, {}},
        {"one_long_line_then_short_ones", std::string(2000000, 'x') + "\nb\na\n", {}, {}},
        {"short_lines_then_a_long_last_one", "b\na\n" + std::string(2000000, 'z'), {},
         {"-r2000001"}},
        {"nul_cr_and_ctrl_z_everywhere", std::string("\0\r\n\x1a\r\r\n\0\0\n\x1a\x1a\n\r", 14),
         {}, {"-r5"}},
        {"keys_beyond_every_record", "ab\nb\n\na\n", {Key(3, 5), Key(1, 1, "d")}, {"-r9"}},
    };
    // Remove line ends from the endless line so it really has none.
    for (auto& c : cases[2].input)
        if (c == '\n') c = 'n';
    for (const auto& c : cases) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mem);
            TempDir dir;
            WriteFile(dir / "in", c.input);
            std::vector<std::string> args{dir / "in", dir / "out", "-c", "-t" + dir.path()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            for (const auto& k : c.keys) args.push_back(KeyArg(k));
            if (*mem) args.push_back(mem);
            RunResult r = RunMervapm(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "out") == ref::SortFile(c.input, c.keys));
            EXPECT_TRUE(ReadFile(dir / "in") == c.input);
            EXPECT_TRUE(NoLitter(dir.path()));
        }
    }
}

struct FailCase {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    int code;
    std::string err;  // empty: the code's message
};

// Inputs and arguments that are refused, each with its code; a file under the output name is left
// exactly as it was (a bad argument after the output's name included).
TEST(BadInput, RefusedWithTheirCode) {
    std::vector<FailCase> cases = {
        {"long_first_line", "abcdefgh\nab\n", {"-r5"}, kRecordTooLong, ""},
        {"long_last_line", "ab\ncd\n" + std::string(100, 'x'), {"-r10"}, kRecordTooLong, ""},
        {"last_line_of_exactly_reclen_without_end", "ab\nabcde", {"-r5"}, kRecordTooLong, ""},
        {"long_line_deep_in_the_file", std::string(3000, '\n') + "abcdef\n" +
                                              std::string(3000, '\n'),
         {"-r5"}, kRecordTooLong, ""},
        {"r1_with_a_character", "\n\na\n", {"-r1"}, kRecordTooLong, ""},
        {"key_start_beyond_reclen", "b\na\n", {"-r10", "-k11:1"}, kBadArgument,
         "mervapm: Bad Argument: -k11:1\n"},
        {"key_length_beyond_reclen", "b\na\n", {"-k1:4"}, kBadArgument,
         "mervapm: Bad Argument: -k1:4\n"},
        {"key_at_the_32_bit_limit", "b\na\n", {"-k4294967295:1"}, kBadArgument,
         "mervapm: Bad Argument: -k4294967295:1\n"},
        {"key_past_32_bits", "b\na\n", {"-k4294967296:1"}, kBadArgument,
         "mervapm: Bad Argument: -k4294967296:1\n"},
        {"key_length_past_32_bits", "b\na\n", {"-k2:4294967295"}, kBadArgument,
         "mervapm: Bad Argument: -k2:4294967295\n"},
        {"key_typo", "b\na\n", {"-kx"}, kBadArgument, "mervapm: Bad Argument: -kx\n"},
    };
    for (const auto& c : cases) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mem);
            TempDir dir;
            WriteFile(dir / "in", c.input);
            WriteFile(dir / "out", "previous result\n");
            const test::FileSnapshot before = test::Snapshot(dir / "out");
            std::vector<std::string> args{dir / "in", dir / "out", "-c", "-t" + dir.path()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (*mem) args.push_back(mem);
            RunResult r = RunMervapm(args);
            EXPECT_EQ(r.status, c.code) << r.err;
            EXPECT_EQ(Headline(r.err), c.err.empty() ? Expected(c.code) : c.err);
            EXPECT_EQ(test::Snapshot(dir / "out"), before) << "the previous output is kept";
            EXPECT_TRUE(ReadFile(dir / "in") == c.input);
            EXPECT_TRUE(NoLitter(dir.path()));
        }
    }
}

TEST(BadInput, ExtremeRecordLengths) {
    TempDir dir;
    struct Row {
        std::string input;
        std::string r;
        int status;
        std::string output;
    } rows[] = {
        {"\n\n\n", "-r1", 0, "\r\n\r\n\r\n"},  // only empty lines fit a length of 1
        {"", "-r1", 0, ""},
        {"b\na", "-r2", 0, "a\r\nb\r\n"},
        {"b\na\n", "-r2147483647", 0, "a\r\nb\r\n"},  // the field's limit
        {"b\na\n", "-r2147483648", 1, ""},            // beyond it: the usage text
        {"b\na\n", "-r4294967296", 1, ""},            // 2^32, which a 32-bit parse would wrap to 0
        {"b\na\n", "-r18446744073709551617", 1, ""},
    };
    for (const auto& row : rows) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(row.r + " " + mem);
            WriteFile(dir / "in", row.input);
            ::unlink((dir / "out").c_str());
            std::vector<std::string> args{dir / "in", dir / "out", "-c", row.r};
            if (*mem) args.push_back(mem);
            RunResult r = RunMervapm(args);
            ASSERT_EQ(r.status, row.status) << r.err;
            if (row.status == 0) {
                EXPECT_EQ(ReadFile(dir / "out"), row.output);
            } else {
                EXPECT_EQ(r.err.rfind("\nUSAGE: merva ", 0), 0u) << r.err;
                EXPECT_FALSE(Exists(dir / "out"));
            }
        }
    }
    // Keys as far as the largest record length reaches.
    WriteFile(dir / "in", "b2\na1\n");
    for (const char* k : {"-k1:2147483647", "-k2147483647:1", "-k2:2147483646:n"}) {
        RunResult r = RunMervapm({dir / "in", dir / "out", "-c", "-r2147483647", k, "-m1"});
        ASSERT_EQ(r.status, 0) << k << ": " << r.err;
        KEYENTRY key;
        const std::string a = k;
        key.Begin = static_cast<uint32_t>(std::stoul(a.substr(2, a.find(':') - 2)) - 1);
        key.Len = static_cast<uint32_t>(std::stoul(a.substr(a.find(':') + 1)));
        if (a.back() == 'n') key.Num = 'l';
        // The model builds slots as long as the key: compare a short key with the same effect.
        key.Len = std::min<uint32_t>(key.Len, 8);
        if (key.Begin > 8) key.Begin = 8;
        EXPECT_EQ(ReadFile(dir / "out"), ref::SortFile("b2\na1\n", {key})) << k;
    }
}

// A directory chain under `root` whose absolute path is exactly `length` bytes.
std::string DeepDir(const std::string& root, std::size_t length) {
    std::string path = root;
    while (path.size() + 1 < length) {
        const std::size_t room = length - path.size() - 1;
        // Components of 200 bytes; the last one takes what is left (at most 202).
        const std::size_t part = room > 202 ? 200 : room;
        path.push_back('/');
        path.append(part, 'd');
        ::mkdir(path.c_str(), 0755);
    }
    return path;
}

TEST(BadInput, PathNamesAtTheLimit) {
    TempDir dir;
    const std::string data = "b\r\nc\r\na\r\n";
    const std::string sorted = "a\r\nb\r\nc\r\n";
    // A file whose absolute name is exactly 4095 bytes, in a directory of about 3900.
    const std::string deep = DeepDir(dir.path(), 3900);
    auto named = [&](std::size_t total) {
        std::string p = deep;
        p.push_back('/');
        p.append(total - deep.size() - 1, 'f');
        return p;
    };
    const std::string in4095 = named(4095);
    ASSERT_EQ(in4095.size(), 4095u);
    WriteFile(in4095, data);

    // The longest name there is, as input and as output (its temporary name is longer still).
    RunResult r = RunMervapm({in4095, dir / "out", "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out"), sorted);
    const std::string out4095 = named(4094) + "o";
    ASSERT_EQ(out4095.size(), 4095u);
    r = RunMervapm({dir / "out", out4095, "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(out4095), sorted);
    EXPECT_TRUE(NoLitter(deep));

    // One byte more is a bad argument, its text cut at 99 characters; so is a derived output
    // name (the input's plus .SRT) that does not fit, and a relative name that becomes too long.
    const std::string in4096 = named(4096);
    const std::string cut = ("Bad Argument: " + in4096).substr(0, 99);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string cwd;
        std::string err;
    } rows[] = {
        {"input_4096", {in4096, dir / "out2", "-c"}, "", "mervapm: " + cut + "\n"},
        {"output_4096", {in4095, in4096, "-c"}, "", "mervapm: " + cut + "\n"},
        {"derived_output_too_long", {in4095, "-c"}, "",
         "mervapm: " + ("Bad Argument: " + in4095).substr(0, 99) + "\n"},
        {"relative_name_made_too_long",
         {std::string(4096 - deep.size() - 1, 'f'), dir / "out2", "-c"}, deep,
         "mervapm: Bad Argument: " + std::string(85, 'f') + "\n"},
        {"work_directory_4096", {in4095, dir / "out2", "-c", "-t" + in4096}, "",
         "mervapm: " + ("Bad Argument: -t" + in4096).substr(0, 99) + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        r = RunMervapm(row.args, row.cwd);
        EXPECT_EQ(r.status, kBadArgument) << r.err;
        EXPECT_EQ(Headline(r.err), row.err);
        EXPECT_FALSE(Exists(dir / "out2"));
    }
    // A work directory whose work file's full name would pass the limit still holds one: the
    // file is made and removed relative to the directory, never by its full name.
    r = RunMervapm({in4095, dir / "out2", "-c", "-m1", "-t" + deep + "/" + std::string(4080 - deep.size() - 1, 'w')});
    EXPECT_EQ(r.status, kBadArgument) << "the directory does not exist yet: " << r.err;
    const std::string work = deep + "/" + std::string(4085 - deep.size() - 1, 'w');
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    r = RunMervapm({in4095, dir / "out2", "-c", "-m1", "-t" + work});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out2"), sorted);
    EXPECT_TRUE(NoLitter(work));
    EXPECT_EQ(ReadFile(in4095), data);
}

TEST(BadInput, AwkwardFileNames) {
    TempDir dir;
    const std::string data = "b\nc\na\n";
    const std::string sorted = "a\r\nb\r\nc\r\n";
    const std::string names[] = {
        "with space.txt",
        "  leading and trailing spaces  ",
        "it's \"quoted\".txt",
        "-dash.txt",           // given as ./-dash.txt, since a leading - starts an option
        "-k1:2",               // looks like a key
        "star*and?mark[1].txt",
        "back\\slash.txt",
        "tab\there.txt",
        "new\nline.txt",
        "\xff\xfe not utf-8 \xc3\x28.txt",
        "\xe2\x82\xac uses utf-8.txt",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string rel = "./" + name;
        WriteFile(dir / name, data);
        // Named output, then the derived one (the same name with .SRT in place of its extension).
        RunResult r = RunMervapm({rel, "./" + name + ".out", "-c"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / (name + ".out")), sorted);
        r = RunMervapm({rel, "-c"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto dot = name.rfind('.');
        const std::string derived =
            (dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name) + ".SRT";
        EXPECT_EQ(ReadFile(dir / derived), sorted) << derived;
        // The same names as absolute paths, through the work file.
        r = RunMervapm({dir / name, dir / (name + ".abs"), "-c", "-m1", "-t" + dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / (name + ".abs")), sorted);
        EXPECT_EQ(ReadFile(dir / name), data);
    }
    EXPECT_TRUE(NoLitter(dir.path()));
    // Without ./ a leading - is an option, so the file is not taken as the input.
    RunResult r = RunMervapm({"-dash.txt", "-c"}, dir.path());
    EXPECT_EQ(r.status, kBadArgument);
    EXPECT_EQ(Headline(r.err), "mervapm: Bad Argument: -dash.txt\n");
}

}  // namespace
}  // namespace merva
