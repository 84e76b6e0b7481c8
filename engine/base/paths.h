// Names as the sort takes them, and the one way they are taken apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace merva {

// Longest path we accept, counted after a name is made absolute (PATH_MAX - 1).
inline constexpr std::size_t kMaxPath = 4095;
// "-" as a file name: standard input as the input, standard output as the output.
inline constexpr const char* kStdName = "-";

// Where a path's last component begins: just after its last '/', 0 when it has none.
inline std::size_t BaseNameAt(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// A path's last component ("" when the path ends in '/').
inline std::string BaseName(std::string_view path) { return std::string(path.substr(BaseNameAt(path))); }

// The directory a path names its last component in: what comes before its last '/' ("/" when
// that is the first byte), or `none` for a path without a '/'.
inline std::string DirName(std::string_view path, std::string_view none) {
    const std::size_t at = BaseNameAt(path);
    if (at == 0) return std::string(none);
    return at == 1 ? "/" : std::string(path.substr(0, at - 1));
}

// The components of a path, first one first; the empty ones between repeated '/'s left out.
inline std::vector<std::string> PathComponents(std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

}  // namespace merva
