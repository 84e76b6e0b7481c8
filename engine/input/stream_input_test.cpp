#include "engine/input/stream_input.h"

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

#include "engine/base/errors.h"
#include "engine/input/records.h"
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

// A pipe fed by a thread of its own; the stream reader reads its other end.
class StreamRead : public ::testing::Test {
protected:
    void Feed(std::string data, bool close = true) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        fin = Fd(fds[0]);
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
    // Reads fin as the sort does; fin then reads what was read.
    uint32_t Read(uint64_t limit, const std::string& workDir, uint32_t recLen = 0,
                  bool longest = false) {
        StreamReading how;
        how.name = "-";
        how.memLimit = limit;
        how.workDir = workDir;
        how.recLen = recLen;
        how.longest = longest;
        stream = std::make_unique<StreamInput>();
        const uint32_t got = stream->Read(fin.get(), how, ctl);
        fin = stream->Reader();
        return got;
    }
    void Fit(uint64_t window) {
        stream->Fit(window, dir.path());
        fin = stream->Reader();
    }
    void Release() {
        fin.reset();
        stream.reset();
    }
    void TearDown() override {
        Release();  // unblocks a writer still writing
        if (writer.joinable()) writer.join();
        CloseWriter();
    }
    // What the sort now reads as its input.
    std::string Input() {
        std::string got(stream->size(), '\0');
        EXPECT_EQ(::pread(fin.get(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
        return got;
    }
    Fd fin;
    std::unique_ptr<StreamInput> stream;
    SortControl ctl;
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
        Feed(data);
        const uint32_t recLen = Read(limit, dir.path());
        writer.join();
        EXPECT_EQ(stream->size(), data.size());
        EXPECT_EQ(Input(), data);
        EXPECT_EQ(recLen, 12u);  // the first line's 10 characters + 2
        EXPECT_EQ(stream->InMemory(), !spooled);
        // Once the stream has ended the spool is read through its descriptor, without a name
        // that a killed sort would leave; it is a file of the work directory's file system.
        EXPECT_TRUE(Entries(dir.path()).empty());
        struct stat st {}, workDir {};
        ASSERT_EQ(::fstat(fin.get(), &st), 0);
        ASSERT_EQ(::stat(dir.path().c_str(), &workDir), 0);
        if (spooled) {
            EXPECT_EQ(st.st_dev, workDir.st_dev);
            EXPECT_EQ(st.st_nlink, 0u);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_NE(st.st_dev, workDir.st_dev) << "held in memory";
        }
        Release();
        EXPECT_TRUE(Entries(dir.path()).empty()) << "the spool file goes with the sort";
    }
}

TEST_F(StreamRead, RecordLengthOfTheLongestLineWhenAsked) {
    Feed("ab\nabcdefgh\r\nabc\n");
    EXPECT_EQ(Read(1 << 20, dir.path(), 0, true), 10u);
}

TEST_F(StreamRead, AKnownRecordLengthIsKept) {
    Feed("ab\nabcdefgh\n");
    EXPECT_EQ(Read(1 << 20, dir.path(), 40), 40u);
}

// A derived record length is told as soon as the first line shows it, before a later line can
// be found too long (the keys are checked against it then).
TEST_F(StreamRead, ADerivedLengthIsToldAtTheFirstLine) {
    Feed("ab\nabcdefgh\n");
    StreamReading how;
    how.memLimit = 1 << 20;
    how.workDir = dir.path();
    std::vector<uint32_t> told;
    how.lengthKnown = [&](uint32_t len) {
        told.push_back(len);
        Fail(kBadArgument);
    };
    stream = std::make_unique<StreamInput>();
    try {
        stream->Read(fin.get(), how, ctl);
        ADD_FAILURE() << "the length was not told";
    } catch (const SortFailure& f) {
        EXPECT_EQ(f.code, kBadArgument) << "not the later line's code 1";
    }
    EXPECT_EQ(told, std::vector<uint32_t>{4});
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
        Read(1 << 30, dir.path());
        writer.join();
        Fit(area);
        EXPECT_EQ(stream->InMemory(), !spooled);
        EXPECT_TRUE(Entries(dir.path()).empty());
        struct stat st {}, workDir {};
        ASSERT_EQ(::fstat(fin.get(), &st), 0);
        ASSERT_EQ(::stat(dir.path().c_str(), &workDir), 0);
        EXPECT_EQ(st.st_dev == workDir.st_dev, spooled);
        EXPECT_EQ(Input(), data);
        Release();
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
    fin = OpenInput("/dev/zero");
    ASSERT_TRUE(fin);
    EXPECT_EQ(Code([&] { Read(0, dir.path(), 10); }), kRecordTooLong);
    Release();
    EXPECT_TRUE(Entries(dir.path()).empty());
    // A spool file that cannot be created.
    Feed(Numbered(100));
    EXPECT_EQ(Code([&] { Read(0, dir / "missing"); }), kCreateWork);
}

// A stream that sends nothing and never ends still gives way to a stop request.
TEST_F(StreamRead, AStopWhileTheStreamIsSilent) {
    std::stop_source stop;
    ctl.stop = stop.get_token();
    Feed(std::string(100000, 'x'), false);  // more than the limit: spooled, then silence
    std::thread asker([&] {
        while (Entries(dir.path()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    EXPECT_THROW(Read(1000, dir.path()), SortCancelled);
    asker.join();
    Release();
    EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace merva
