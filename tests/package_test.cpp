// The Debian source package: built from the tracked files alone, as a fresh clone has them, by
// scripts/package (dpkg-buildpackage -b, the source package, lintian --pedantic), into packages
// a distribution would take: the program without Qt, the dialog, debug symbols for both, the
// documents every package carries, hardening from dpkg-buildflags, dependencies on every
// library, and the C++ runtime shared.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

std::string SourceDir() { return MERVA_SOURCE_DIR; }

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
    for (const auto& l : SplitLines(info.out)) {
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
    for (const auto& l : SplitLines(list.out)) {
        auto dot = l.find(" ./");
        if (dot != std::string::npos) d.entries[l.substr(dot + 3)] = l.substr(0, 10);
    }
    return d;
}

// Every library that a shipped ELF file needs directly must come from the package itself, from
// `also` (shipped beside it), or from a package it depends on, or apt-get would install a
// broken program.
// fortified: the files call string or memory functions that the checked variants replace.
void ExpectDependsOnEveryLibrary(const Deb& deb, const std::set<std::string>& also, bool fortified) {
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
        for (const auto& soname : SplitLines(needed.out)) {
            if (shipped.count(soname)) continue;
            std::string path;
            for (const auto& l : SplitLines(ldd.out)) {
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
        // The hardening dpkg-buildflags gives: position-independent, relocations read-only and
        // bound at start-up, stack protection, checked string and memory calls.
        auto elf = Shell("readelf -hldW " + Quote(file));
        ASSERT_EQ(elf.status, 0) << Describe(elf);
        EXPECT_NE(elf.out.find("Type:                              DYN"), std::string::npos);
        EXPECT_NE(elf.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_NE(elf.out.find("BIND_NOW"), std::string::npos);
        auto syms = Shell("nm -D " + Quote(file));
        EXPECT_NE(syms.out.find("__stack_chk_fail"), std::string::npos);
        if (fortified) {
            EXPECT_NE(syms.out.find("_chk@"), std::string::npos) << "no checked call";
        }
    }
    EXPECT_TRUE(anyElf);
}

// The build ID a file carries, empty when none.
std::string BuildId(const std::string& file) {
    auto r = Shell("readelf -n " + Quote(file) + " | awk '/Build ID:/ { print $3 }'");
    return Trim(r.out.substr(0, r.out.find('\n')));
}

TEST(DebianPackage, BuildsFromAFreshTreeIntoPackagesADistributionWouldTake) {
    for (const char* tool : {"dpkg-buildpackage", "dh", "dpkg-deb", "objdump", "readelf", "git", "lintian"})
        if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (packages dpkg-dev, debhelper, binutils, git, lintian)";
    if (Shell("git -C " + Quote(SourceDir()) + " rev-parse --is-inside-work-tree").status != 0)
        GTEST_SKIP() << "the source is not a git work tree";
    TempDir out;
    auto pk = Shell("MERVA_PACKAGE_DIR=" + Quote(out.path()) + " DEB_BUILD_OPTIONS='nocheck parallel=4' " +
                    Quote(SourceDir() + "/scripts/package"));
    ASSERT_EQ(pk.status, 0) << Describe(pk);
    for (const auto& line : SplitLines(pk.err))
        EXPECT_FALSE(line.size() > 2 && line[1] == ':' && std::string("EWIP").find(line[0]) != std::string::npos)
            << "lintian: " << line;

    std::map<std::string, std::string> debs;  // package name -> file
    std::set<std::string> names;
    for (const auto& n : out.List()) {
        names.insert(n);
        if (n.size() > 4 && n.substr(n.size() - 4) == ".deb") debs[n.substr(0, n.find('_'))] = n;
    }
    const std::string v = MERVA_VERSION;
    EXPECT_TRUE(names.count("mervapm_" + v + ".dsc")) << "no source package";
    EXPECT_TRUE(names.count("mervapm_" + v + ".tar.xz")) << "no source package";
    for (const char* p : {"mervapm", "mervapm-gui", "mervapm-dbgsym", "mervapm-gui-dbgsym"})
        ASSERT_TRUE(debs.count(p)) << p << " missing; " << pk.out;
    // mervapm-mpi is built only from a tree that has its sources.
    EXPECT_EQ(debs.count("mervapm-mpi") == 1, fs::exists(SourceDir() + "/mpi/CMakeLists.txt"));

    const std::string suffix = "_" + v + "_";
    const Deb cli = ReadDeb(out / debs["mervapm"]);
    const Deb gui = ReadDeb(out / debs["mervapm-gui"]);
    for (const Deb* d : {&cli, &gui}) {
        SCOPED_TRACE(d->path);
        const std::string name = d->field.at("Package");
        EXPECT_NE(d->path.find(name + suffix), std::string::npos);
        EXPECT_EQ(d->field.at("Version"), v);
        EXPECT_EQ(d->field.at("Section"), "utils");
        EXPECT_EQ(d->field.at("Maintainer"), "mervapm developers <mervapm@users.noreply.invalid>");
        EXPECT_FALSE(d->field.at("Description").empty());
        // The C++ runtime comes from the system, so its fixes reach both.
        EXPECT_TRUE(d->depends.count("libc6")) << d->field.at("Depends");
        EXPECT_TRUE(d->depends.count("libstdc++6")) << d->field.at("Depends");
        const std::string doc = "usr/share/doc/" + name + "/";
        EXPECT_TRUE(d->entries.count(doc + "copyright")) << name;
        EXPECT_TRUE(d->entries.count(doc + "changelog.gz")) << name;
        EXPECT_EQ(d->scripts.find("ldconfig"), std::string::npos) << d->scripts;
        EXPECT_EQ(d->scripts.find("postinst"), std::string::npos) << d->scripts;
        for (const auto& [path, mode] : d->entries)
            EXPECT_TRUE(path.empty() || path.rfind("usr/", 0) == 0) << path << " lies outside /usr";
    }
    auto copyright = Shell("dpkg-deb --fsys-tarfile " + Quote(cli.path) +
                           " | tar -xOf - ./usr/share/doc/mervapm/copyright");
    EXPECT_EQ(copyright.out.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", 0), 0u);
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
    EXPECT_NE(gui.field.at("Depends").find("mervapm (= " + v + ")"), std::string::npos);
    bool library = false;
    for (const auto& [path, mode] : gui.entries)
        library = library || (path.rfind("usr/lib/", 0) == 0 &&
                              path.size() > 25 && path.substr(path.size() - 25) == "/mervapm/libmervapm-qt.so");
    EXPECT_TRUE(library);
    EXPECT_TRUE(gui.entries.count("usr/share/applications/mervapm.desktop"));
    EXPECT_TRUE(gui.entries.count("usr/share/icons/hicolor/48x48/apps/mervapm.png"));
    EXPECT_TRUE(gui.entries.count("usr/share/icons/hicolor/scalable/apps/mervapm.svg"));
    EXPECT_TRUE(gui.entries.count("usr/share/metainfo/invalid.mervapm.merva.metainfo.xml"));

    ExpectDependsOnEveryLibrary(cli, {}, true);
    ExpectDependsOnEveryLibrary(gui, {}, false);

    // Each debug symbols package holds the symbols of the file its package ships, by build ID.
    const struct {
        const Deb* deb;
        const char* dbgsym;
    } pairs[] = {{&cli, "mervapm-dbgsym"}, {&gui, "mervapm-gui-dbgsym"}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.dbgsym);
        TempDir root;
        ASSERT_EQ(Shell("dpkg-deb -x " + Quote(p.deb->path) + " " + Quote(root.path())).status, 0);
        std::string id;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (e.is_regular_file() && ReadFile(e.path().string()).compare(0, 4, "\x7f" "ELF") == 0)
                id = BuildId(e.path().string());
        ASSERT_GT(id.size(), 2u) << "no build ID";
        const Deb dbg = ReadDeb(out / debs[p.dbgsym]);
        const std::string want = "usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
        EXPECT_TRUE(dbg.entries.count(want)) << want;
    }
}

}  // namespace
}  // namespace merva
