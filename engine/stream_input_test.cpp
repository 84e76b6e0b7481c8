#include "engine/stream_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/records.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The line meter sees a stream in pieces of any size and must agree with the reader of a whole
// file about the first line, also where a CR LF or the final Ctrl-Z straddles two pieces.
TEST(LineMeter, AgreesWithTheFileReaderWhateverThePieces) {
    const struct {
        const char* name;
        std::string bytes;
        uint64_t longest;
    } cases[] = {
        {"empty", "", 0},
        {"only the end-of-file mark", "\x1a", 0},
        {"one line without a line end", "abc", 3},
        {"CR LF", "abc\r\n", 3},
        {"a later line is longer", "ab\r\ncdefg\nhij\n", 5},
        {"an empty first line", "\r\nabcd\n", 4},
        {"a lone CR is data", "a\rb\nc\n", 3},
        {"a CR at the very end is data", "ab\nxyz\r", 4},
        {"two CRs before the line end", "a\r\r\nb\n", 2},
        {"the mark after a last line without a line end", "ab\ncdef\x1a", 4},
        {"the mark after the last line end", "abcdef\n\x1a", 6},
        {"a mark inside a line is data", "a\x1a" "b\n", 3},
        {"empty lines only", "\n\n\n", 0},
        {"the longest line is the last, unended", "a\nbb\nccccccc", 7},
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "in.txt", c.bytes);
        const uint32_t fileRecLen = GetRecLen(dir / "in.txt");
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            for (bool every : {false, true}) {
                LineMeter m(every);
                for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                    m.Feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
                m.End();
                EXPECT_EQ(StreamRecLen(m, false), fileRecLen);
                if (every) {
                    EXPECT_EQ(StreamRecLen(m, true), c.longest + 2);
                }
            }
        }
    }
}

// While a stream is read, the meter knows how much of a line is still open, so that a line that
// can no longer fit is found before the rest of the stream is read.
TEST(LineMeter, CountsTheLineStillOpen) {
    LineMeter m(false);
    m.Feed("first\nsecond li", 15);
    EXPECT_EQ(m.First(), 5u);
    EXPECT_EQ(m.Open(), 9u);
    m.Feed("ne goes on", 10);
    EXPECT_EQ(m.Open(), 19u);
    m.Feed("\nx", 2);
    EXPECT_EQ(m.Open(), 1u);
}

TEST(IsStreamInput, WhatHasNoSizeToTrust) {
    TempDir dir;
    WriteFile(dir / "text", "b\na\n");
    WriteFile(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string sysFile;
    for (const char* p : {"/sys/kernel/address_bits", "/sys/kernel/uevent_seqnum", "/sys/power/state"})
        if (test::Exists(p)) sysFile = p;
    const struct {
        std::string name;  // as the user names it
        std::string path;  // what is opened
        bool stream;
    } cases[] = {
        {dir / "text", dir / "text", false},
        {dir / "empty", dir / "empty", true},
        {dir / "fifo", dir / "fifo", true},
        {"/dev/null", "/dev/null", true},
        {"/proc/meminfo", "/proc/meminfo", true},
        {sysFile, sysFile, true},
        {"-", dir / "text", true},  // standard input, even when it is a plain file
    };
    for (const auto& c : cases) {
        if (c.path.empty()) continue;  // no sysfs file here
        SCOPED_TRACE(c.name);
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(IsStreamInput(c.name, fd, st), c.stream);
        ::close(fd);
    }
}

// "-" is standard input and a generated file may read differently next time: neither is read to
// find a record length before the sort reads it.
TEST(GetRecLen, NeverReadsStandardInputOrAGeneratedFile) {
    TempDir dir;
    WriteFile(dir / "-", "a file that happens to be called -\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(GetRecLen("-"), 0u);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(GetRecLen("/proc/meminfo"), 0u);
    EXPECT_EQ(GetRecLen(dir / "-"), 36u);  // the same file by its path
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// A pipe fed by a thread of its own; the sort's state reads its other end.
class StreamRead : public ::testing::Test {
protected:
    void Feed(std::string data, bool close = true) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        S.fin = std::make_unique<TextReader>(fds[0], true);
        writeEnd = fds[1];
        writer = std::thread([this, data = std::move(data), close] {
            for (std::size_t at = 0; at < data.size();) {
                const ssize_t n = ::write(writeEnd, data.data() + at, data.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            if (close) CloseWriter();
        });
    }
    void CloseWriter() {
        if (writeEnd >= 0) ::close(writeEnd);
        writeEnd = -1;
    }
    void TearDown() override {
        S.ReleaseSort();  // unblocks a writer still writing
        if (writer.joinable()) writer.join();
        CloseWriter();
    }
    // What the sort now reads as its input.
    std::string Input() {
        std::string got(S.EndAdr, '\0');
        EXPECT_EQ(::pread(S.fin->fd(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
        return got;
    }
    ProgramState S;
    TempDir dir;
    int writeEnd = -1;
    std::thread writer;
};

std::string Numbered(int lines) {
    std::string s;
    for (int i = lines; i > 0; --i) s += "line " + std::to_string(i) + "\r\n";
    return s;
}

TEST_F(StreamRead, HeldInMemoryUpToTheLimitThenSpooled) {
    const std::string data = Numbered(20000);  // first line "line 20000", others no longer
    for (const auto& [limit, spooled] : {std::pair<uint64_t, bool>{data.size(), false},
                                         {data.size() - 1, true},
                                         {0, true}}) {
        SCOPED_TRACE(limit);
        S.RecLen = 0;
        Feed(data);
        ReadStreamInput(S, limit, dir.path());
        writer.join();
        EXPECT_EQ(S.EndAdr, data.size());
        EXPECT_EQ(Input(), data);
        EXPECT_EQ(S.RecLen, 12u);  // the first line's 10 characters + 2
        EXPECT_EQ(S.stream->InMemory(), !spooled);
        const auto names = Entries(dir.path());
        if (spooled) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].rfind("MERVA___.", 0), 0u);
            EXPECT_EQ(names[0].size(), 15u);
            EXPECT_EQ(ReadFile(dir / names[0]), data);
            struct stat st {};
            ASSERT_EQ(::stat((dir / names[0]).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_TRUE(names.empty());
        }
        S.ReleaseSort();
        EXPECT_TRUE(Entries(dir.path()).empty()) << "the spool file goes with the sort";
    }
}

TEST_F(StreamRead, RecordLengthOfTheLongestLineWhenAsked) {
    S.Longest = true;
    Feed("ab\nabcdefgh\r\nabc\n");
    ReadStreamInput(S, 1 << 20, dir.path());
    EXPECT_EQ(S.RecLen, 10u);
}

TEST_F(StreamRead, AKnownRecordLengthIsKept) {
    S.RecLen = 40;
    Feed("ab\nabcdefgh\n");
    ReadStreamInput(S, 1 << 20, dir.path());
    EXPECT_EQ(S.RecLen, 40u);
}

// What one batch cannot hold goes to disk before the sort starts, so that memory holds no more
// than the budget allows.
TEST_F(StreamRead, MovedToDiskWhenItTakesMoreThanOneBatch) {
    const std::string data = Numbered(5000);
    // The bytes and an entry for every line (and one for a last line without a line end).
    const uint64_t batch = data.size() + (5000 + 1) * kEntryBytes;
    for (const auto& [area, spooled] :
         {std::pair<uint64_t, bool>{batch, false}, {batch - 1, true}, {data.size(), true}}) {
        SCOPED_TRACE(area);
        Feed(data);
        ReadStreamInput(S, 1 << 30, dir.path());
        writer.join();
        FitStreamInput(S, area, dir.path());
        EXPECT_EQ(S.stream->InMemory(), !spooled);
        EXPECT_EQ(Entries(dir.path()).size(), spooled ? 1u : 0u);
        EXPECT_EQ(Input(), data);
        S.ReleaseSort();
    }
}

int Code(const std::function<void()>& f) {
    try {
        f();
    } catch (const SortFailure& e) {
        return e.code;
    }
    return 0;
}

TEST_F(StreamRead, FailuresLeaveNoSpoolBehind) {
    // An endless line is too long for the record length as soon as it passes it.
    S.RecLen = 10;
    S.fin = TextReader::Open("/dev/zero");
    ASSERT_TRUE(S.fin);
    EXPECT_EQ(Code([&] { ReadStreamInput(S, 0, dir.path()); }), kRecordTooLong);
    S.ReleaseSort();
    EXPECT_TRUE(Entries(dir.path()).empty());
    // A spool file that cannot be created.
    Feed(Numbered(100));
    EXPECT_EQ(Code([&] { ReadStreamInput(S, 0, dir / "missing"); }), kCreateWork);
}

// A stream that sends nothing and never ends still gives way to a stop request.
TEST_F(StreamRead, AStopWhileTheStreamIsSilent) {
    std::stop_source stop;
    S.stop = stop.get_token();
    Feed(std::string(100000, 'x'), false);  // more than the limit: spooled, then silence
    std::thread asker([&] {
        while (Entries(dir.path()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    EXPECT_THROW(ReadStreamInput(S, 1000, dir.path()), SortCancelled);
    asker.join();
    S.ReleaseSort();
    EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace merva
