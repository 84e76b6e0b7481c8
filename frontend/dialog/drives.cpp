/*
 * Turns the kernel's mount table into the list of directories a work file can go to. GetDrivesList
 * reads the table and hands it to ParseMountTable, which splits each line into fields, drops
 * mounts that are read-only or unsuited, and keeps the remaining mount points in table order. The
 * home directory is added last, without these tests, so the list still offers it when the table
 * could not be read.
 */
#include "frontend/dialog/drives.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace merva {

namespace {

// The table writes space, tab, newline and backslash in names as three octal digits.
std::string Unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto isOct = [&](std::size_t j) { return j < field.size() && field[j] >= '0' && field[j] <= '7'; };
        // A backslash without three octal digits after it is kept as it stands. For \040 the sum
        // is 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && isOct(i + 1) && isOct(i + 2) && isOct(i + 3)) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Compares whole items between commas, so "ro" is not found in "rw,errors=remount-ro".
bool HasOption(std::string_view options, std::string_view opt) {
    while (!options.empty()) {
        auto comma = options.find(',');
        if (options.substr(0, comma) == opt) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Kernel and container plumbing that may sit on a block device or tmpfs but is no place for a
// user's work file.
bool IsSystemTree(std::string_view mountPoint) {
    // The added slash keeps a directory such as /process from counting as part of /proc.
    for (std::string_view tree : {"/proc", "/sys"})
        if (mountPoint == tree || StartsWith(mountPoint, std::string(tree) + "/")) return true;
    return false;
}

bool Holds(std::string_view fsType, std::string_view source) {
    // Has to come first: a tmpfs names no device under /dev/, so the next test would drop it.
    if (fsType == "tmpfs") return true;
    // Pseudo file systems name no device; overlay and squash layers are not ours to write to.
    if (!StartsWith(source, "/dev/")) return false;
    for (std::string_view no : {"overlay", "squashfs", "iso9660", "devtmpfs", "devpts", "proc",
                                "sysfs", "autofs"})
        if (fsType == no) return false;
    return true;
}

std::string TrimSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string Home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

std::vector<std::string> ParseMountTable(std::string_view table, const std::string& home) {
    std::vector<std::string> list;
    std::istringstream in{std::string(table)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, mountPoint, fsType, options;
        // The line is split while its names are still escaped; unescaped first, a space in a name
        // would shift the later fields.
        if (!(fields >> source >> mountPoint >> fsType >> options)) continue;
        mountPoint = Unescape(mountPoint);
        if (HasOption(options, "ro") || !Holds(fsType, Unescape(source)) || IsSystemTree(mountPoint))
            continue;
        if (std::find(list.begin(), list.end(), mountPoint) == list.end())
            list.push_back(mountPoint);
    }
    std::string h = TrimSlash(home);
    // Only an equal path counts as listed, so a home inside a listed mount is still added.
    if (!h.empty() && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
    return list;
}

int GetDrivesList(ProgramState& S) {
    S.DrList.clear();
    std::ifstream f("/proc/self/mounts");
    // Read through to the end, because files under /proc report a size of 0.
    std::string table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    S.DrList = ParseMountTable(table, Home());
    return static_cast<int>(S.DrList.size());
}

}  // namespace merva
