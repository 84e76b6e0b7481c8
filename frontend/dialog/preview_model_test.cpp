/*
 * Holds the preview model to the code it has to agree with. Head splitting is compared with the
 * records the engine's batch reader returns, row keys with the queue FillQueue builds from the
 * dialog's controls, and the sample order with the output file of a run of the program itself.
 * Where nothing else does the same job, as for marks, picked ranges and messages, tables of inputs
 * and expected values are used. Tests that need files make a temporary directory of their own, so
 * none relies on another having run before. The FIFO test forks a child and watches it through
 * /proc, so it needs Linux.
 */
#include "frontend/dialog/preview_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "engine/input/records.h"
#include "engine/input/stream_input.h"
#include "frontend/dialog/dialog.h"
#include "frontend/dialog/headless_controls.h"
#include "frontend/mervapm.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;
using test::WriteFile;

// The records of a file as the sort's batch reader takes them, in input order.
std::vector<std::string> EngineLines(const std::string& path) {
    const Fd fd = OpenInput(path);
    struct stat st {};
    // Throws instead of returning an empty list: an empty list is the right answer for an empty
    // file, so a failed open could pass for a match.
    if (!fd || ::fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot open " + path);
    BatchInput in;
    in.fd = fd.get();
    in.name = path;
    in.recLen = 1u << 16;
    // The reader stops by comparing its position with this end, so it must be the size of the file
    // as written.
    in.end = static_cast<uint64_t>(st.st_size);
    SortArea A;
    InitSortArea(A, in.recLen, 16u << 20);
    // An empty key list is enough, because only the splitting matters here. No sort is called, so
    // the records stay in input order.
    const KeyList keys;
    const KeyEncoder enc(keys);
    SortControl ctl;
    std::vector<std::string> lines;
    // A fill that returns 0 does not end the loop while input remains before in.end; both must be
    // used up. Each fill starts again at record 0, so the records are copied into strings before
    // the next one.
    while (FillSortArray(A, in, enc, 1, false, ctl) > 0 || in.next < in.end)
        for (uint64_t i = 0; i < A.count; ++i) lines.emplace_back(A[i].view());
    return lines;
}

// The table holds only inputs: the expected records come from the engine, so a change to its text
// rules shows up here as a difference from SplitHead.
TEST(PreviewHead, WholeFilesSplitAsTheSortReadsThem) {
    TempDir dir;
    const std::string cases[] = {
        "",
        "a\r\nb\n",
        "a\rb\r\n",                 // a lone CR is data
        "x\n\x1a",                  // a final Ctrl-Z ends the file
        "x\x1a\ny\x1a",             // one inside a line is data
        "abc",                      // last line without a line end
        "abc\x1a",
        "\x1a",
        std::string("a\0b\r\n\0\r\n", 8),
        "\r\n\r\n\n",
        "a\r",
        "0123456789abcdef\r\n0123456789abcde\r\n",  // CR and LF in different blocks
    };
    for (const std::string& bytes : cases) {
        // PrintToString escapes control bytes, which keeps a failing case readable in the log.
        SCOPED_TRACE(testing::PrintToString(bytes));
        WriteFile(dir / "f", bytes);
        // The limit of 1000 lies far above the number of lines in these cases, so only the
        // splitting rules can make a difference.
        EXPECT_EQ(SplitHead(bytes, true, 1000), EngineLines(dir / "f"));
    }
}

// Passing false for whole says that more of the file follows, so the end of the head proves
// nothing about the end of a line. In the first case def may go on beyond the head and is left
// out; abcdef is kept because the pane would otherwise have nothing to show.
TEST(PreviewHead, AHeadDropsTheLineItCutsAndKeepsAtMostTheLines) {
    struct Case {
        std::string head;
        std::size_t maxLines;
        std::vector<std::string> want;
    } cases[] = {
        {"abc\r\ndef", 40, {"abc"}},
        {"abc\r\nde\r", 40, {"abc"}},     // the LF of that CR lies beyond the head
        {"abcdef", 40, {"abcdef"}},       // one long line: shown as far as it is read
        {"x\x1a", 40, {"x\x1a"}},         // not the file's last byte, so data
        {"1\n2\n3\n4\n", 2, {"1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        EXPECT_EQ(SplitHead(c.head, false, c.maxLines), c.want);
    }
}

TEST(PreviewHead, EveryByteIsOneVisibleColumn) {
    const std::pair<std::string, std::string> cases[] = {
        {"AB 9~", "AB 9~"},
        {std::string("a\0b", 3), "a\u2400b"},
        {"\t\x1b\x7f", "\u2409\u241b\u2421"},
        {"caf\xc3\xa9!", "caf\u00e9\u00b7!"},
        {"\xe2\x82\xac", "\u20ac\u00b7\u00b7"},
        {"\xf0\x9f\x98\x80", "\U0001F600\u00b7\u00b7\u00b7"},
        {"\xff\xc3", "\ufffd\ufffd"},           // no character, and one cut short
        {"\xc0\xaf", "\ufffd\ufffd"},           // overlong
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"}, // a surrogate
        {"\xe9t\xe9", "\ufffdt\ufffd"},          // Latin-1
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        std::string got = VisibleText(bytes);
        EXPECT_EQ(got, want);
        std::size_t points = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
        // code points. For caf\xc3\xa9! the input has 6 bytes and the output 8, but those 8 form 6
        // code points, one for each input byte.
        for (unsigned char c : got) points += (c & 0xC0) != 0x80;
        EXPECT_EQ(points, bytes.size());
    }
}

TEST(PreviewRead, FilesItCannotShowGiveAPlainMessage) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "eof", "\x1a");
    // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
    // as part of the escape. The length is given because the text is built as bytes; with the
    // padding added below, only 12 of the 317 bytes are printable.
    std::string elf("\x7f" "ELF\2\1\1", 7);
    elf += std::string(200, '\0') + "some text\n" + std::string(100, '\x01');
    WriteFile(dir / "prog", elf);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opened unread: no writer needed
    using State = PreviewText::State;
    // Messages name only the last part of the path. The path empty/x runs through a regular file,
    // so the system reports ENOTDIR instead of ENOENT, and that must count as missing too. The
    // file eof holds a single Ctrl-Z, which is dropped as the last byte and leaves nothing to
    // show.
    const struct {
        std::string path;
        State state;
        std::string message;
    } cases[] = {
        {"", State::NoFile, "No input file"},
        {"-", State::NotRegular, "Standard input: its lines are read only by the sort"},
        {dir / "gone.txt", State::Missing, "gone.txt: no such file"},
        {dir / "empty/x", State::Missing, "x: no such file"},
        {dir / "sub", State::NotRegular, "sub is a directory"},
        {dir / "fifo", State::NotRegular, "fifo is not a regular file: its lines are read only by the sort"},
        {dir / "empty", State::Empty, "empty is empty"},
        {dir / "eof", State::Empty, "eof is empty"},
        {dir / "prog", State::Binary, "prog does not look like a text file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PreviewText t = ReadPreview(c.path);
        EXPECT_EQ(t.state, c.state);
        EXPECT_EQ(t.message, c.message);
        // A message stands in place of the lines, so no records may come with it, not even the
        // readable part of prog.
        EXPECT_TRUE(t.records.empty());
    }
    WriteFile(dir / "locked", "secret\n");
    ::chmod((dir / "locked").c_str(), 0);
    // Root may read a file whatever its permission bits say, so the refusal can be tested only as
    // another user.
    if (::geteuid() != 0) {
        PreviewText t = ReadPreview(dir / "locked");
        EXPECT_EQ(t.state, State::Unreadable);
        EXPECT_EQ(t.message, "locked cannot be read: Permission denied");
    }
}

TEST(PreviewRead, TextKeepsItsNulsAndALargeFileShowsItsHead) {
    TempDir dir;
    std::string big;
    // Runs until the text reaches 1 MiB, sixteen times the head, so the reader has to stop early.
    // Numbered lines show which ones it kept.
    for (int i = 1; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\r\n";
    WriteFile(dir / "big.txt", big);
    PreviewText t = ReadPreview(dir / "big.txt");
    ASSERT_EQ(t.state, PreviewText::State::Ready);
    ASSERT_EQ(t.records.size(), kPreviewLines);
    EXPECT_EQ(t.records.front(), "line 1");
    EXPECT_EQ(t.records.back(), "line 40");
    EXPECT_FALSE(t.whole);
    EXPECT_EQ(t.message, "big.txt: the first 40 lines");

    // A head without a line end in it: the one line as far as the head goes.
    WriteFile(dir / "oneline", std::string(200000, 'x'));
    t = ReadPreview(dir / "oneline");
    ASSERT_EQ(t.records.size(), 1u);
    // The reader may take one byte more than the head to learn whether the file goes on; that byte
    // must not end up in the record.
    EXPECT_EQ(t.records[0].size(), kPreviewBytes);
    EXPECT_FALSE(t.whole);

    // The length of 10 is needed because a plain literal would end at the NUL, after ab.
    WriteFile(dir / "nul.txt", std::string("ab\0c\r\nd\r\n\x1a", 10));
    t = ReadPreview(dir / "nul.txt");
    ASSERT_EQ(t.state, PreviewText::State::Ready);
    // The record keeps the real NUL, since the sort compares it; only the shown text carries the
    // mark in its place. The final Ctrl-Z makes no third record.
    EXPECT_EQ(t.records, (std::vector<std::string>{std::string("ab\0c", 4), "d"}));
    EXPECT_EQ(t.shown, (std::vector<std::string>{"ab\u2400c", "d"}));
    EXPECT_TRUE(t.whole);
    EXPECT_EQ(t.message, "nul.txt: all 2 lines");

    // Exactly the lines the pane shows, and not one more: still the whole file.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "r\n";
    WriteFile(dir / "forty", forty);
    EXPECT_TRUE(ReadPreview(dir / "forty").whole);
    // Forty lines are shown here as well, but the forty-first must turn whole off, or the message
    // would speak of all lines.
    WriteFile(dir / "more", forty + "r\n");
    EXPECT_FALSE(ReadPreview(dir / "more").whole);
}

// Rows as the dialog would hold them: start, length, and the letters d, i, n, f.
PreviewRow Row(int64_t start, int64_t length, std::string_view opts = "") {
    // A letter that is not in opts leaves its flag false, and the order of the letters does not
    // matter.
    PreviewRow r;
    r.start = start;
    r.length = length;
    r.desc = opts.find('d') != opts.npos;
    r.noCase = opts.find('i') != opts.npos;
    r.num = opts.find('n') != opts.npos;
    r.flt = opts.find('f') != opts.npos;
    return r;
}

// The same rows go two ways, through RowKeys and through the dialog's controls and FillQueue, and
// must give equal keys. The last case fills all eight rows, so a row skipped at either end would
// show.
TEST(PreviewKeys, RowsBecomeTheKeysStartWouldMake) {
    const std::vector<std::vector<PreviewRow>> cases = {
        {},
        {Row(5, 3, "di")},
        {Row(0, 4), Row(2, 0), Row(1, 1, "nf")},  // Start 0, Length 0: no key; Float wins
        {Row(1, 2, "n"), Row(3, 4, "f"), Row(7, 1, "d"), Row(9, 9, "i"), Row(2, 2), Row(4, 4),
         Row(6, 6), Row(8, 8, "dinf")},
    };
    for (const auto& rows : cases) {
        SCOPED_TRACE(rows.size());
        HeadlessControls c;
        c.echoBoxes = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Control ids count rows from 1 while the vector counts from 0, so rows[0] goes to
            // kKeyStartBase + 1.
            int r = static_cast<int>(i) + 1;
            c.At(ids::kKeyStartBase + r).value = rows[i].start;
            c.At(ids::kKeyLengthBase + r).value = rows[i].length;
            c.At(ids::kKeyDescBase + r).check = rows[i].desc;
            c.At(ids::kKeyNoCaseBase + r).check = rows[i].noCase;
            c.At(ids::kKeyNumBase + r).check = rows[i].num;
            c.At(ids::kKeyFloatBase + r).check = rows[i].flt;
        }
        // A fresh state for each case: the queue must hold this case's keys only.
        ProgramState S;
        FillQueue(S, c);
        KeyList want;
        // FillQueue leaves a linked list; its bodies are copied into a KeyList so both sides can
        // be compared by index.
        for (auto* e = S.Keys.Head; e; e = e->Next) want.push_back(*e->Body);
        KeyList got = RowKeys(rows);
        // Must stop the test when the sizes differ, as the loop below indexes want by got's size.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].Begin, want[k].Begin);
            EXPECT_EQ(got[k].Len, want[k].Len);
            EXPECT_EQ(got[k].Order, want[k].Order);
            EXPECT_EQ(got[k].Case, want[k].Case);
            EXPECT_EQ(got[k].Num, want[k].Num);
        }
    }
}

// A row covers start to start + length - 1, so 29 with length 10 ends at 38. A range takes the
// lowest lane free of overlap: in the last case 4..5 meets both 1..4 and 5..8, but those share
// lane 0, so it gets lane 1 and not 2.
TEST(PreviewKeys, EachKeyRowMarksItsColumnsInItsColourAndOverlapsTakeLanes) {
    struct Want {
        // The number of the row in the grid, not the mark's index: rows without a key make no
        // mark, so the only mark of the second case carries row 3.
        int row;
        uint64_t first, last;
        int lane;
    };
    const struct {
        std::vector<PreviewRow> rows;
        std::vector<Want> want;
    } cases[] = {
        {{Row(29, 10)}, {{1, 29, 38, 0}}},
        {{Row(0, 5), Row(3, 0), Row(7, 1)}, {{3, 7, 7, 0}}},
        // 5..14, 10..12 overlaps it, 20..21 is free again, 12 lies under both.
        {{Row(5, 10), Row(10, 3), Row(20, 2), Row(12, 1)},
         {{1, 5, 14, 0}, {2, 10, 12, 1}, {3, 20, 21, 0}, {4, 12, 12, 2}}},
        // Ranges that only touch do not overlap.
        {{Row(1, 4), Row(5, 4), Row(4, 2)}, {{1, 1, 4, 0}, {2, 5, 8, 0}, {3, 4, 5, 1}}},
    };
    for (const auto& c : cases) {
        auto marks = KeyMarks(c.rows);
        ASSERT_EQ(marks.size(), c.want.size());
        for (std::size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(marks[i].row, c.want[i].row);
            EXPECT_EQ(marks[i].first, c.want[i].first);
            EXPECT_EQ(marks[i].last, c.want[i].last);
            EXPECT_EQ(marks[i].lane, c.want[i].lane);
            EXPECT_EQ(marks[i].rgb, RowColour(c.want[i].row));
        }
    }
    std::set<uint32_t> colours;
    // The set drops duplicates, so it reaches kKeyRows entries only if no two rows share a colour.
    for (int r = 1; r <= ids::kKeyRows; ++r) colours.insert(RowColour(r));
    EXPECT_EQ(colours.size(), static_cast<std::size_t>(ids::kKeyRows)) << "a colour per row";
}

TEST(PreviewKeys, ADraggedRangeGoesToTheFocusedOrFirstFreeRowWithinTheRecord) {
    const std::vector<PreviewRow> none;
    // A list shorter than the grid leaves the other rows free, so the first free row after these
    // two is 3, although the vector has no such entry.
    const std::vector<PreviewRow> firstTwo = {Row(1, 4), Row(9, 2)};
    std::vector<PreviewRow> all(8, Row(1, 1));
    const struct {
        uint64_t from, to;
        uint32_t recLen;
        // A reference, so the lists above must be declared first and outlive the table.
        const std::vector<PreviewRow>& rows;
        int focused;
        PreviewPick want;
    } cases[] = {
        {29, 38, 120, none, 0, {1, 29, 10}},
        {38, 29, 120, none, 0, {1, 29, 10}},
        {7, 7, 120, firstTwo, 0, {3, 7, 1}},
        {7, 9, 120, firstTwo, 2, {2, 7, 3}},     // the focused row, even though it holds a key
        {100, 130, 120, none, 0, {1, 100, 21}},  // cut at the record's end
        {125, 140, 120, none, 0, {1, 120, 1}},
        {0, 3, 120, none, 0, {1, 1, 3}},
        {1, 5, 120, all, 0, {0, 0, 0}},          // no row free, none focused
        {1, 5, 120, all, 8, {8, 1, 5}},
        {1, 5, 0, none, 0, {0, 0, 0}},           // no record length: the rows hold only 0
    };
    // Both ends are brought into 1..recLen before the length is taken. With a record length of
    // 120, 100..130 becomes 100..120, which is 21 columns, and 125..140 shrinks to column 120
    // alone. Dragging from right to left gives the same pick as left to right.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << " focused " << c.focused);
        PreviewPick p = PickColumns(c.from, c.to, c.recLen, c.rows, c.focused);
        EXPECT_EQ(p.row, c.want.row);
        EXPECT_EQ(p.start, c.want.start);
        EXPECT_EQ(p.length, c.want.length);
    }
}

TEST(PreviewKeys, LinesPastTheRecordLengthAreMarkedCountedAndFitted) {
    // Only the message and the records are filled in, and the state stays at its default, so the
    // result must come from the lines themselves.
    PreviewText t;
    t.message = "t.txt: all 4 lines";
    t.records = {"abcd", "abcde", "", "abcdefgh"};
    PreviewModel model;
    // The line end takes room in the record length, so a length of 5 holds lines of up to 4
    // characters: abcd fits and abcde does not.
    PreviewLayout l = model.Layout(t, {}, 5);
    EXPECT_EQ(l.tooLong, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(l.status,
              "t.txt: all 4 lines; 2 of them are longer than the record length allows, the "
              "longest 8 characters");
    EXPECT_EQ(l.fitRecLen, 9u) << "a line of 8 characters and its line end";
    EXPECT_EQ(model.Layout(t, {}, 9).tooLong, (std::vector<bool>(4, false))) << "9 holds them all";
    // Eight characters leave no room for a line end in a length of 8, so one line is too long. A
    // single one takes the singular wording and gives its length directly.
    l = model.Layout(t, {}, 8);
    EXPECT_EQ(l.status, "t.txt: all 4 lines; 1 of them is longer than the record length allows: 8 characters");
    l = model.Layout(t, {}, 0);
    EXPECT_EQ(l.tooLong, (std::vector<bool>(4, false))) << "a length not yet known limits nothing";
    EXPECT_EQ(l.status, t.message);
    EXPECT_EQ(l.fitRecLen, 0u);
}

TEST(PreviewRead, CountsInPlainEnglishAndACutLineSaysWhereItWasCut) {
    EXPECT_EQ(LinesPhrase(1, false), "the first line");
    EXPECT_EQ(LinesPhrase(40, false), "the first 40 lines");
    EXPECT_EQ(LinesPhrase(1, true), "its only line");
    EXPECT_EQ(LinesPhrase(4, true), "all 4 lines");
    EXPECT_EQ(LinesPhrase(1234, true), "all 1,234 lines");
    EXPECT_EQ(Grouped(65536), "65,536");
    EXPECT_EQ(Grouped(999), "999");
    EXPECT_EQ(Grouped(1000000), "1,000,000");

    TempDir dir;
    WriteFile(dir / "one.txt", "just one\r\n");
    EXPECT_EQ(ReadPreview(dir / "one.txt").message, "one.txt: its only line");
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "a line\r\n";
    WriteFile(dir / "head.txt", big);
    // A head of 10 bytes holds the first line, 8 bytes with its line end, and 2 bytes of the
    // second, which is dropped as cut.
    EXPECT_EQ(ReadPreview(dir / "head.txt", 10).message, "head.txt: the first line");

    // The line's end lies past the 65,536 bytes of the head but well within kPreviewLineScan, so
    // the reader can find the exact length and cutLengthAtLeast stays false.
    WriteFile(dir / "wide", std::string(200000, 'x') + "\r\nsecond\r\n");
    PreviewText t = ReadPreview(dir / "wide");
    ASSERT_EQ(t.state, PreviewText::State::Ready);
    EXPECT_EQ(t.message, "wide: the first line, shown up to column 65,536 of 200,000");
    EXPECT_EQ(t.cutLength, 200000u);
    EXPECT_FALSE(t.cutLengthAtLeast);
    PreviewLayout l = PreviewModel().Layout(t, {}, 100);
    // The record holds just the part that was read; the layout must go by cutLength instead, or
    // the fitting length would come out as 65,537 and not 200,001.
    EXPECT_EQ(l.tooLong, std::vector<bool>{true});
    EXPECT_EQ(l.status, t.message + "; it is longer than the record length allows: 200,000 characters");
    EXPECT_EQ(l.fitRecLen, 200001u);
    // Without a line end at all, the file's end ends the line.
    WriteFile(dir / "noend", std::string(70000, 'y'));
    EXPECT_EQ(ReadPreview(dir / "noend").cutLength, 70000u);
}

// A FIFO named as the input is never opened by the preview: its writer, waiting for a reader,
// still waits afterwards and gives all its data to the reader that comes (the sort).
TEST(PreviewRead, AFifoIsLookedAtButNeverOpened) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit, so it runs no destructors or exit handlers of the test
    // program; otherwise it would remove the directory the parent still uses. Its status is 0 only
    // if all four bytes were written.
    if (writer == 0) {
        int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for a reader
        static const char data[] = "b\na\n";
        ::_exit(fd >= 0 && ::write(fd, data, 4) == 4 ? 0 : 3);
    }
    // In the kernel's wait for a reader: a wake-up ends that wait at once.
    auto waiting = [&] {
        // This file names the kernel function the process sleeps in. If it cannot be read, the
        // string stays empty and counts as not waiting.
        std::ifstream f("/proc/" + std::to_string(writer) + "/wchan");
        std::string w;
        std::getline(f, w);
        return w == "wait_for_partner";
    };
    // The child needs time to reach its open, so this polls every 5 ms, for about 10 seconds at
    // most.
    for (int i = 0; i < 2000 && !waiting(); ++i) ::usleep(5000);
    ASSERT_TRUE(waiting()) << "the writer never came to wait";
    // Even a brief open for reading would release the writer, so the wait is checked after every
    // read of the preview.
    for (int i = 0; i < 3; ++i) {
        PreviewText t = ReadPreview(fifo);
        EXPECT_TRUE(waiting()) << "the writer was let go";
        EXPECT_EQ(t.state, PreviewText::State::NotRegular);
        EXPECT_EQ(t.message, "fifo is not a regular file: its lines are read only by the sort");
    }
    // The reader that comes now gets every byte; a writer the preview had let go would have
    // written into nothing, or died by SIGPIPE, long before.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening for reading succeeds at once even without a writer, so the test
    // cannot hang here if the child has already gone.
    ASSERT_GE(fd, 0);
    std::string got;
    for (;;) {
        // Waiting first matters: a read made before the writer has its end open returns 0, which
        // would be taken for the end of the data.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;  // no writer came: it was let go before
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got, "b\na\n");
    int status = 0;
    // With nothing received, the child may still be blocked in its open, and waitpid would then
    // never return.
    if (got.empty()) ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
}

// The sample's order is the order the program gives the same lines.
TEST(PreviewSample, SortsAsTheProgramSortsTheWholeFile) {
    TempDir dir;
    std::vector<std::string> lines = {
        "b 10  2.5 Zeta", "a 9   -1  alpha", "B 10  2.50 beta", "a 100 1e1 Alpha",
        "c -3  x   gamma", "b 10  nan Beta", "A 9   +0  ALPHA", "b 010 -0  zeta",
    };
    // As many lines as the pane shows, with many ties, so an unstable order would show.
    const char* letters[] = {"a", "b", "B", "A"};
    const char* numbers[] = {"10 ", "9  ", "010", "-3 "};
    const char* floats[] = {"2.5 ", "nan ", "-0  ", "1e1 ", "x   "};
    const char* names[] = {"zeta", "Alpha", "beta", "alpha", "Zeta"};
    // The strides share no factor with the table sizes, so every entry gets used. For i = 1 the
    // picks are A, 9, 1e1 and Alpha1. Padding keeps the columns of these lines fixed: number at 3,
    // float at 7, name at 12, where the key rows below point.
    for (unsigned i = 0; lines.size() < kPreviewLines; ++i)
        lines.push_back(std::string(letters[i * 7 % 4]) + " " + numbers[i * 5 % 4] + " " +
                        floats[i * 3 % 5] + " " + names[i % 5] + std::to_string(i % 3));
    std::string file;
    for (const std::string& l : lines) file += l + "\r\n";
    WriteFile(dir / "in.txt", file);
    const std::vector<std::vector<PreviewRow>> cases = {
        {},
        {Row(1, 1)},
        {Row(1, 1, "i")},
        {Row(1, 1, "di")},
        {Row(3, 3, "n")},
        {Row(3, 3, "nd"), Row(13, 5, "i")},
        {Row(7, 4, "f")},
        {Row(7, 4, "fd"), Row(1, 1)},
        {Row(0, 3), Row(12, 6, "i")},
    };
    for (const auto& rows : cases) {
        // The program gets its keys from the same rows, as arguments. A row without a key, such as
        // Row(0, 3), produces none, so the row after it becomes the first key.
        KeyList keys = RowKeys(rows);
        std::vector<std::string> args = {dir / "in.txt", dir / "out.txt", "-c", "-r20"};
        for (const KEYENTRY& k : keys) args.push_back(test::KeyArg(k));
        SCOPED_TRACE(testing::PrintToString(args));
        ASSERT_EQ(test::RunMervapm(args).status, 0);
        std::string want = test::ReadFile(dir / "out.txt");
        std::string got;
        // SampleOrder returns indices into lines; with line ends put back, the text can be
        // compared byte for byte with the output file, so two tied lines in the wrong order are
        // enough to fail.
        for (std::size_t i : SampleOrder(lines, rows, 20)) got += lines[i] + "\r\n";
        EXPECT_EQ(got, want);
    }
}

// The dialog tells its preview which input and record length it works with, each time it takes
// a new one.
TEST(PreviewInput, FollowsTheInputFieldAndTheLengthField) {
    // Keeps every call in order, so a call too many fails the test just as one left out does.
    struct Recording : HeadlessControls {
        std::vector<std::pair<std::string, uint32_t>> settled;
        void InputSettled(const std::string& name, uint32_t recLen) override {
            settled.emplace_back(name, recLen);
        }
    };
    TempDir dir;
    WriteFile(dir / "a.txt", "12345\r\n");
    ProgramState S;
    S.InputName = dir / "none.txt";
    S.RecLen = 50;
    Recording c;
    c.echoBoxes = false;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    // Changing a control is followed by the FocusLost message, which is when the dialog takes the
    // new value.
    c.SetText(ids::kInputName, dir / "a.txt");
    dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
    c.SetSpinValue(ids::kRecLen, 30);
    dlg.MyDlgProc(Msg::Control, ids::kRecLen, Notify::FocusLost);
    dlg.MyDlgProc(Msg::Control, ids::kRecLen, Notify::FocusLost);  // no change: nothing to tell
    // The file none.txt is never created, so the length of 50 stands. Choosing a.txt brings the
    // length down to 7, its 5 characters and CR LF, and the typed 30 then replaces that.
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {dir / "none.txt", 50}, {dir / "a.txt", 7}, {dir / "a.txt", 30}};
    EXPECT_EQ(c.settled, want);
}

}  // namespace
}  // namespace merva
