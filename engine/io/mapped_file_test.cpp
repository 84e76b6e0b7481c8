#include "engine/io/mapped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

#include "engine/io/direct_output.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Letters;
using test::TempDir;
using test::WriteFile;

// Every way of showing a window gives the file's bytes: mapped, read through the page cache, and
// read around it in whole blocks from before the window's start to past its end (the window then
// begins inside its memory's first block).
TEST(MappedWindow, EveryWayShowsTheFilesBytes) {
    TempDir dir;
    const std::string data = Letters((3u << 20) + 123, 7);
    WriteFile(dir / "in", data);
    const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto direct = DirectFile::Open(fd, O_RDONLY);
    if (!direct) std::cerr << "no direct reads here: mapped and page cache only\n";
    struct Window {
        uint64_t offset, length;
    } windows[] = {
        {0, data.size()},        {1, 4095},       {4095, 2},
        {3 * 4096 + 7, 1u << 20}, {4096, 8192},   {data.size() - 10, 10},
    };
    MappedWindow w;
    for (const Window& win : windows) {
        const std::string_view want(data.data() + win.offset, win.length);
        for (int how = 0; how < 3; ++how) {
            SCOPED_TRACE(std::to_string(win.offset) + "+" + std::to_string(win.length) + " way " +
                         std::to_string(how));
            if (how == 2 && !direct) continue;
            w.Show(fd, win.offset, win.length, how > 0, nullptr, how == 2 ? direct.get() : nullptr);
            ASSERT_EQ(w.size(), win.length);
            EXPECT_TRUE(std::string_view(w.data(), w.size()) == want);
        }
    }
    ::close(fd);
}

}  // namespace
}  // namespace merva
