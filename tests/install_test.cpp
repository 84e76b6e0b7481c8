// The installed tree and the manual page, checked with the tools a user runs on them; the
// program's C++ runtime, one for the program and its dialog.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "tests/test_util.h"

namespace merva {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::Describe;
using test::Have;
using test::Quote;
using test::Shell;
using test::SplitLines;
using test::Trim;
using test::TempDir;

// Each size n must be installed as share/icons/hicolor/NxN/apps/mervapm.png, and the PNG's own
// header must give n as both width and height.
const int kIconSizes[] = {16, 32, 48, 64, 128, 256};

// The directory that holds the tested binary. The tests use it as the tree for cmake --install, as
// cpack's working directory and as a PATH entry, so the binary has to sit at the top of the build
// tree.
std::string BuildDir() { return fs::path(MERVA_BINARY).parent_path().string(); }
std::string SourceDir() { return MERVA_SOURCE_DIR; }

// The lines of one section of rendered manual text (from its heading to the next heading).
std::vector<std::string> Section(const std::string& text, const std::string& heading) {
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : SplitLines(text)) {
        bool isHeading = !l.empty() && l[0] != ' ';
        if (isHeading) in = l == heading;
        else if (in) out.push_back(l);
    }
    return out;
}

// The manual page as plain text, one paragraph per line, so texts can be found whole.
std::string RenderedManual() {
    // The 4000-character line length keeps paragraphs from wrapping. The options after -P go to
    // the terminal driver and turn off colour, overstriking and underlining, which would otherwise
    // put control characters between the letters being searched for.
    auto r = Shell("groff -man -Tascii -rLL=4000n -P-cbou " + Quote(SourceDir() + "/doc/mervapm.1"));
    // EXPECT, because ASSERT macros return without a value and so do not compile in a function
    // that returns a string.
    EXPECT_EQ(r.status, 0) << Describe(r);
    return r.out;
}

// The numbers mean something only when ok is true; otherwise they keep their zeros.
struct PngHeader {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
};

PngHeader ReadPngHeader(const std::string& bytes) {
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    // The 33 bytes required below are the signature (8), the chunk's length and type (4 + 4), its
    // data (13) and its checksum (4), so every fixed offset read later lies inside the string. The
    // lengths given to the string constructors matter: the IHDR prefix starts with zero bytes,
    // where a plain C string would end.
    PngHeader h;
    // The first chunk must be IHDR, 13 bytes long.
    if (bytes.size() < 33 || bytes.compare(0, 8, kSignature) != 0 ||
        bytes.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0)
        return h;
    // PNG stores integers with the high byte first: 00 00 01 00 gives 256. The cast to unsigned
    // char keeps bytes from 0x80 up from being sign-extended and overwriting the higher bits.
    auto be32 = [&](std::size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    h.ok = true;
    // IHDR data starts at offset 16: width at 16, height at 20, then one byte each for bit depth
    // at 24 and colour type at 25.
    h.width = be32(16);
    h.height = be32(20);
    h.bitDepth = static_cast<unsigned char>(bytes[24]);
    h.colorType = static_cast<unsigned char>(bytes[25]);
    return h;
}

TEST(InstalledTree, HoldsARunnableProgramItsManualDesktopEntryAndIcons) {
    TempDir prefix;
    auto inst = Shell("cmake --install " + Quote(BuildDir()) + " --prefix " + Quote(prefix.path()));
    ASSERT_EQ(inst.status, 0) << Describe(inst);

    {
        SCOPED_TRACE("program");
        std::string bin = prefix / "bin/mervapm";
        struct stat st {};
        ASSERT_EQ(::stat(bin.c_str(), &st), 0) << bin;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << std::oct << st.st_mode;
        // Run from the installed place without a display: the usage text shows it is the real
        // program and that it starts without anything from the build tree.
        auto r = test::Run({bin, "-h"}, prefix.path(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find("USAGE: merva [input file] [output file]"), std::string::npos) << r.err;
        // The installed program has no fault seam: the test build's variables do nothing to it,
        // and only the program is installed, not the test build.
        test::WriteFile(prefix / "in.txt", "b\na\n");
        r = test::Run({bin, prefix / "in.txt", prefix / "out.txt", "-c"}, prefix.path(),
                      {"MERVA_FAIL_READ_AT=0", "MERVA_FAIL_ALLOC=all", "MERVA_FAIL_THREAD=all"});
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(test::ReadFile(prefix / "out.txt"), "a\r\nb\r\n");
        EXPECT_FALSE(test::Exists(prefix / "bin/mervapm-test"));
    }
    {
        SCOPED_TRACE("manual page");
        std::string gz = prefix / "share/man/man1/mervapm.1.gz";
        std::string plain = prefix / "share/man/man1/mervapm.1";
        std::string page;
        if (test::Exists(gz)) {
            auto r = Shell("gzip -dc " + Quote(gz));
            ASSERT_EQ(r.status, 0) << Describe(r);
            page = r.out;
        } else {
            ASSERT_TRUE(test::Exists(plain)) << "no manual page under share/man/man1";
            page = ReadFile(plain);
        }
        EXPECT_EQ(page, ReadFile(SourceDir() + "/doc/mervapm.1")) << "installed page is stale";
        if (Have("man")) {
            auto r = test::Run({"/bin/sh", "-c", "man --warnings -l " + Quote(test::Exists(gz) ? gz : plain)},
                         "", {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
            EXPECT_EQ(r.status, 0) << Describe(r);
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
        }
    }
    {
        SCOPED_TRACE("desktop entry");
        std::string desktop = prefix / "share/applications/mervapm.desktop";
        ASSERT_TRUE(test::Exists(desktop));
        std::string text = ReadFile(desktop);
        // The entry must start the installed program and name the installed icon.
        std::set<std::string> lines;
        for (const auto& l : SplitLines(text)) lines.insert(l);
        EXPECT_TRUE(lines.count("[Desktop Entry]"));
        EXPECT_TRUE(lines.count("Type=Application"));
        EXPECT_TRUE(lines.count("Icon=mervapm"));
        EXPECT_TRUE(lines.count("Terminal=false"));
        EXPECT_TRUE(lines.count("MimeType=text/plain;"));
        auto exec = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("Exec=", 0) == 0; });
        ASSERT_NE(exec, lines.end());
        std::string program = exec->substr(5, exec->find(' ') - 5);
        EXPECT_TRUE(test::Exists(prefix / ("bin/" + program))) << *exec;
        if (Have("desktop-file-validate")) {
            auto r = Shell("desktop-file-validate " + Quote(desktop));
            EXPECT_EQ(r.status, 0) << Describe(r);
            EXPECT_EQ(r.out + r.err, "");
        } else {
            ADD_FAILURE() << "desktop-file-validate is missing (package desktop-file-utils)";
        }
    }
    {
        SCOPED_TRACE("icons");
        for (int n : kIconSizes) {
            std::string dim = std::to_string(n);
            std::string png = prefix / ("share/icons/hicolor/" + dim + "x" + dim + "/apps/mervapm.png");
            ASSERT_TRUE(test::Exists(png)) << png;
            auto h = ReadPngHeader(ReadFile(png));
            ASSERT_TRUE(h.ok) << png << " is not a PNG";
            EXPECT_EQ(h.width, static_cast<uint32_t>(n)) << png;
            EXPECT_EQ(h.height, static_cast<uint32_t>(n)) << png;
            // Rounded corners need an alpha channel.
            EXPECT_EQ(h.colorType, 6) << png << ": not RGBA";
            EXPECT_EQ(h.bitDepth, 8) << png;
        }
        std::string svg = ReadFile(prefix / "share/icons/hicolor/scalable/apps/mervapm.svg");
        EXPECT_NE(svg.find("<svg"), std::string::npos);
        EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
        EXPECT_NE(svg.find("viewBox="), std::string::npos);
    }
}

TEST(ManualPage, RendersWithoutWarnings) {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
    std::string page = SourceDir() + "/doc/mervapm.1";
    // With -ww groff reports every warning and with -z it prints no page, so anything on stderr is
    // a complaint about the source.
    auto g = Shell("groff -man -ww -z " + Quote(page));
    EXPECT_EQ(g.status, 0) << Describe(g);
    EXPECT_EQ(g.err, "");
    if (!Have("man")) GTEST_SKIP() << "man is not installed (package man-db); groff passed";
    // The rendered page is thrown away; only the exit status and the warnings on stderr count.
    auto m = test::Run({"/bin/sh", "-c", "man --warnings -l " + Quote(page) + " >/dev/null"}, "",
                 {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
    EXPECT_EQ(m.status, 0) << Describe(m);
    EXPECT_EQ(m.err, "");
}

// Exit codes are checked in both directions: each listed code must exist in ErrMsg with the same
// text, and each code ErrMsg knows must be listed. Options are checked one way only, so an extra
// option on the page goes unnoticed.
TEST(ManualPage, ListsEveryOptionAndEveryExitCodeWithItsExactMessage) {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
    std::string text = RenderedManual();

    // Only lines with exactly seven blanks before a dash count, which leaves out more deeply
    // indented text. The tag ends at the first blank, so "       -rn  text" gives "-rn"; a tag
    // alone on its line is taken whole.
    std::set<std::string> tags;
    for (const auto& l : Section(text, "OPTIONS")) {
        // A tag sits at the section's indent; its text follows after blanks or on the next line.
        if (l.rfind("       ", 0) == 0 && l.size() > 7 && l[7] == '-')
            tags.insert(Trim(l).substr(0, Trim(l).find(' ')));
    }
    for (const char* opt : {"-c", "-kkey", "-rn", "-h", "-tdirectory", "-msize", "--longest", "--lf",
                            "--quiet", "--help", "--version", "--"})
        EXPECT_TRUE(tags.count(opt)) << "option " << opt << " is not described";

    // Every code the program can exit with, paired with its message as the program shows it.
    std::vector<std::string> status = Section(text, "EXIT STATUS");
    std::set<int> documented;
    for (const auto& l : status) {
        // An entry starts with a digit in column 7 exactly; wrapped or deeper text that happens to
        // begin with a number is passed over.
        std::string t = Trim(l);
        if (l.rfind("       ", 0) == 0 && !t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) &&
            l.find_first_not_of(' ') == 7) {
            // stoi stops at the first character that is not a digit, so the message after the code
            // does no harm.
            int code = std::stoi(t);
            documented.insert(code);
            // Success is recorded as documented but has no message to compare.
            if (code == 0) continue;
            const char* msg = ErrMsg(code);
            if (!msg) {
                ADD_FAILURE() << "the manual lists code " << code << ", which the program does not have";
                continue;
            }
            std::string m = msg;
            // The manual shows messages without their line end, so one trailing newline is dropped
            // before comparing.
            if (!m.empty() && m.back() == '\n') m.pop_back();
            std::string expected = std::to_string(code);
            // Rebuilds the entry as rendered: the code padded to seven columns, then the message
            // in quotes. Code 12 gets five blanks. Only this prefix is compared, so the page may
            // add an explanation after the closing quote.
            expected += std::string(7 - expected.size(), ' ') + "\"" + m + "\"";
            EXPECT_EQ(t.substr(0, expected.size()), expected) << "code " << code;
        }
    }
    EXPECT_TRUE(documented.count(0));
    // An exit status holds eight bits, so 255 is the last code worth asking for.
    for (int code = 1; code < 256; ++code) {
        if (!ErrMsg(code)) continue;
        EXPECT_TRUE(documented.count(code)) << "code " << code << " is missing";
    }
}

// The page promises that its example pair of commands gives the same bytes; run them as printed.
TEST(ManualPage, SortComparisonExampleHolds) {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
    std::vector<std::string> lines = SplitLines(RenderedManual());
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("give the same bytes:") != std::string::npos;
    });
    ASSERT_NE(at, lines.end());
    std::vector<std::string> block;
    for (++at; at != lines.end() && Trim(*at).empty(); ++at) {
    }
    for (; at != lines.end() && !Trim(*at).empty(); ++at) block.push_back(Trim(*at));
    ASSERT_GE(block.size(), 2u);
    ASSERT_EQ(block[0].rfind("mervapm ", 0), 0u) << block[0];
    std::string sortCmd;
    for (std::size_t i = 1; i < block.size(); ++i) sortCmd += block[i] + "\n";

    // Fixed-layout records: an id, then two key fields from small alphabets so that many
    // records tie on both keys and the order of ties shows.
    std::mt19937 rng(20261221);
    const std::string alpha = "aB9_z";
    std::string in;
    for (int i = 0; i < 600; ++i) {
        char id[20];
        std::snprintf(id, sizeof id, "R%05d", i);
        std::string line = id + std::string(13, '.');  // columns 1-19
        for (int c = 20; c <= 38; ++c) line += c < 22 ? alpha[rng() % alpha.size()] : '-';
        line += '|';  // column 39
        for (int c = 40; c <= 59; ++c) line += c < 42 ? alpha[rng() % alpha.size()] : '=';
        line += "#end";  // columns 60-63
        in += line + "\n";
    }
    TempDir dir;
    test::WriteFile(dir / "in.txt", in);

    auto m = Shell("cd " + Quote(dir.path()) + " && PATH=" + Quote(BuildDir()) + ":\"$PATH\" " + block[0]);
    ASSERT_EQ(m.status, 0) << block[0] << "\n" << Describe(m);
    ASSERT_TRUE(test::Exists(dir / "out.txt")) << block[0] << "\n" << Describe(m);
    fs::rename(dir / "out.txt", dir / "mervapm.out");
    auto s = Shell("cd " + Quote(dir.path()) + " && " + sortCmd);
    ASSERT_EQ(s.status, 0) << sortCmd << Describe(s);
    std::string ours = ReadFile(dir / "mervapm.out");
    EXPECT_EQ(ours.size(), in.size() + 600);  // every line end became CR LF
    EXPECT_TRUE(ours == ReadFile(dir / "out.txt")) << "mervapm and sort disagree";
}

// The C++ runtime is the system's shared one: the program needs libstdc++.so.6 and carries none
// of its code, and with the dialog loaded the process maps that one library once, the same
// the program resolves. A copy linked in would hold a second runtime beside the dialog's.
TEST(CppRuntime, OneSharedRuntimeInTheProgramAndItsDialog) {
    for (const char* tool : {"nm", "objdump", "ldd"})
        if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (packages binutils, libc-bin)";
    const std::string bin = MERVA_BINARY;
    auto needed = Shell("objdump -p " + Quote(bin) + " | awk '$1 == \"NEEDED\" { print $2 }'");
    const auto libs = SplitLines(needed.out);
    EXPECT_NE(std::find(libs.begin(), libs.end(), "libstdc++.so.6"), libs.end()) << needed.out;
    EXPECT_NE(std::find(libs.begin(), libs.end(), "libgcc_s.so.1"), libs.end()) << needed.out;

    auto ldd = Shell("ldd " + Quote(bin) + " | awk '$1 == \"libstdc++.so.6\" { print $3 }'");
    const std::string runtime = Trim(ldd.out.substr(0, ldd.out.find('\n')));
    ASSERT_FALSE(runtime.empty()) << ldd.out;
    // Strong definitions of the runtime's own functions in the program would be a static copy.
    auto ours = Shell("nm --defined-only " + Quote(bin) + " | awk '$2 == \"T\" { print $3 }' | sort -u");
    auto theirs = Shell("nm -D --defined-only " + Quote(runtime) + " | awk '$2 == \"T\" { print $3 }' | sort -u");
    std::set<std::string> exported;
    for (const auto& l : SplitLines(theirs.out)) exported.insert(l.substr(0, l.find('@')));
    ASSERT_GT(exported.size(), 1000u) << theirs.out.substr(0, 500);
    int copied = 0;
    for (const auto& sym : SplitLines(ours.out)) copied += exported.count(sym) ? 1 : 0;
    EXPECT_EQ(copied, 0) << "functions of " << runtime << " linked into the program";

    if (!MERVA_WITH_DIALOG) GTEST_SKIP() << "this build has no dialog (MERVA_BUILD_QT=OFF)";
    TempDir home;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    std::set<std::string> runtimes;
    bool dialog = false;
    for (int i = 0; i < 200 && !dialog; ++i) {  // up to 20 s for the dialog to load
        ::usleep(100000);
        runtimes.clear();
        for (const auto& l : SplitLines(ReadFile(maps))) {
            const auto slash = l.find('/');
            if (slash == std::string::npos) continue;
            const std::string file = l.substr(slash);
            if (file.find("libmervapm-qt.so") != std::string::npos) dialog = true;
            if (file.find("/libstdc++.so") != std::string::npos) runtimes.insert(file);
        }
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(dialog) << "the dialog's library was never mapped";
    ASSERT_EQ(runtimes.size(), 1u);
    EXPECT_EQ(fs::canonical(*runtimes.begin()), fs::canonical(runtime));
}

}  // namespace
}  // namespace merva
