/*
 * Exercises the reader and the writer of text streams against real files, pipes and devices. The
 * reader's results are gathered as a list of lines, each with the position after it, and compared
 * with a table or with a reference conversion; seeking to one of those positions must then give
 * the rest of the same list. Blocks of 16 to 64 bytes make lines straddle buffer fills, which the
 * 4 MiB default would hide for short inputs. The writer is checked through the bytes that reach
 * the file, the error numbers it throws, and a pipe that fills up while a stop is requested.
 */
#include "engine/io/text_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <random>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "engine/base/errors.h"
#include "engine/runtime/stop_channel.h"
#include "tests/record_cases.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using namespace std::string_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using namespace test;

// The reader owns the descriptor, so dropping the pointer closes it; tests that open thousands of
// files rely on that.
std::unique_ptr<TextReader> OpenReader(const std::string& path, std::size_t block) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return std::make_unique<TextReader>(fd, true, block);
}

// Reads up to End; a reader that never gets there fails instead of hanging.
std::vector<Got> ReadAll(TextReader& r, uint64_t maxContent) {
    std::vector<Got> out;
    for (int guard = 0; guard < 100000; ++guard) {
        std::string_view c;
        auto line = r.ReadLine(c, maxContent);
        if (line == TextReader::Line::End) return out;
        // The view dies at the next ReadLine, so its bytes are copied here. A line past the limit
        // is recorded with empty text, but its position still counts, because reading has to
        // resume after it.
        out.push_back({line == TextReader::Line::TooLong, line == TextReader::Line::Ok ? std::string(c) : "", r.Tell()});
    }
    ADD_FAILURE() << "the reader never reached the end";
    return out;
}

// The expected rest after a seek. A `from` equal to the size gives an empty list; a larger one is
// out of range.
std::vector<Got> Tail(const std::vector<Got>& v, std::size_t from) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

// The parameter is the block size given to the reader.
class ReaderTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReaderTable, ReadsEveryCaseAndResumesAtEveryPosition) {
    const std::size_t block = GetParam();
    TempDir dir;
    for (const auto& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "in.txt";
        WriteFile(path, c.bytes);
        auto r = OpenReader(path, block);
        EXPECT_EQ(ReadAll(*r, c.maxContent), c.want);
        const uint64_t end = c.want.empty() ? 0 : c.want.back().tell;
        EXPECT_EQ(r->Tell(), end);
        std::string_view v;
        // ReadLine after the end must neither invent an empty line nor move the position.
        EXPECT_EQ(r->ReadLine(v, c.maxContent), TextReader::Line::End);  // End stays End
        EXPECT_EQ(r->Tell(), end);
        // Seeking back to 0 or to the position after any line (after the end was seen, and from
        // wherever the last fill left the buffer) resumes exactly there.
        for (std::size_t i = 0; i <= c.want.size(); ++i) {
            // With three expected lines this makes four seeks: to 0, then to the position after
            // each line. The last one lands at the end, where the expected tail is empty.
            const uint64_t at = i == 0 ? 0 : c.want[i - 1].tell;
            SCOPED_TRACE("seek to " + std::to_string(at));
            // Seek has to clear the end-of-file flag as well as the buffer; otherwise Fill would
            // return false at once and the second pass would see no lines.
            r->Seek(at);
            EXPECT_EQ(r->Tell(), at);
            EXPECT_EQ(ReadAll(*r, c.maxContent), Tail(c.want, i));
        }
    }
}

// 16 is the smallest block the reader accepts, since its constructor raises lesser values. 17 and
// 31 shift where the fills fall within the same bytes.
INSTANTIATE_TEST_SUITE_P(Blocks, ReaderTable, ::testing::Values(16, 17, 31, kBlockSize),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores; these
                             // come out as b16, b17, b31 and b4194304.
                             std::string name = "b";
                             return name += std::to_string(info.param);
                         });

TEST(TextReader, AgreesWithThePlainConversionsOnRandomFiles) {
    // The seed is fixed, so a failing iteration comes up again with the same bytes, block and
    // limit.
    std::mt19937 rng(20261221);
    TempDir dir;
    for (int iter = 0; iter < 3000; ++iter) {
        // A new file each time: rewriting one in place makes some file systems flush on close.
        const std::string path = dir / ("in" + std::to_string(iter));
        const std::size_t n = rng() % 8 == 0 ? rng() % 2000 : rng() % 120;
        const std::string bytes = RandomBytes(rng, n);
        // Usually 16 to 64 bytes, so that a file of up to 119 bytes often needs several fills; one
        // time in ten the whole file fits in a single block.
        const std::size_t block = rng() % 10 == 0 ? kBlockSize : 16 + rng() % 49;
        const uint64_t maxContent = rng() % 2 ? kNoLimit : rng() % 30;
        SCOPED_TRACE("iter " + std::to_string(iter) + " block " + std::to_string(block) + " max " +
                     std::to_string(maxContent) + " bytes \"" + Escape(bytes) + "\"");
        WriteFile(path, bytes);
        const auto want = Reference(bytes, maxContent);
        auto r = OpenReader(path, block);
        ASSERT_EQ(ReadAll(*r, maxContent), want);
        if (!want.empty()) {
            std::size_t i = rng() % want.size();
            // The position after line i, so the lines still to come start at i + 1.
            r->Seek(want[i].tell);
            ASSERT_EQ(ReadAll(*r, maxContent), Tail(want, i + 1));
        }
    }
}

// Runs f and returns the error number of the IoError it throws, 0 if it throws none.
int IoErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IoError& e) {
        return e.err;
    }
    return 0;
}

TEST(TextReader, FailingReadsRaiseIoErrorAfterTheLinesBeforeThem) {
    TempDir dir;
    const std::string path = dir / "in.txt";
    std::string bytes;
    for (int i = 0; i < 10; ++i) bytes += "line " + std::to_string(i) + "\r\n";  // 8 bytes each
    WriteFile(path, bytes);
    const auto want = Reference(bytes, kNoLimit);
    for (std::size_t block : {std::size_t{16}, std::size_t{17}, std::size_t{31}, kBlockSize}) {
        // 0 fails the very first read, 8 is a line boundary, 37 lies inside the fifth line (bytes
        // 32 to 39), and 80 is the file's size: there the read that would have found the end fails
        // instead.
        for (uint64_t failFrom : {0u, 8u, 37u, 80u}) {
            SCOPED_TRACE("block " + std::to_string(block) + " fail from " +
                         std::to_string(failFrom));
            auto r = OpenReader(path, block);
            r->FailReadsFrom(failFrom);
            std::vector<Got> got;
            int err = IoErrorOf([&] {
                for (;;) {
                    std::string_view c;
                    if (r->ReadLine(c) == TextReader::Line::End) return;
                    got.push_back(Ok(std::string(c), r->Tell()));
                }
            });
            // Reaching End would leave the error at 0 and fail here.
            EXPECT_EQ(err, EIO);
            // What came before the error is right, and holds every line that ends before it.
            ASSERT_LE(got.size(), want.size());
            // More lines than those before failFrom may arrive, because only a read that starts at
            // or past it fails. With block 16 and 37, the reads at 0, 16 and 32 succeed and the
            // one at 48 fails, so six lines are delivered.
            EXPECT_EQ(got, std::vector<Got>(want.begin(), want.begin() + got.size()));
            for (const auto& w : want) {
                if (w.tell <= failFrom) {
                    EXPECT_GE(r->Tell(), w.tell);
                }
            }
            // Tell still names the line after the last one delivered.
            const uint64_t at = r->Tell();
            r->FailReadsFrom(kNoLimit);
            // Seek drops what the failed call left buffered, a partial line included, and reads
            // again from the last delivered line's end.
            r->Seek(at);
            EXPECT_EQ(ReadAll(*r, kNoLimit), Tail(want, got.size()));
        }
    }
}

TEST(TextReader, ADirectoryFailsToRead) {
    TempDir dir;
    // Opening a directory read-only succeeds; the error comes only with the first read.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TextReader r(fd, true);
    EXPECT_EQ(IoErrorOf([&] {
                  std::string_view c;
                  r.ReadLine(c);
              }),
              EISDIR);
}

// A writer step: a line through WriteLine, or raw bytes through Write.
struct WriteOp {
    bool line;
    std::string bytes;
};

TEST(TextWriter, WritesLinesWithCrLfAndRawBytesAsTheyAre) {
    // The sizes steer WriteLine between its fast path and WriteLong. With block 16 the six-byte
    // line holding a NUL fills the buffer to its last byte, and its CR LF starts the next block.
    // The s suffix keeps the bytes after that NUL.
    const std::vector<WriteOp> ops = {
        {true, "abc"},
        {true, ""},
        {false, "raw\nbytes\r"},
        {true, "a\rb\0c\x1a"s},
        {false, ""},
        {true, std::string(14, 'e')},  // with its CR LF exactly one 16-byte block
        {true, std::string(15, 'f')},
        {true, std::string(29, 'g')},  // exactly 31 bytes with CR LF
        {true, std::string(100, 'h')},
        {false, std::string(50, 'w')},
        {false, std::string(7, 'v')},
        {true, std::string(40, 'i')},
        {true, "end"},
    };
    TempDir dir;
    for (std::size_t block : {std::size_t{16}, std::size_t{17}, std::size_t{31}, kBlockSize}) {
        SCOPED_TRACE("block " + std::to_string(block));
        const std::string path = dir / "out.txt";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        TextWriter w(fd, true, block);
        std::string want;
        for (const auto& op : ops) {
            if (op.line) {
                w.WriteLine(op.bytes);
                want += op.bytes + "\r\n";
            } else {
                w.Write(op.bytes.data(), op.bytes.size());
                want += op.bytes;
            }
            // Tell adds the buffered bytes to the written ones, so it is exact without a flush.
            EXPECT_EQ(w.Tell(), want.size());
        }
        // Unlike the empty string in the table, a default view has a null data pointer.
        w.WriteLine(std::string_view{});
        want += "\r\n";
        // The destructor does not flush, so the file is complete only after Close.
        w.Close();
        EXPECT_EQ(ReadFile(path), want);
    }
}

TEST(TextWriter, LinesReadBackAsWritten) {
    std::mt19937 rng(77);
    TempDir dir;
    const std::string path = dir / "round.txt";
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<std::string> lines(rng() % 20);
        for (auto& l : lines) {
            l = RandomBytes(rng, rng() % 8 == 0 ? rng() % 200 : rng() % 20);
            // A '\n' left inside would read back as two lines. A CR or Ctrl-Z may stay, even at
            // the end of a line: the CR LF written after it keeps it data.
            std::erase(l, '\n');  // a line's content holds no line end
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        TextWriter w(fd, true, 16 + rng() % 49);
        for (const auto& l : lines) w.WriteLine(l);
        w.Close();
        auto r = OpenReader(path, 16 + rng() % 49);
        std::vector<std::string> back;
        std::string_view c;
        while (r->ReadLine(c) == TextReader::Line::Ok) back.emplace_back(c);
        ASSERT_EQ(back, lines) << "iter " << iter;
        // The position counts physical bytes, the CRs that the content leaves out included.
        EXPECT_EQ(r->Tell(), GetFileSize(path));
    }
}

TEST(TextWriter, FullFileSystemRaisesIoError) {
    auto full = [] {
        // Writes to this device fail with ENOSPC, which stands in for a full disk.
        int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open /dev/full");
        return std::make_unique<TextWriter>(fd, true, 16);
    };
    {
        auto w = full();
        EXPECT_EQ(IoErrorOf([&] { w->WriteLine("abc"); }), 0);  // still in the buffer
        EXPECT_EQ(IoErrorOf([&] { w->Flush(); }), ENOSPC);
    }
    {
        auto w = full();
        // A line longer than the block bypasses the buffer.
        EXPECT_EQ(IoErrorOf([&] { w->WriteLine(std::string(40, 'x')); }), ENOSPC);
    }
    {
        auto w = full();
        w->WriteLine("abc");
        EXPECT_EQ(IoErrorOf([&] { w->Sync(); }), ENOSPC);
    }
    {
        auto w = full();
        w->Write("abc", 3);
        // Close flushes first, so the error surfaces before the descriptor is given up; the
        // destructor then closes it.
        EXPECT_EQ(IoErrorOf([&] { w->Close(); }), ENOSPC);
    }
}

TEST(TextWriter, SyncPutsTheBytesInTheFile) {
    TempDir dir;
    const std::string path = dir / "out.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    TextWriter w(fd, true);
    w.WriteLine("one");
    EXPECT_EQ(ReadFile(path), "");  // buffered until flushed
    w.Sync();
    EXPECT_EQ(ReadFile(path), "one\r\n");
    w.WriteLine("two");
    w.Close();
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
}

// An output that may block is written non-blocking: a slow reader gets every byte in order, and
// a reader that stops reading cannot keep a write from seeing a stop request.
TEST(TextWriter, AWriteWaitingForRoomInAPipeSeesAStopRequest) {
    auto pipeFds = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        // Read end first. Only the write end is non-blocking, so the reading thread can simply
        // block until data or the end comes.
        return std::pair{fds[0], fds[1]};
    };
    std::string bytes;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 40000; ++i) bytes += std::to_string(rng()) + "\r\n";  // 800 KB
    {
        auto [in, out] = pipeFds();
        std::stop_source stop;
        StopChannel channel(stop.get_token());
        std::string got;
        // `in` is copied into the closure by an init-capture; `got` is shared by reference and
        // must not be looked at before the join.
        std::thread reader([&, in = in] {
            char buf[997];  // odd pieces, slowly
            for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            ::close(in);
        });
        TextWriter w(out, true, 64 << 10);
        w.StopWith(channel.fd());
        // Larger than the block, so it skips the buffer and goes to WriteAll in one call, which
        // has to wait for room many times.
        w.Write(bytes.data(), bytes.size());
        // Closing the write end is what ends the thread's read loop; joining before it would hang.
        w.Close();
        reader.join();
        // Compared as a bool so that a mismatch prints two sizes, not two strings of 800 KB.
        EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
    }
    {
        auto [in, out] = pipeFds();  // the reader end stays open and is never read
        std::stop_source stop;
        StopChannel channel(stop.get_token());
        TextWriter w(out, true, 64 << 10);
        w.StopWith(channel.fd());
        std::atomic<bool> cancelled{false};
        std::thread writer([&] {
            try {
                // The wait happens inside this call; on a stop, WriteAll's ECANCELED becomes
                // SortCancelled.
                w.Write(bytes.data(), bytes.size());  // more than the pipe holds
                w.Flush();
            } catch (const SortCancelled&) {
                cancelled = true;
            }
        });
        // Wait until the pipe is full, so the writer is waiting.
        int queued = 0;
        const int room = ::fcntl(in, F_GETPIPE_SZ);
        while (::ioctl(in, FIONREAD, &queued) == 0 && queued < room) std::this_thread::yield();
        stop.request_stop();
        // The join comes before the read end is closed: with no reader left, the write would fail
        // as a broken pipe and not as a cancellation.
        writer.join();
        EXPECT_TRUE(cancelled);
        ::close(in);
    }
}

}  // namespace
}  // namespace merva
