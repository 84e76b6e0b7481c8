/*
 * Drives the main dialog with no window: a test fills a ProgramState and a FakeControls, sends
 * MyDlgProc the messages a toolkit would send, and reads back field values, message boxes, the
 * error code and the files on disk. A sort runs on a worker that ends by posting a command number;
 * the dialog reports, restores or closes only once that number is handed back to MyDlgProc.
 * InitDlg copies the state into the fields, so tests that skip it fill the fields themselves. The
 * remaining tests cover text helpers, the mount table parser and runs of the built program.
 */
#include "frontend/dialog/dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "engine/base/errors.h"
#include "frontend/dialog/drives.h"
#include "frontend/dialog/headless_controls.h"
#include "frontend/mervapm.h"
#include "tests/test_util.h"

// Lets a test make the dialog's key allocations fail without touching the code under test.
namespace {
// Nonzero makes the nothrow form of new return null on this thread alone. The worker thread and
// the ordinary throwing new are untouched, so strings and vectors go on working while it is set.
thread_local int g_failNothrowNew = 0;
}
// Otherwise it allocates as the library's does, through the ordinary operator new, so that the
// ordinary delete (and a sanitizer's) may release what it returned.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew) return nullptr;
    // The function is noexcept, so a bad_alloc that escaped would end the program; it has to
    // become the null that callers of this form test for.
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
// The language calls this form when a constructor throws after a nothrow new. It is replaced along
// with the new above so that both go through the same ordinary pair.
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace merva {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::WriteFile;
using test::ReadFile;
using test::Exists;

// Rows count from 1, so row r's control is base + r. Several tests also rely on the ids from
// StartId(1) to LengthId(8) forming one run that a plain loop can walk.
int StartId(int r) { return ids::kKeyStartBase + r; }
int LengthId(int r) { return ids::kKeyLengthBase + r; }

// A control set whose file dialogs answer as the test says.
class FakeControls : public HeadlessControls {
public:
    FakeControls() { echoBoxes = false; }
    // The kind is recorded before the answer is looked at, so a cancelled dialog counts as asked
    // too. On a cancel the path is left as it came.
    bool FileDialog(FileDialogKind kind, std::string& path) override {
        asked.push_back(kind);
        if (answer.empty()) return false;
        path = answer;
        return true;
    }
    std::string answer;  // empty: the user cancels
    std::vector<FileDialogKind> asked;
};

// Begin counts from 0 while the dialog's Start field counts from 1, so Key(4, 3) is what Start 5
// Length 3 gives. The defaults are the letters of a row with no box ticked; Desc turns 'a' into
// 'd', No Case 'c' into 'i', Num 'n' into 'l' and Float 'n' into 'f'.
KEYENTRY Key(uint32_t begin, uint32_t len, char order = 'a', char cas = 'c', char num = 'n') {
    KEYENTRY k;
    k.Begin = begin;
    k.Len = len;
    k.Order = order;
    k.Case = cas;
    k.Num = num;
    return k;
}

// ASSERT_TRUE returns from the function it stands in, which must be void. A failure here therefore
// ends this helper but not the test that called it.
void AddKey(ProgramState& S, const KEYENTRY& k) {
    auto body = std::make_unique<KEYENTRY>(k);
    ASSERT_TRUE(Enque(S.Keys, body));
}

class DialogTest : public ::testing::Test {
protected:
    // Gives the key fields the range 0 to 100 at once, for the tests that fill rows without
    // sending InitDlg. A value beyond a field's limit is brought inside it, so keys used by such
    // tests must stay within 100.
    DialogTest() {
        S.RecLen = 100;
        SetRanges(c, StartId(1), LengthId(ids::kKeyRows), 100);
    }
    // Waits for what the worker posts and hands it to the dialog.
    int Deliver(MainDialog& dlg) {
        // Stands in for one turn of the toolkit's event loop: the posted number has no effect
        // until it comes back as a Command. The 60 seconds only bound a hang.
        int cmd = 0;
        EXPECT_TRUE(c.TakePosted(cmd, 60s)) << "the worker never woke the dialog";
        dlg.MyDlgProc(Msg::Command, cmd);
        return cmd;
    }
    // Declared first and so destroyed last, after the state and the controls. A test's dialog is a
    // local built on S and c and is gone before any of the three.
    TempDir dir;
    ProgramState S;
    FakeControls c;
};

// ---- Key rows ---------------------------------------------------------------------------------

struct Row {
    // Holds what the user would see: start counts from 1, and a length of 0 means the row is no
    // key. num and flt may both be set, as the two boxes may both be ticked.
    int64_t start, length;
    bool desc = false, noCase = false, num = false, flt = false;
};

// Writes all six controls of the row, so the defaults in Row also clear ticks left by an earlier
// step; {0, 0} empties a row completely.
void SetRow(FakeControls& c, int r, const Row& row) {
    c.SetSpinValue(StartId(r), row.start);
    c.SetSpinValue(LengthId(r), row.length);
    c.SetCheck(ids::kKeyDescBase + r, row.desc);
    c.SetCheck(ids::kKeyNoCaseBase + r, row.noCase);
    c.SetCheck(ids::kKeyNumBase + r, row.num);
    c.SetCheck(ids::kKeyFloatBase + r, row.flt);
}

// A row becomes a key when both its Start and its Length are above 0, and Begin is Start - 1.
// Start 5 Length 3 covers characters 5 to 7 and is stored as 4, 3. Rows that fail the test are
// skipped without leaving a gap in the queue.
TEST_F(DialogTest, FillQueueTurnsRowsIntoKeys) {
    struct Case {
        const char* what;
        std::vector<Row> rows;  // rows 1.. in order; the rest stay at 0
        std::vector<KEYENTRY> keys;
    };
    const Case cases[] = {
        {"every length 0: no key, so the whole record is the key",
         {{1, 0}, {5, 0, true, true, true, true}, {0, 0}}, {}},
        {"Start 5 Length 3", {{5, 3}}, {Key(4, 3)}},
        {"Start 0 with a length is skipped", {{0, 3}, {2, 4}}, {Key(1, 4)}},
        {"Num and Float: Float wins", {{1, 6, false, false, true, true}}, {Key(0, 6, 'a', 'c', 'f')}},
        {"Num alone", {{3, 2, false, false, true, false}}, {Key(2, 2, 'a', 'c', 'l')}},
        {"Desc and No Case", {{10, 1, true, true}}, {Key(9, 1, 'd', 'i', 'n')}},
        {"gaps keep row order",
         {{7, 2}, {0, 0}, {1, 1, true}, {0, 5}, {0, 0}, {0, 0}, {0, 0}, {100, 100}},
         {Key(6, 2), Key(0, 1, 'd'), Key(99, 100)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The controls are shared by the cases, so every row is emptied first; otherwise row 8 of
        // a longer case could turn up as a key in a shorter one.
        for (int r = 1; r <= ids::kKeyRows; ++r) SetRow(c, r, {0, 0});
        for (std::size_t i = 0; i < k.rows.size(); ++i) SetRow(c, static_cast<int>(i) + 1, k.rows[i]);
        AddKey(S, Key(1, 1));  // a stale key from before must not survive
        FillQueue(S, c);
        EXPECT_EQ(S.Keys.ToVector(), k.keys);
    }
}

// Ticks one box at a time over the whole grid and compares the full key list each time. A base
// that ran into another column's ids, or a row that was off by one, would change the wrong key or
// more than one.
TEST_F(DialogTest, EachBoxActsOnItsOwnRowOnly) {
    const int bases[] = {ids::kKeyDescBase, ids::kKeyNoCaseBase, ids::kKeyNumBase,
                         ids::kKeyFloatBase};
    for (int base : bases) {
        for (int r = 1; r <= ids::kKeyRows; ++r) {
            SCOPED_TRACE("column base " + std::to_string(base) + ", row " + std::to_string(r));
            // Row q gets Start q and Length q + 1, so no two rows give the same key and a swapped
            // row shows. The same call clears the box ticked in the round before.
            for (int q = 1; q <= ids::kKeyRows; ++q) SetRow(c, q, {q, q + 1});
            c.SetCheck(base + r, 1);
            FillQueue(S, c);
            std::vector<KEYENTRY> want;
            for (int q = 1; q <= ids::kKeyRows; ++q) {
                KEYENTRY k = Key(q - 1, q + 1);
                if (q == r) {
                    if (base == ids::kKeyDescBase) k.Order = 'd';
                    if (base == ids::kKeyNoCaseBase) k.Case = 'i';
                    if (base == ids::kKeyNumBase) k.Num = 'l';
                    if (base == ids::kKeyFloatBase) k.Num = 'f';
                }
                want.push_back(k);
            }
            EXPECT_EQ(S.Keys.ToVector(), want);
        }
    }
}

TEST_F(DialogTest, DispQueueShowsKeysAndLeavesOtherRowsAlone) {
    // Each row starts with values of its own, so a row overwritten or cleared by mistake is
    // noticed. Row 6, for example, must still show 16 and 26 with all four boxes ticked
    // afterwards.
    for (int r = 1; r <= ids::kKeyRows; ++r) SetRow(c, r, {r + 10, r + 20, true, r % 2 == 0, true, r % 3 == 0});
    AddKey(S, Key(4, 3, 'a', 'i', 'f'));
    DispQueue(S.Keys, c);
    EXPECT_EQ(c.QuerySpinValue(StartId(1)), 5);
    EXPECT_EQ(c.QuerySpinValue(LengthId(1)), 3);
    // It only sets: row 1's Desc stays checked although the key is ascending.
    EXPECT_EQ(c.QueryCheck(ids::kKeyDescBase + 1), 1);
    // Row 1 began with No Case and Float clear, as 1 is neither even nor a multiple of 3, so these
    // two ticks can only come from the key.
    EXPECT_EQ(c.QueryCheck(ids::kKeyNoCaseBase + 1), 1);
    EXPECT_EQ(c.QueryCheck(ids::kKeyFloatBase + 1), 1);
    for (int r = 2; r <= ids::kKeyRows; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(c.QuerySpinValue(StartId(r)), r + 10);
        EXPECT_EQ(c.QuerySpinValue(LengthId(r)), r + 20);
        EXPECT_EQ(c.QueryCheck(ids::kKeyDescBase + r), 1);
        EXPECT_EQ(c.QueryCheck(ids::kKeyNoCaseBase + r), r % 2 == 0);
        EXPECT_EQ(c.QueryCheck(ids::kKeyNumBase + r), 1);
        EXPECT_EQ(c.QueryCheck(ids::kKeyFloatBase + r), r % 3 == 0);
    }
}

// The dialog has eight rows, so the ninth key is neither shown nor read back. The round trip must
// return the first eight exactly, with Begin raised by 1 on the way to the field and lowered by 1
// on the way back.
TEST_F(DialogTest, NineKeysShowEightAndEightComeBack) {
    std::vector<KEYENTRY> nine;
    for (uint32_t i = 0; i < 9; ++i)
        nine.push_back(Key(i * 3, i + 1, i % 2 ? 'd' : 'a', i % 3 ? 'c' : 'i', "nlf"[i % 3]));
    // The keys vary in every member: i = 4 gives Begin 12, Len 5, 'a', 'c' and 'l'. They also stay
    // within the range of 0 to 100 set by the fixture, so no field alters them.
    for (const auto& k : nine) AddKey(S, k);
    DispQueue(S.Keys, c);
    FillQueue(S, c);
    EXPECT_EQ(S.Keys.ToVector(), std::vector<KEYENTRY>(nine.begin(), nine.begin() + 8));
}

TEST_F(DialogTest, KeyAllocationFailureIsShownInTheErrorBox) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    c.SetText(ids::kInputName, dir / "in.txt");
    c.SetText(ids::kOutputName, dir / "in.SRT");
    // At least one row must hold a key: with every length 0 there would be nothing to allocate and
    // so nothing to fail.
    SetRow(c, 1, {1, 1});
    MainDialog dlg(S, c);
    // Raised for this one call, in which Start builds the keys on the test's own thread. It must
    // go back to 0 straight away because it lives outside the fixture and would otherwise last
    // into the later tests.
    g_failNothrowNew = 1;
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    g_failNothrowNew = 0;
    ASSERT_EQ(c.boxes.size(), 1u);
    EXPECT_EQ(c.boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(c.boxes[0].title, "Program Error");
    EXPECT_EQ(c.boxes[0].text, "Memory Error: Key Entry");
    EXPECT_EQ(S.errcode, 36);
    // The failure comes before a worker exists, so there is nothing to wait for: the dialog stays
    // open, idle and ready for another Start.
    EXPECT_FALSE(dlg.Running());
    EXPECT_FALSE(c.dismissed);
    EXPECT_TRUE(c.At(ids::kStart).enabled);
}

TEST_F(DialogTest, SetRangesCoversStartAndLengthFieldsOnly) {
    // The record length field gets its wide limit beforehand so that the last check can tell
    // whether SetRanges strayed beyond the key fields.
    c.SetSpinLimits(ids::kRecLen, 0, 2147483647);
    c.SetSpinValue(StartId(3), 90);
    SetRanges(c, StartId(1), LengthId(8), 40);
    for (int id = StartId(1); id <= LengthId(8); ++id) {
        EXPECT_EQ(c.At(id).low, 0);
        EXPECT_EQ(c.At(id).high, 40);
    }
    EXPECT_EQ(c.QuerySpinValue(StartId(3)), 40) << "a value beyond the new limit is brought inside";
    EXPECT_EQ(c.At(ids::kRecLen).high, 2147483647);
}

// ---- Initialisation and notifications -----------------------------------------------------------

TEST_F(DialogTest, InitShowsTheSettings) {
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 30;
    // A work directory in the state is what ticks Use Temp Drive and makes its box visible at the
    // start; with an empty one the box stays hidden.
    S.workdisk = dir.path();
    AddKey(S, Key(4, 10, 'd'));
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    EXPECT_EQ(c.QueryText(ids::kInputName), S.InputName);
    EXPECT_EQ(c.QueryText(ids::kOutputName), S.OutName);
    EXPECT_EQ(c.At(ids::kInputName).textLimit, 4095);
    EXPECT_EQ(c.At(ids::kOutputName).textLimit, 4095);
    EXPECT_EQ(c.QuerySpinValue(ids::kRecLen), 30);
    // The record length itself may go up to the largest signed 32-bit number, while the key fields
    // are held to the current record length, here 30. A key of Start 5 Length 10 fits inside that.
    EXPECT_EQ(c.At(ids::kRecLen).high, 2147483647);
    EXPECT_EQ(c.At(LengthId(8)).high, 30);
    EXPECT_EQ(c.QueryCheck(ids::kUseTemp), 1);
    EXPECT_EQ(c.QueryText(ids::kTempDrive), dir.path());
    EXPECT_TRUE(c.At(ids::kTempDrive).visible);
    EXPECT_FALSE(c.At(ids::kTempDrive).items.empty()) << "interactive: the drive list is filled";
    EXPECT_EQ(c.QuerySpinValue(StartId(1)), 5);
    EXPECT_EQ(c.QueryCheck(ids::kKeyDescBase + 1), 1);
    EXPECT_FALSE(c.minimised);
    EXPECT_EQ(c.timerPeriodMs, 0) << "nothing starts without -c";
}

TEST_F(DialogTest, UnattendedWithoutInputWaitsWithEmptyDriveList) {
    // Unattended mode starts a sort from InitDlg only when there is an input name. Without one the
    // dialog stays open and idle, and the drive list is left unfilled.
    S.CommandLine = true;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    EXPECT_TRUE(c.At(ids::kTempDrive).items.empty());
    EXPECT_FALSE(c.At(ids::kTempDrive).visible);
    EXPECT_FALSE(dlg.Running());
    EXPECT_FALSE(c.dismissed);
    int cmd;
    // A wait of 0 ms merely looks: no worker was started, so nothing may have been posted.
    EXPECT_FALSE(c.TakePosted(cmd, 0ms));
}

TEST_F(DialogTest, UseTempDriveShowsAndHidesTheBox) {
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    ASSERT_FALSE(c.At(ids::kTempDrive).visible);
    // The steps build on each other. Either kind of click acts on state 1 or 0; state 2 leaves the
    // box as it was, shown after a 1 and hidden after a 0. The final step ticks the box but
    // reports a lost focus, which is not a click and so changes nothing.
    const struct {
        int state;
        Notify code;
        bool visible;
    } steps[] = {{1, Notify::Clicked, true}, {0, Notify::DoubleClicked, false},
                 {1, Notify::DoubleClicked, true}, {2, Notify::Clicked, true},
                 {0, Notify::Clicked, false}, {2, Notify::Clicked, false},
                 {1, Notify::FocusLost, false}};
    for (const auto& s : steps) {
        // The notification carries an id and a code but no value, so the box's state has to be in
        // place before the dialog is told about it.
        c.SetCheck(ids::kUseTemp, s.state);
        dlg.MyDlgProc(Msg::Control, ids::kUseTemp, s.code);
        EXPECT_EQ(c.At(ids::kTempDrive).visible, s.visible) << s.state;
    }
}

TEST_F(DialogTest, LeavingTheInputFieldDerivesLengthAndOutputName) {
    WriteFile(dir / "first.txt", "123456789\r\nab\r\n");
    WriteFile(dir / "second.dat", "1234567890123456789\r\nab\r\n");
    S.InputName = dir / "first.txt";
    S.OutName = dir / "chosen.out";
    // Neither 11, which the first file would give, nor 21, which the second gives, so the number
    // seen at the end must have been worked out from the new file.
    S.RecLen = 12;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    // The derivation depends on the field's text differing from S.InputName. Had the field been
    // left with the old name in it, the length and the output name would have stayed.
    c.SetText(ids::kInputName, dir / "second.dat");
    dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
    EXPECT_EQ(S.InputName, dir / "second.dat");
    EXPECT_EQ(S.RecLen, 21u);  // the first line's 19 characters + 2
    EXPECT_EQ(c.QuerySpinValue(ids::kRecLen), 21);
    EXPECT_EQ(c.At(StartId(1)).high, 21);
    EXPECT_EQ(c.At(LengthId(8)).high, 21);
    EXPECT_EQ(S.OutName, dir / "second.SRT") << "the output name follows even if one was shown";
    EXPECT_EQ(c.QueryText(ids::kOutputName), dir / "second.SRT");
}

TEST_F(DialogTest, RecordLengthChangesLimitsOnlyWhenTheFieldIsLeft) {
    S.RecLen = 100;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    c.SetSpinValue(ids::kRecLen, 40);  // typed, focus still in the field
    // Another control losing the focus must not pick up the 40 already typed: both the key limits
    // and the state wait for the notification from the record length field itself.
    dlg.MyDlgProc(Msg::Control, ids::kInputName + 100, Notify::FocusLost);
    EXPECT_EQ(c.At(StartId(1)).high, 100);
    EXPECT_EQ(S.RecLen, 100u);
    dlg.MyDlgProc(Msg::Control, ids::kRecLen, Notify::FocusLost);
    EXPECT_EQ(S.RecLen, 40u);
    for (int id = StartId(1); id <= LengthId(8); ++id) EXPECT_EQ(c.At(id).high, 40) << id;
}

TEST_F(DialogTest, LocateInputReplacesNamesOnlyWhenAFileIsChosen) {
    WriteFile(dir / "picked.txt", "12345\r\n");
    S.InputName = dir / "orig.txt";
    S.OutName = dir / "orig.out";
    S.RecLen = 50;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    // The answer is still empty, so the file dialog reports a cancel, and names and length must
    // stay as they were.
    dlg.MyDlgProc(Msg::Command, ids::kLocateInput);  // cancelled
    EXPECT_EQ(S.InputName, dir / "orig.txt");
    EXPECT_EQ(c.QueryText(ids::kInputName), dir / "orig.txt");
    EXPECT_EQ(c.QueryText(ids::kOutputName), dir / "orig.out");
    EXPECT_EQ(S.RecLen, 50u);
    c.answer = dir / "picked.txt";
    // A chosen file is treated like a newly typed name: its first line of 5 characters gives a
    // record length of 7, the key limits follow, and the output name takes the new stem with .SRT.
    dlg.MyDlgProc(Msg::Command, ids::kLocateInput);
    EXPECT_EQ(c.QueryText(ids::kInputName), dir / "picked.txt");
    EXPECT_EQ(c.QueryText(ids::kOutputName), dir / "picked.SRT");
    EXPECT_EQ(S.RecLen, 7u);
    EXPECT_EQ(c.At(LengthId(1)).high, 7);

    c.answer.clear();
    dlg.MyDlgProc(Msg::Command, ids::kLocateOutput);
    EXPECT_EQ(S.OutName, dir / "picked.SRT");
    c.answer = dir / "elsewhere.txt";
    // Choosing an output replaces that one name; the input and the length do not depend on it.
    dlg.MyDlgProc(Msg::Command, ids::kLocateOutput);
    EXPECT_EQ(S.OutName, dir / "elsewhere.txt");
    EXPECT_EQ(c.QueryText(ids::kOutputName), dir / "elsewhere.txt");
    // Two requests per button, the cancelled ones included, which shows that each press really
    // asked the user.
    EXPECT_EQ(c.asked, (std::vector<FileDialogKind>{FileDialogKind::Open, FileDialogKind::Open,
                                                    FileDialogKind::SaveAs,
                                                    FileDialogKind::SaveAs}));
}

TEST_F(DialogTest, HelpAndAboutHelp) {
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::Command, ids::kHelp);
    EXPECT_EQ(c.helpShown, 1);
    EXPECT_FALSE(c.dismissed);
    for (Msg m : {Msg::Close, Msg::Command}) {
        // A fresh control set for each message, because dismissed stays true once set and the
        // second round would otherwise prove nothing.
        HeadlessControls help;
        // A message the help dialog has no use for leaves it open; closing it takes either Close
        // or the Done command.
        AboutHelp(help, Msg::Timer, 0);
        EXPECT_FALSE(help.dismissed);
        AboutHelp(help, m, ids::kHelpDone);
        EXPECT_TRUE(help.dismissed);
    }
}

// ---- Start, end, failure, cancel ----------------------------------------------------------------

TEST_F(DialogTest, CancelBeforeStartDeletesNothing) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    // A file of the output's name from an earlier run. This dialog has not written it, so leaving
    // without a sort must keep it, contents and all.
    WriteFile(dir / "in.SRT", "old result\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    dlg.MyDlgProc(Msg::Command, ids::kCancel);
    EXPECT_TRUE(c.dismissed);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.SRT", "in.txt"}));
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "old result\r\n");
    EXPECT_EQ(S.errcode, 0);
}

// With no sort running, Close dismisses the dialog within the same call. During a sort it only
// asks the worker to stop, and the dismissal waits for the worker's word.
TEST_F(DialogTest, CloseWhileIdleEndsTheDialog) {
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::Close);
    EXPECT_TRUE(c.dismissed);
    EXPECT_TRUE(c.boxes.empty());
}

// Seconds are padded to two digits and minutes are not carried into hours: 125 seconds is 2 * 60 +
// 5 and reads 2:05, while 3600 reads 60:00. The last case also has a record count too large for 32
// bits.
TEST(FinishedText, MinutesAndSeconds) {
    const struct {
        uint64_t recs;
        long secs;
        const char* text;
    } cases[] = {
        {3, 125, "Sort Finished: 3 Records\n processed in 2:05 MM:SS\n"},
        {0, 0, "Sort Finished: 0 Records\n processed in 0:00 MM:SS\n"},
        {1, 59, "Sort Finished: 1 Records\n processed in 0:59 MM:SS\n"},
        {12345678901, 3600, "Sort Finished: 12345678901 Records\n processed in 60:00 MM:SS\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(FinishedText(k.recs, k.secs), k.text);
}

TEST(ProgressTitle, NameAndPercent) {
    EXPECT_EQ(ProgressTitle(0), "Merva - 0%");
    EXPECT_EQ(ProgressTitle(42), "Merva - 42%");
    EXPECT_EQ(ProgressTitle(100), "Merva - 100%");
}

// Follows one interactive sort from Start to the end. Start disables itself, minimises the window
// and begins a timer of one second; the delivered end stops the timer, puts the title back, shows
// the status box and dismisses the dialog, leaving no work file.
TEST_F(DialogTest, StartSortsAndReportsRecordsAndTime) {
    WriteFile(dir / "in.txt", "pear\r\napple\r\nfig\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 20;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    ASSERT_TRUE(dlg.Running());
    EXPECT_TRUE(c.minimised);
    EXPECT_EQ(c.timerPeriodMs, 1000);
    EXPECT_FALSE(c.At(ids::kStart).enabled) << "no second Start while a sort runs";
    // rfind with position 0 asks whether the title begins with this text. The percentage is not
    // compared, since it depends on how far the worker has got.
    EXPECT_EQ(c.title.rfind("Merva - ", 0), 0u) << c.title;
    dlg.MyDlgProc(Msg::Command, ids::kStart);  // refused: one worker only
    // The worker posts its end at once; the ticks before it arrives count the seconds.
    for (int i = 0; i < 125; ++i) dlg.MyDlgProc(Msg::Timer);
    EXPECT_EQ(Deliver(dlg), ids::kSortDone);
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "apple\r\nfig\r\npear\r\n");
    ASSERT_EQ(c.boxes.size(), 1u);
    EXPECT_EQ(c.boxes[0].kind, BoxKind::Status);
    EXPECT_EQ(c.boxes[0].title, "Mervapm Status");
    // The time shown comes from counting ticks, not from a clock: 125 Timer messages read as 2:05
    // although the sort took only a moment.
    EXPECT_EQ(c.boxes[0].text, "Sort Finished: 3 Records\n processed in 2:05 MM:SS\n");
    EXPECT_TRUE(c.dismissed);
    EXPECT_EQ(c.timerPeriodMs, 0);
    EXPECT_EQ(c.title, "Merva");
    EXPECT_EQ(S.errcode, 0);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.SRT", "in.txt"}));
}

TEST_F(DialogTest, StartTakesNamesAndRowsFromTheFields) {
    WriteFile(dir / "in.txt", "a\r\nb\r\n");
    // This file does not exist, so the sort could succeed only if the name was taken from the
    // field.
    S.InputName = dir / "other.txt";
    S.RecLen = 10;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    c.SetText(ids::kInputName, dir / "in.txt");
    // Must come before the output name is typed: leaving the field with a new input name sets the
    // output to in.SRT, which would overwrite typed.out if the order were reversed.
    dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);  // on to the next field
    c.SetText(ids::kOutputName, dir / "typed.out");
    c.SetCheck(ids::kUseTemp, 1);
    c.SetText(ids::kTempDrive, dir.path());
    // Row 1 stays empty, so this also shows that a key in a later row counts on its own.
    SetRow(c, 2, {1, 1, true});
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    EXPECT_EQ(Deliver(dlg), ids::kSortDone);
    EXPECT_EQ(S.workdisk, dir.path());
    EXPECT_EQ(S.InputName, dir / "in.txt");
    // Row 2's descending key ordered the output; the default key would have given "a" first.
    EXPECT_EQ(ReadFile(dir / "typed.out"), "b\r\na\r\n");
}

// With Use Temp Drive ticked, its text must name an existing directory. The check is made on Start
// before the window is minimised or a worker is begun, and it ends with code 2. An empty text gets
// advice of its own, and a plain file is refused like a missing path.
TEST_F(DialogTest, BadWorkDirectoryIsABadArgumentAndNoSort) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    WriteFile(dir / "plain", "x");
    const std::pair<std::string, std::string> cases[] = {
        {dir / "missing", "Temp Drive: not an existing directory"},
        {std::string(), "no temp directory: type one into Temp Drive, pick one from its list, or "
                        "clear Use Temp Drive"},
        {dir / "plain", "Temp Drive: not an existing directory"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        // Boxes and the error code pile up in these objects, so each case needs its own for the
        // count of one box and the code to mean anything.
        ProgramState St;
        FakeControls f;
        f.SetText(ids::kInputName, dir / "in.txt");
        f.SetText(ids::kOutputName, dir / "in.SRT");
        f.SetCheck(ids::kUseTemp, 1);
        f.SetText(ids::kTempDrive, text);
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        ASSERT_EQ(f.boxes.size(), 1u);
        EXPECT_EQ(f.boxes[0].title, "Program Error");
        EXPECT_EQ(f.boxes[0].text, "Bad Argument: " + text + "\n" + why);
        EXPECT_EQ(St.errcode, 2);
        EXPECT_FALSE(dlg.Running());
        EXPECT_FALSE(f.minimised);
        int cmd;
        EXPECT_FALSE(f.TakePosted(cmd, 0ms));
        EXPECT_FALSE(Exists(dir / "in.SRT"));
    }
    // Unchecked, the box's text does not matter.
    c.SetText(ids::kInputName, dir / "in.txt");
    c.SetText(ids::kOutputName, dir / "in.SRT");
    c.SetText(ids::kTempDrive, dir / "missing");
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    EXPECT_EQ(S.workdisk, "");
    EXPECT_EQ(Deliver(dlg), ids::kSortDone);
}

TEST_F(DialogTest, FailureShowsTheMessageRestoresAndKeepsTheCode) {
    // Start does not look for the input file itself: the worker is launched, fails to open it, and
    // the failure arrives later as a posted kFailure. That is why the window is already minimised
    // when the error comes.
    S.InputName = dir / "missing.txt";
    S.OutName = dir / "out.txt";
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    ASSERT_TRUE(c.minimised);
    dlg.MyDlgProc(Msg::Timer);
    EXPECT_EQ(Deliver(dlg), ids::kFailure);
    ASSERT_EQ(c.boxes.size(), 1u);
    EXPECT_EQ(c.boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(c.boxes[0].title, "Program Error");
    EXPECT_EQ(c.boxes[0].text,
              "Unable to open input file\n" + dir / "missing.txt" + ": No such file or directory");
    EXPECT_FALSE(c.minimised);
    EXPECT_EQ(c.timerPeriodMs, 0);
    // After a failure in interactive use the dialog stays open with its fields usable, so that the
    // user can correct something and press Start again.
    EXPECT_FALSE(c.dismissed);
    EXPECT_FALSE(dlg.Running());
    EXPECT_TRUE(c.At(ids::kStart).enabled);
    EXPECT_EQ(c.title, "Merva");
    EXPECT_EQ(S.errcode, 37);

    // A second Start that succeeds keeps the first failure's code.
    WriteFile(dir / "missing.txt", "z\r\ny\r\n");
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    EXPECT_EQ(Deliver(dlg), ids::kSortDone);
    EXPECT_EQ(ReadFile(dir / "out.txt"), "y\r\nz\r\n");
    EXPECT_EQ(c.boxes.size(), 2u);
    // The code records that something went wrong during the run; a later success does not set it
    // back to 0.
    EXPECT_EQ(S.errcode, 37);
}

// A file big enough that the sort is still busy when Cancel comes.
std::string LongInput() {
    std::string s;
    s.reserve(60u << 20);
    // A fixed start gives the same lines on every run. It must not be zero, because the shifts and
    // exclusive-ors below would then yield zero forever.
    uint64_t x = 88172645463325252ull;
    while (s.size() < (60u << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // A 64-bit number has at most 20 digits and the text after it has 20 characters, so no
        // line exceeds 40 and a record length of 64 holds them all. The leading number puts the
        // lines in no particular order.
        s += std::to_string(x) + " line of a long sort\r\n";
    }
    return s;
}

// Every control id of the main dialog.
std::vector<int> AllControls() {
    // Fifteen single controls and six for each of the eight rows. A control added to the dialog
    // has to be added here as well, or the checks on what is enabled during a sort will pass over
    // it.
    std::vector<int> all{ids::kInputName, ids::kOutputName, ids::kRecLen, ids::kTempDrive,
                         ids::kUseTemp, ids::kLocateInput, ids::kLocateOutput, ids::kStart,
                         ids::kCancel, ids::kHelp, ids::kLongest, ids::kLfEnds, ids::kPreview,
                         ids::kPreviewPane, ids::kFitRecLen};
    for (int base : {ids::kKeyStartBase, ids::kKeyLengthBase, ids::kKeyDescBase,
                     ids::kKeyNoCaseBase, ids::kKeyNumBase, ids::kKeyFloatBase})
        for (int r = 1; r <= ids::kKeyRows; ++r) all.push_back(base + r);
    return all;
}

// The controls that are disabled.
std::vector<int> Disabled(FakeControls& f) {
    // Keeps the order of AllControls, which lets callers compare the result with a plain vector
    // equality.
    std::vector<int> off;
    for (int id : AllControls())
        if (!f.At(id).enabled) off.push_back(id);
    return off;
}

// Cancel and Close take the same path during a sort: the first request sets the worker to
// stopping, further ones are ignored, and the dialog closes without a box when kSortCancelled is
// delivered. The earlier output must survive, which also lets the second round compare with the
// same snapshot.
TEST_F(DialogTest, CancelDuringASortLeavesNothingBehind) {
    WriteFile(dir / "in.txt", LongInput());
    WriteFile(dir / "in.SRT", "previous result\r\n");
    const test::FileSnapshot before = test::Snapshot(dir / "in.SRT");
    std::vector<int> allButCancel = AllControls();
    std::erase(allButCancel, ids::kCancel);
    for (Msg how : {Msg::Command, Msg::Close}) {
        SCOPED_TRACE(how == Msg::Close ? "close" : "cancel");
        ProgramState St;
        FakeControls f;
        St.InputName = dir / "in.txt";
        St.OutName = dir / "in.SRT";
        St.RecLen = 64;
        St.MemOption = 1u << 20;  // many runs through the work file
        // The work file goes into the directory listed at the end, so one left behind by the
        // cancelled sort would show up there.
        St.workdisk = dir.path();
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::InitDlg);
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        ASSERT_TRUE(dlg.Running());
        EXPECT_EQ(Disabled(f), allButCancel) << "while a sort runs, only Cancel acts";
        while (St.progress->bytesRead == 0) std::this_thread::sleep_for(1ms);
        // By now some input has been read, so the request meets a sort under way and not one that
        // is still to begin.
        dlg.MyDlgProc(how, ids::kCancel);
        // The window's thread does not wait: the worker says when it has stopped.
        EXPECT_FALSE(f.dismissed);
        EXPECT_FALSE(f.At(ids::kCancel).enabled) << "asked once";
        dlg.MyDlgProc(Msg::Command, ids::kCancel);  // a second press changes nothing
        dlg.MyDlgProc(Msg::Close);
        EXPECT_FALSE(f.dismissed);
        int cmd = 0;
        ASSERT_TRUE(f.TakePosted(cmd, 60s));
        EXPECT_EQ(cmd, ids::kSortCancelled);
        dlg.MyDlgProc(Msg::Command, cmd);
        // Only the delivery of the worker's message dismisses the dialog. Closing sooner would let
        // the state go away while the worker was still using it.
        EXPECT_TRUE(f.dismissed);
        EXPECT_FALSE(dlg.Running());
        EXPECT_TRUE(f.boxes.empty()) << "a cancel is not a failure";
        EXPECT_EQ(St.errcode, 0);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.SRT", "in.txt"}));
        EXPECT_EQ(test::Snapshot(dir / "in.SRT"), before) << "the previous output is kept";
    }
}

TEST_F(DialogTest, ASortThatEndsBeforeItSeesTheCancelEndsTheDialogQuietly) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "finished");
        ProgramState St;
        FakeControls f;
        St.InputName = dir / (fails ? "missing.txt" : "in.txt");
        St.OutName = dir / "in.SRT";
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::InitDlg);
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        int cmd = 0;
        ASSERT_TRUE(f.TakePosted(cmd, 60s));  // the worker is done, its word not yet delivered
        // The worker has already posted its end, but the dialog counts as running until that
        // message is delivered, so this press is taken as a cancel. The message that follows is
        // therefore kSortDone or kFailure, not kSortCancelled, and must still close the dialog.
        dlg.MyDlgProc(Msg::Command, ids::kCancel);
        EXPECT_FALSE(f.dismissed);
        dlg.MyDlgProc(Msg::Command, cmd);
        EXPECT_TRUE(f.dismissed);
        EXPECT_FALSE(dlg.Running());
        EXPECT_TRUE(f.boxes.empty()) << "the user asked to leave";
        // Being quiet concerns the box alone: a sort that failed still leaves its code for the
        // exit status.
        EXPECT_EQ(St.errcode, fails ? 37 : 0);
    }
}

TEST_F(DialogTest, ControlsComeBackWhenTheSortEnds) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failed" : "finished");
        S.InputName = dir / (fails ? "missing.txt" : "in.txt");
        S.OutName = dir / "in.SRT";
        // A new dialog in each round on the same state and controls, so the second one starts from
        // whatever the failed first round left enabled.
        MainDialog dlg(S, c);
        dlg.MyDlgProc(Msg::InitDlg);
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        EXPECT_EQ(Deliver(dlg), fails ? ids::kFailure : ids::kSortDone);
        // Both endings must give back every control, the successful one too, although the dialog
        // is dismissed by then.
        EXPECT_EQ(Disabled(c), std::vector<int>{});
    }
}

// Enter in the input field, or a Start click quicker than the focus change, reaches Start with
// the field's text not yet taken in.
TEST_F(DialogTest, StartFollowsTheInputFieldWhenItsTextIsNew) {
    // Start compares the field with S.InputName and derives the length and output name only if
    // they differ. If the field was left properly that has already happened, and doing it again
    // would replace typed.out with other.SRT.
    const struct {
        const char* what;
        bool leftField;    // the focus-lost step ran before Start
        bool typedOutput;  // then a name was typed into the output field
        std::string out;   // where the result must be
    } cases[] = {
        {"Start at once", false, false, "other.SRT"},
        {"field left, output typed", true, true, "typed.out"},
        {"field left", true, false, "other.SRT"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir d;
        WriteFile(d / "small.txt", "b\r\na\r\n");
        WriteFile(d / "other.txt", "a first line longer than small's record length\r\nzz\r\n");
        ProgramState St;
        FakeControls f;
        // The state still describes the small file. Used as it stands, its length of 3 could not
        // hold the other file's first line, and its output name would put the result under
        // small.SRT.
        St.InputName = d / "small.txt";
        St.OutName = d / "small.SRT";
        St.RecLen = 3;
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::InitDlg);
        f.SetText(ids::kInputName, d / "other.txt");
        if (k.leftField) dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
        if (k.typedOutput) f.SetText(ids::kOutputName, d / "typed.out");
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        int cmd = 0;
        ASSERT_TRUE(f.TakePosted(cmd, 60s));
        dlg.MyDlgProc(Msg::Command, cmd);
        EXPECT_EQ(cmd, ids::kSortDone) << St.G_Msg;
        EXPECT_EQ(ReadFile(d / k.out),
                  "a first line longer than small's record length\r\nzz\r\n");
        std::vector<std::string> want{k.out, "other.txt", "small.txt"};
        // The directory listing is compared in sorted order, and typed.out falls after small.txt
        // while other.SRT falls before it.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(d.List(), want) << "nothing written under the previous input's name";
        // The first line has 46 characters, and the derived length is that plus 2.
        EXPECT_EQ(St.RecLen, 48u);
    }
}

// Leaving the input field as it was changes nothing; Start then takes every field as shown, the
// length typed last included, and writes only the output the field names.
TEST_F(DialogTest, PassingThroughTheInputFieldKeepsTheOutputAndLengthGiven) {
    const std::string input = "short\r\na longer second line\r\n";
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "command line");
        TempDir d;
        WriteFile(d / "in.txt", input);
        // This is the very name a derivation would choose for the output, so a stray one would
        // overwrite the file and be caught by its contents.
        WriteFile(d / "in.SRT", "precious\r\n");
        ProgramState St;
        FakeControls f;
        if (!typed) {
            St.InputName = d / "in.txt";
            St.OutName = d / "out.txt";
            St.RecLen = 200;
        }
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::InitDlg);
        if (typed) {
            // The order matters: leaving the input field with a new name derives in.SRT and a
            // length of 7, so the user's own output name and length can only be entered after
            // that.
            f.SetText(ids::kInputName, d / "in.txt");
            dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
            ASSERT_EQ(f.QueryText(ids::kOutputName), d / "in.SRT") << "a new name derives";
            ASSERT_EQ(St.RecLen, 7u);
            f.SetText(ids::kOutputName, d / "out.txt");
            f.SetSpinValue(ids::kRecLen, 200);
            dlg.MyDlgProc(Msg::Control, ids::kRecLen, Notify::FocusLost);
        }
        for (int pass = 0; pass < 2; ++pass)
            dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
        // The text equals S.InputName on both passes, so nothing is derived. If it were, these
        // would read in.SRT and 7, and 7 is too short for the second line of 20 characters.
        EXPECT_EQ(f.QueryText(ids::kOutputName), d / "out.txt");
        EXPECT_EQ(f.QuerySpinValue(ids::kRecLen), 200);
        EXPECT_EQ(St.RecLen, 200u);
        EXPECT_EQ(f.At(StartId(1)).high, 200);
        // Typed last and never left: Start takes it.
        f.SetSpinValue(ids::kRecLen, 30);
        // Start reads the record length field even though no focus change reported it. It then
        // sets the key limits to 30 as well, so the keys cannot reach past the length in use.
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        int cmd = 0;
        ASSERT_TRUE(f.TakePosted(cmd, 60s));
        dlg.MyDlgProc(Msg::Command, cmd);
        EXPECT_EQ(cmd, ids::kSortDone) << (f.boxes.empty() ? "" : f.boxes[0].text);
        EXPECT_EQ(St.RecLen, 30u);
        EXPECT_EQ(f.At(LengthId(8)).high, 30);
        EXPECT_EQ(ReadFile(d / "out.txt"), "a longer second line\r\nshort\r\n");
        EXPECT_EQ(ReadFile(d / "in.SRT"), "precious\r\n");
        EXPECT_EQ(ReadFile(d / "in.txt"), input);
        EXPECT_EQ(d.List(), (std::vector<std::string>{"in.SRT", "in.txt", "out.txt"}));
    }
}

TEST(DialogDetail, TheTooLongLineSpeaksOfTheFieldAndTheBox) {
    // The engine's advice names command line options, which the dialog replaces with the names of
    // its own controls while keeping the record and its figures. With no detail to reword, general
    // advice is given in its place. This happens for the too-long code alone.
    const std::pair<std::string, std::string> cases[] = {
        {"record 2 is 20 characters; use -r21 or more (or --longest)",
         "record 2 is 20 characters; set Maximum Record Length to 21 or more, or tick Longest line"},
        {"record 9 is 3000000000 characters; no -r can hold it",
         "record 9 is 3000000000 characters; no Maximum Record Length can hold it"},
        {"", "raise Maximum Record Length to the longest line's length + 1, or tick Longest line"},
    };
    for (const auto& [engine, dialog] : cases) {
        EXPECT_EQ(DialogDetail(kRecordTooLong, engine), dialog);
        EXPECT_EQ(DialogDetail(kOpenInput, engine), engine) << "other codes keep their detail";
    }
}

TEST_F(DialogTest, ATooLongLineIsToldInTheDialogsWords) {
    WriteFile(dir / "in.txt", "ab\r\n0123456789\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    // InitDlg shows this length as it is and does not work one out from the file. Record 1 fits
    // with 2 characters; record 2 has 10 and needs 11, so the sort stops there with code 1.
    S.RecLen = 5;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    EXPECT_EQ(Deliver(dlg), ids::kFailure);
    ASSERT_EQ(c.boxes.size(), 1u);
    EXPECT_EQ(c.boxes[0].text,
              "Error: Maximum Record length exceeded in record\nrecord 2 is 10 characters; set "
              "Maximum Record Length to 11 or more, or tick Longest line");
    EXPECT_EQ(S.errcode, 1);
}

TEST_F(DialogTest, LongestLineAndLfLineEndsComeFromTheCommandLineAndReachTheSort) {
    WriteFile(dir / "in.txt", "b\r\na much longer line\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "out.txt";
    // Matches neither line, so the 20 and the 3 below must come from reading the file again when
    // the box is clicked: the longest line has 18 characters, the first has 1, and 2 is added to
    // each.
    S.RecLen = 50;
    S.LfOnly = true;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    EXPECT_EQ(c.QueryCheck(ids::kLongest), 0);
    EXPECT_EQ(c.QueryCheck(ids::kLfEnds), 1);
    // Ticked, the length follows the longest line; cleared, the first again.
    c.SetCheck(ids::kLongest, 1);
    dlg.MyDlgProc(Msg::Control, ids::kLongest, Notify::Clicked);
    EXPECT_EQ(c.QuerySpinValue(ids::kRecLen), 20);
    EXPECT_EQ(c.At(StartId(1)).high, 20);
    c.SetCheck(ids::kLongest, 0);
    dlg.MyDlgProc(Msg::Control, ids::kLongest, Notify::Clicked);
    EXPECT_EQ(c.QuerySpinValue(ids::kRecLen), 3);
    // Ticked again before Start, since the first line's length of 3 would be too short for the
    // second line.
    c.SetCheck(ids::kLongest, 1);
    dlg.MyDlgProc(Msg::Control, ids::kLongest, Notify::Clicked);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    EXPECT_EQ(Deliver(dlg), ids::kSortDone);
    EXPECT_TRUE(S.Longest);
    // The input's lines end in CR LF and the output's in LF alone, which shows that the setting
    // reached the sort.
    EXPECT_EQ(ReadFile(dir / "out.txt"), "a much longer line\nb\n");

    // The opposite pair of settings in a fresh dialog, so each box is seen both ticked and clear
    // and the two cannot have been swapped.
    ProgramState St;
    St.Longest = true;
    FakeControls f;
    MainDialog second(St, f);
    second.MyDlgProc(Msg::InitDlg);
    EXPECT_EQ(f.QueryCheck(ids::kLongest), 1);
    EXPECT_EQ(f.QueryCheck(ids::kLfEnds), 0);
}

TEST_F(DialogTest, AnEmptyOutputNameIsRefusedBeforeAnythingIsRead) {
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    // A missing input would be code 37 once read: the output is refused first.
    for (std::string input : {dir / "in.txt", dir / "missing.txt"}) {
        SCOPED_TRACE(input);
        ProgramState St;
        FakeControls f;
        St.InputName = input;
        St.OutName = dir / "in.SRT";
        MainDialog dlg(St, f);
        dlg.MyDlgProc(Msg::InitDlg);
        // S.OutName still holds a name at this point. Start goes by the field and refuses the
        // empty text instead of falling back on the state.
        f.SetText(ids::kOutputName, "");
        dlg.MyDlgProc(Msg::Command, ids::kStart);
        EXPECT_FALSE(dlg.Running());
        ASSERT_EQ(f.boxes.size(), 1u);
        EXPECT_EQ(f.boxes[0].title, "Program Error");
        EXPECT_EQ(f.boxes[0].text,
                  "Unable to create output file\nno output file name: type one into Output File "
                  "Name or choose one with Locate");
        EXPECT_EQ(St.errcode, 17);
        int cmd;
        EXPECT_FALSE(f.TakePosted(cmd, 0ms)) << "no sort was started";
        // The progress still stands at Idle, so no phase of a sort was entered before the refusal.
        EXPECT_EQ(St.progress->phase.load(), static_cast<int>(Phase::Idle));
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt"}));
    }
}

// The fields can be changed from the test even while they are disabled, so this sends the messages
// all the same. The dialog must ignore them during a sort, because the worker is using the state
// that they would alter.
TEST_F(DialogTest, NotificationsWaitWhileASortRuns) {
    WriteFile(dir / "in.txt", LongInput());
    WriteFile(dir / "short.txt", "1\r\n");
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 64;
    S.MemOption = 1u << 20;
    MainDialog dlg(S, c);
    dlg.MyDlgProc(Msg::InitDlg);
    dlg.MyDlgProc(Msg::Command, ids::kStart);
    c.SetText(ids::kInputName, dir / "short.txt");
    dlg.MyDlgProc(Msg::Control, ids::kInputName, Notify::FocusLost);
    c.SetSpinValue(ids::kRecLen, 7);
    dlg.MyDlgProc(Msg::Control, ids::kRecLen, Notify::FocusLost);
    // A real answer is ready, so if the dialog did ask for a file the input name would change and
    // the check would fail.
    c.answer = dir / "short.txt";
    dlg.MyDlgProc(Msg::Command, ids::kLocateInput);
    EXPECT_EQ(S.InputName, dir / "in.txt");
    EXPECT_EQ(S.RecLen, 64u);
    // Accepts the output name either cleared or unchanged while the sort runs; what it must not be
    // is a name derived from short.txt.
    EXPECT_EQ(S.OutName.empty() ? dir / "in.SRT" : S.OutName, dir / "in.SRT");
    dlg.MyDlgProc(Msg::Command, ids::kCancel);
    EXPECT_EQ(Deliver(dlg), ids::kSortCancelled);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "short.txt"}));
}

TEST_F(DialogTest, UnattendedStartsItselfAndEndsWithoutABox) {
    WriteFile(dir / "in.txt", "2\r\n1\r\n");
    S.CommandLine = true;
    S.InputName = dir / "in.txt";
    S.OutName = dir / "in.SRT";
    S.RecLen = 10;
    MainDialog dlg(S, c);
    // In unattended mode with an input name InitDlg acts as the Start press, so the sort is
    // already running when it returns.
    dlg.MyDlgProc(Msg::InitDlg);
    EXPECT_TRUE(dlg.Running());
    // Passes the worker's posted command to the dialog and returns once it is dismissed. An
    // interactive run would show the status box here; an unattended one closes without it.
    RunDialogLoop(dlg, c);
    EXPECT_TRUE(c.dismissed);
    EXPECT_TRUE(c.boxes.empty());
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "1\r\n2\r\n");
    EXPECT_EQ(S.errcode, 0);
}

TEST_F(DialogTest, UnattendedFailureEndsTheDialogWithItsCode) {
    S.CommandLine = true;
    S.InputName = dir / "missing.txt";
    S.OutName = dir / "out.txt";
    MainDialog dlg(S, c);
    // Capturing starts before InitDlg because the sort begins there. Without a user to close a
    // box, the message goes to standard error, each of its lines behind the program's name, and
    // the dialog ends by itself.
    testing::internal::CaptureStderr();
    dlg.MyDlgProc(Msg::InitDlg);
    RunDialogLoop(dlg, c);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "mervapm: Unable to open input file\nmervapm: " + dir / "missing.txt" +
                       ": No such file or directory\n");
    EXPECT_TRUE(c.dismissed);
    EXPECT_TRUE(c.boxes.empty());
    EXPECT_EQ(S.errcode, 37);
}

// ---- Drive list -----------------------------------------------------------------------------------

TEST(DriveList, ParsesTheMountTable) {
    // Mixes mounts that can hold work files with ones that cannot. System filesystems go, as do
    // read-only, squashfs, overlay and network mounts. A tmpfs is kept at /dev/shm but not below
    // /sys. The option must be exactly ro: errors=remount-ro on a writable mount does not drop it.
    // Lines with too few fields are passed over.
    const std::string table =
        "proc /proc proc rw,relatime 0 0\n"
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "devtmpfs /dev devtmpfs rw,relatime,size=1k 0 0\n"
        "/dev/sda2 / ext4 rw,relatime 0 0\n"
        "tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
        "devpts /dev/pts devpts rw,mode=600 0 0\n"
        "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
        "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n"
        "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
        "overlay /var/lib/docker/overlay2/x/merged overlay rw,lowerdir=/a,upperdir=/b 0 0\n"
        "/dev/loop3 /snap/core/1 squashfs ro,nodev 0 0\n"
        "/dev/sdb1 /mnt/with\\040space xfs rw,noatime 0 0\n"
        "/dev/sr0 /media/cd iso9660 ro 0 0\n"
        "/dev/sdc1 /media/readonly ext4 ro,relatime 0 0\n"
        "/dev/sdc2 /media/rofs ext4 rw,errors=remount-ro 0 0\n"
        "server:/export /net nfs4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sda3 /home ext4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "broken line\n"
        "\n";
    // Mounts keep the table's order, /tmp is listed once although mounted twice, and the escape
    // \040, octal for a space, is decoded. The home directory comes last with its trailing slash
    // removed.
    EXPECT_EQ(ParseMountTable(table, "/home/u/"),
              (std::vector<std::string>{"/", "/dev/shm", "/mnt/with space", "/media/rofs", "/tmp",
                                        "/home", "/home/u"}));
    EXPECT_EQ(ParseMountTable(table, "/tmp"),
              (std::vector<std::string>{"/", "/dev/shm", "/mnt/with space", "/media/rofs", "/tmp",
                                        "/home"}))
        << "home is not listed twice";
    // An empty home adds no entry, so with an empty table the list is empty too.
    EXPECT_EQ(ParseMountTable("", ""), std::vector<std::string>{});
    EXPECT_EQ(ParseMountTable("", "/root"), std::vector<std::string>{"/root"});
}

TEST(DriveList, GetDrivesListReadsThisMachine) {
    ProgramState S;
    // The list is rebuilt, not added to, so this entry must be gone afterwards, and the returned
    // count must match the new size.
    S.DrList = {"stale"};
    int n = GetDrivesList(S);
    ASSERT_EQ(n, static_cast<int>(S.DrList.size()));
    ASSERT_GT(n, 0);
    const char* home = std::getenv("HOME");
    // HOME may be unset or empty where the tests run, and there is then no home entry to look for.
    if (home && *home) {
        EXPECT_NE(std::find(S.DrList.begin(), S.DrList.end(), std::string(home)), S.DrList.end());
    }
    for (const auto& d : S.DrList) {
        EXPECT_NE(d, "stale");
        EXPECT_NE(d.rfind("/proc", 0), 0u) << d;
        EXPECT_NE(d.rfind("/sys", 0), 0u) << d;
    }
}

}  // namespace
}  // namespace merva

namespace merva {
namespace {

TEST(DialogModes, WhatNeedsADisplayAndWhatDoesNot) {
    TempDir dir;
    WriteFile(dir / "in.txt", "line zzzz 1\r\nline aaaa 2\r\nline mmmm 3\r\n");
    // Empty values must count as no display, the same as variables that are not set.
    const std::vector<std::string> noDisplay{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"in.txt"}, 3, "mervapm: no display available; use -c to sort unattended\n"},
        {{"-c"}, 3, "mervapm: no display available; use -c to sort unattended\n"},
        {{"-k1:2", "-c"}, 3, "mervapm: no display available; use -c to sort unattended\n"},
        {{"in.txt", "-k6:4:d", "-c"}, 0, ""},
        {{"missing.txt", "-c"}, 37, "mervapm: Unable to open input file\n"},
        {{"in.txt", "-c", "-t" + dir / "nodir"}, 2, nullptr},
    };
    // Only an input name together with -c avoids the need for a display; either one alone ends
    // with 3. An unattended sort reports its own failures through the exit status, 37 for a
    // missing input and 2 for a bad work directory.
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        auto r = test::RunMervapm(k.args, dir.path(), noDisplay);
        EXPECT_EQ(r.status, k.status) << r.err;
        // A null err means that the status alone is checked, as for the bad work directory, whose
        // message names a temporary path.
        if (k.err) {
            EXPECT_EQ(test::Headline(r.err), k.err);
        }
    }
    // Written by the one run that succeeds. Its key, -k6:4:d, covers characters 6 to 9 after the
    // five of "line ", and sorts them downwards: zzzz, mmmm, aaaa.
    EXPECT_EQ(ReadFile(dir / "in.SRT"), "line zzzz 1\r\nline mmmm 3\r\nline aaaa 2\r\n");
    EXPECT_FALSE(Exists(dir / "missing.SRT"));
}

}  // namespace
}  // namespace merva

namespace merva {
namespace {

TEST(DialogModes, ASignalDuringAnUnattendedSortCancelsIt) {
    TempDir dir;
    WriteFile(dir / "in.txt", LongInput());
    // Once the work file shows the sort is under way, SIGTERM; the shell reports 128 + 15.
    std::string cmd = "cd '" + dir.path() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                      MERVA_BINARY + "' in.txt -c -m1M & pid=$!; n=0; "
                      "while ! ls '" + dir.path() + "' | grep -q MERVA___ && [ $n -lt 3000 ]; do "
                      "sleep 0.01; n=$((n+1)); done; kill -TERM $pid; wait $pid; echo $?";
    // The shell starts the sort in the background and looks for the work file every 10 ms, at most
    // 3000 times or about 30 seconds, before it sends the signal. The 1M memory limit against an
    // input of 60 MiB makes the sort use a work file and keeps it busy long enough to be
    // interrupted.
    auto r = test::Shell(cmd);
    EXPECT_EQ(r.out, "143\n") << r.err;
    // Neither the work file nor a partly written output may remain: a signal has to clean up as a
    // cancel in the dialog does.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.txt"});
}

}  // namespace
}  // namespace merva
