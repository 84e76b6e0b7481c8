/*
 * Checks how paths are split: into directory and last component at the last slash, and into the
 * full list of components.
 */
#include "engine/base/paths.h"

#include <gtest/gtest.h>

namespace merva {
namespace {

TEST(Paths, SplitAtTheLastSlash) {
    struct Case {
        const char* path;
        const char* dir;  // with "." for a path without '/'
        const char* base;
    };
    const Case cases[] = {
        {"a.txt", ".", "a.txt"},         {"/a.txt", "/", "a.txt"},
        {"d/a.txt", "d", "a.txt"},       {"/d/e/a.txt", "/d/e", "a.txt"},
        {"d/", "d", ""},                 {"/", "/", ""},
        {"", ".", ""},                   {"d//a", "d/", "a"},
        {"./.hidden", ".", ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DirName(c.path, "."), c.dir);
        EXPECT_EQ(BaseName(c.path), c.base);
        // Cutting at BaseNameAt loses nothing: for d//a the offset is 3, and d// plus a gives the
        // path back.
        EXPECT_EQ(std::string(c.path).substr(0, BaseNameAt(c.path)) + BaseName(c.path), c.path);
    }
    // The fallback is returned as given, even when empty.
    EXPECT_EQ(DirName("a.txt", ""), "");
}

TEST(Paths, ComponentsLeaveOutEmptyOnes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(PathComponents("/a/b/c"), (V{"a", "b", "c"}));
    EXPECT_EQ(PathComponents("a//b/"), (V{"a", "b"}));
    // Dot and dot-dot are kept as ordinary components; nothing is resolved.
    EXPECT_EQ(PathComponents("./x/../y"), (V{".", "x", "..", "y"}));
    EXPECT_EQ(PathComponents("/"), V{});
    EXPECT_EQ(PathComponents(""), V{});
}

}  // namespace
}  // namespace merva
