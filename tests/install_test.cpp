// The installed tree, the manual page and the Debian package, checked with the tools a user
// and the package system run on them.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
using test::Shell;
using test::TempDir;

const int kIconSizes[] = {16, 32, 48, 64, 128, 256};

std::string BuildDir() { return fs::path(MERVA_BINARY).parent_path().string(); }
std::string SourceDir() { return MERVA_SOURCE_DIR; }

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Have(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null").status == 0; }

std::string Describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + ", stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The lines of one section of rendered manual text (from its heading to the next heading).
std::vector<std::string> Section(const std::string& text, const std::string& heading) {
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : Lines(text)) {
        bool isHeading = !l.empty() && l[0] != ' ';
        if (isHeading) in = l == heading;
        else if (in) out.push_back(l);
    }
    return out;
}

// The manual page as plain text, one paragraph per line, so texts can be found whole.
std::string RenderedManual() {
    auto r = Shell("groff -man -Tascii -rLL=4000n -P-cbou " + Quote(SourceDir() + "/doc/mervapm.1"));
    EXPECT_EQ(r.status, 0) << Describe(r);
    return r.out;
}

struct PngHeader {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
};

PngHeader ReadPngHeader(const std::string& bytes) {
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    PngHeader h;
    // The first chunk must be IHDR, 13 bytes long.
    if (bytes.size() < 33 || bytes.compare(0, 8, kSignature) != 0 ||
        bytes.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0)
        return h;
    auto be32 = [&](std::size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    h.ok = true;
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
        for (const auto& l : Lines(text)) lines.insert(l);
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
    auto g = Shell("groff -man -ww -z " + Quote(page));
    EXPECT_EQ(g.status, 0) << Describe(g);
    EXPECT_EQ(g.err, "");
    if (!Have("man")) GTEST_SKIP() << "man is not installed (package man-db); groff passed";
    auto m = test::Run({"/bin/sh", "-c", "man --warnings -l " + Quote(page) + " >/dev/null"}, "",
                 {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
    EXPECT_EQ(m.status, 0) << Describe(m);
    EXPECT_EQ(m.err, "");
}

TEST(ManualPage, ListsEveryOptionAndEveryExitCodeWithItsExactMessage) {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
    std::string text = RenderedManual();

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
        std::string t = Trim(l);
        if (l.rfind("       ", 0) == 0 && !t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) &&
            l.find_first_not_of(' ') == 7) {
            int code = std::stoi(t);
            documented.insert(code);
            if (code == 0) continue;
            const char* msg = ErrMsg(code);
            if (!msg) {
                ADD_FAILURE() << "the manual lists code " << code << ", which the program does not have";
                continue;
            }
            std::string m = msg;
            if (!m.empty() && m.back() == '\n') m.pop_back();
            std::string expected = std::to_string(code);
            expected += std::string(7 - expected.size(), ' ') + "\"" + m + "\"";
            EXPECT_EQ(t.substr(0, expected.size()), expected) << "code " << code;
        }
    }
    EXPECT_TRUE(documented.count(0));
    for (int code = 1; code < 256; ++code) {
        if (!ErrMsg(code)) continue;
        EXPECT_TRUE(documented.count(code)) << "code " << code << " is missing";
    }
}

// The page promises that its example pair of commands gives the same bytes; run them as printed.
TEST(ManualPage, SortComparisonExampleHolds) {
    if (!Have("groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
    std::vector<std::string> lines = Lines(RenderedManual());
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

// One built .deb as apt sees it: its control fields and its files.
struct Deb {
    std::string path;
    std::map<std::string, std::string> field;
    std::set<std::string> depends;       // package names, versions and alternatives dropped
    std::map<std::string, std::string> entries;  // path -> mode
    std::string scripts;                 // the control archive's member list
};

Deb ReadDeb(const std::string& path) {
    Deb d;
    d.path = path;
    auto info = Shell("dpkg-deb -I " + Quote(path));
    EXPECT_EQ(info.status, 0) << Describe(info);
    d.scripts = info.out;
    for (const auto& l : Lines(info.out)) {
        std::string t = Trim(l);
        auto colon = t.find(": ");
        if (l.rfind(" ", 0) == 0 && l.rfind("  ", 0) != 0 && colon != std::string::npos)
            d.field[t.substr(0, colon)] = t.substr(colon + 2);
    }
    const std::string deps = d.field["Depends"];
    for (std::size_t pos = 0; pos <= deps.size();) {
        auto end = deps.find_first_of(",|", pos);
        if (end == std::string::npos) end = deps.size();
        std::string name = Trim(deps.substr(pos, end - pos));
        name = name.substr(0, name.find_first_of(" (:"));
        if (!name.empty()) d.depends.insert(name);
        pos = end + 1;
    }
    auto list = Shell("dpkg-deb -c " + Quote(path));
    EXPECT_EQ(list.status, 0) << Describe(list);
    for (const auto& l : Lines(list.out)) {
        auto dot = l.find(" ./");
        if (dot != std::string::npos) d.entries[l.substr(dot + 3)] = l.substr(0, 10);
    }
    return d;
}

// Every library that a shipped ELF file needs directly must come from the package itself, from
// `also` (shipped beside it), or from a package it depends on, or apt-get would install a
// broken program.
void ExpectDependsOnEveryLibrary(const Deb& deb, const std::set<std::string>& also) {
    TempDir root;
    auto x = Shell("dpkg-deb -x " + Quote(deb.path) + " " + Quote(root.path()));
    ASSERT_EQ(x.status, 0) << Describe(x);
    std::set<std::string> shipped = also;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        if (e.is_regular_file()) shipped.insert(e.path().filename().string());
    bool anyElf = false;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        if (!e.is_regular_file() || ReadFile(e.path().string()).compare(0, 4, "\x7f" "ELF") != 0) continue;
        anyElf = true;
        std::string file = e.path().string();
        SCOPED_TRACE(file);
        auto needed = Shell("objdump -p " + Quote(file) + " | awk '$1 == \"NEEDED\" { print $2 }'");
        ASSERT_EQ(needed.status, 0) << Describe(needed);
        auto ldd = Shell("ldd " + Quote(file));
        ASSERT_EQ(ldd.status, 0) << Describe(ldd);
        for (const auto& soname : Lines(needed.out)) {
            if (shipped.count(soname)) continue;
            std::string path;
            for (const auto& l : Lines(ldd.out)) {
                std::string t = Trim(l);
                if (t.rfind(soname + " => ", 0) == 0) path = t.substr(soname.size() + 4, t.find(" (") - soname.size() - 4);
                // The dynamic loader, when needed by name, is listed by its path alone.
                std::string first = t.substr(0, t.find(" ("));
                if (first.size() > soname.size() && first[0] == '/' &&
                    first.compare(first.size() - soname.size() - 1, std::string::npos, "/" + soname) == 0)
                    path = first;
            }
            ASSERT_FALSE(path.empty() || path == "not") << soname << " is not found:\n" << ldd.out;
            // Debian 12 merges /usr, but dpkg knows each file under the one path its package uses.
            std::string other = path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path;
            auto owner = Shell("dpkg -S " + Quote(path) + " 2>/dev/null || dpkg -S " + Quote(other));
            ASSERT_EQ(owner.status, 0) << soname << " (" << path << ") belongs to no package";
            std::string pkg = owner.out.substr(0, owner.out.find_first_of(":,"));
            EXPECT_TRUE(deb.depends.count(pkg)) << soname << " comes from " << pkg
                                                << ", which Depends does not name: " << deb.field.at("Depends");
        }
        // The hardening a distribution asks for: position-independent, relocations read-only
        // and bound at start-up, stack protection (sanitizer builds go without it).
        if (!MERVA_HARDENED) continue;
        auto elf = Shell("readelf -hldW " + Quote(file));
        ASSERT_EQ(elf.status, 0) << Describe(elf);
        EXPECT_NE(elf.out.find("Type:                              DYN"), std::string::npos);
        EXPECT_NE(elf.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_NE(elf.out.find("BIND_NOW"), std::string::npos);
        auto syms = Shell("nm -D " + Quote(file));
        EXPECT_NE(syms.out.find("__stack_chk_fail"), std::string::npos);
    }
    EXPECT_TRUE(anyElf);
}

// The two packages as apt and a distribution see them: names, versions, the split between the
// program (no Qt) and the dialog, the documents every package carries, no ldconfig for the
// private library, dependencies, hardening, metadata that validates, and a lintian report
// without errors or warnings.
TEST(DebianPackage, TwoPackagesThatADistributionWouldTake) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "objdump", "readelf"})
        if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (packages cmake, dpkg-dev, binutils)";
    if (!MERVA_WITH_DIALOG) GTEST_SKIP() << "this build has no dialog (MERVA_BUILD_QT=OFF), so no mervapm-gui";
    TempDir out;
    auto pk = Shell("cd " + Quote(BuildDir()) + " && cpack -G DEB -B " + Quote(out.path()));
    ASSERT_EQ(pk.status, 0) << Describe(pk);
    std::map<std::string, std::string> debs;  // package name -> file
    for (const auto& n : out.List())
        if (n.size() > 4 && n.substr(n.size() - 4) == ".deb") debs[n.substr(0, n.find('_'))] = n;
    ASSERT_TRUE(debs.count("mervapm") && debs.count("mervapm-gui")) << pk.out;
    const std::string suffix = std::string("_") + MERVA_VERSION + "_";
    const Deb cli = ReadDeb(out / debs["mervapm"]);
    const Deb gui = ReadDeb(out / debs["mervapm-gui"]);
    for (const Deb* d : {&cli, &gui}) {
        SCOPED_TRACE(d->path);
        const std::string name = d->field.at("Package");
        EXPECT_NE(d->path.find(name + suffix), std::string::npos);
        EXPECT_EQ(d->field.at("Version"), MERVA_VERSION);
        EXPECT_EQ(d->field.at("Section"), "utils");
        EXPECT_EQ(d->field.at("Maintainer"), "mervapm developers <mervapm@users.noreply.invalid>");
        EXPECT_FALSE(d->field.at("Description").empty());
        EXPECT_TRUE(d->depends.count("libc6")) << d->field.at("Depends");
        EXPECT_TRUE(d->depends.count("libstdc++6") || name == "mervapm") << d->field.at("Depends");
        const std::string doc = "usr/share/doc/" + name + "/";
        EXPECT_TRUE(d->entries.count(doc + "copyright")) << name;
        EXPECT_TRUE(d->entries.count(doc + "changelog.gz")) << name;
        EXPECT_EQ(d->scripts.find("ldconfig"), std::string::npos) << d->scripts;
        EXPECT_EQ(d->scripts.find("postinst"), std::string::npos) << d->scripts;
        for (const auto& [path, mode] : d->entries)
            EXPECT_EQ(path.rfind("usr/", 0), 0u) << path << " lies outside /usr";
    }
    auto copyright = Shell("dpkg-deb --fsys-tarfile " + Quote(cli.path) +
                           " | tar -xOf - ./usr/share/doc/mervapm/copyright");
    EXPECT_NE(copyright.out.find("License: Expat"), std::string::npos) << copyright.out;
    // The same licence as the source tree's LICENSE.
    const std::string grant = "Permission is hereby granted, free of charge, to any person obtaining a copy";
    EXPECT_NE(ReadFile(SourceDir() + "/LICENSE").find(grant), std::string::npos);
    EXPECT_NE(copyright.out.find(" " + grant), std::string::npos);

    // The program's package runs on a server: nothing of Qt.
    EXPECT_EQ(cli.entries.at("usr/bin/mervapm"), "-rwxr-xr-x");
    EXPECT_TRUE(cli.entries.count("usr/share/man/man1/mervapm.1.gz"));
    for (const auto& dep : cli.depends) EXPECT_EQ(dep.find("qt"), std::string::npos) << dep;
    for (const auto& [path, mode] : cli.entries) EXPECT_EQ(path.find("qt"), std::string::npos) << path;

    // The dialog's package: the library where the program looks for it, the desktop entry, the
    // icons, the metadata; it needs the program.
    EXPECT_TRUE(gui.depends.count("mervapm")) << gui.field.at("Depends");
    EXPECT_NE(gui.field.at("Depends").find("mervapm (= " MERVA_VERSION ")"), std::string::npos);
    bool library = false;
    for (const auto& [path, mode] : gui.entries)
        library = library || (path.rfind("usr/lib/", 0) == 0 &&
                              path.size() > 25 && path.substr(path.size() - 25) == "/mervapm/libmervapm-qt.so");
    EXPECT_TRUE(library);
    EXPECT_TRUE(gui.entries.count("usr/share/applications/mervapm.desktop"));
    EXPECT_TRUE(gui.entries.count("usr/share/icons/hicolor/48x48/apps/mervapm.png"));
    EXPECT_TRUE(gui.entries.count("usr/share/icons/hicolor/scalable/apps/mervapm.svg"));
    const std::string metainfo = "usr/share/metainfo/invalid.mervapm.merva.metainfo.xml";
    EXPECT_TRUE(gui.entries.count(metainfo));

    ExpectDependsOnEveryLibrary(cli, {});
    ExpectDependsOnEveryLibrary(gui, {});

    if (Have("appstreamcli")) {
        auto v = Shell("appstreamcli validate --no-net " + Quote(SourceDir() + "/resources/invalid.mervapm.merva.metainfo.xml"));
        EXPECT_EQ(v.status, 0) << Describe(v);
    } else {
        ADD_FAILURE() << "appstreamcli is missing (package appstream)";
    }
    if (Have("lintian")) {
        auto l = Shell("lintian --pedantic " + Quote(cli.path) + " " + Quote(gui.path) + " 2>&1");
        for (const auto& line : Lines(l.out))
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
        EXPECT_EQ(l.status, 0) << Describe(l);
    } else {
        ADD_FAILURE() << "lintian is missing (package lintian)";
    }
}

}  // namespace
}  // namespace merva
