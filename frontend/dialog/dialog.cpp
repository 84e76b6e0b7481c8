#include "frontend/dialog/dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "engine/base/errors.h"
#include "frontend/core/failure.h"
#include "engine/runtime/job_progress.h"
#include "frontend/args/cmdline.h"
#include "frontend/dialog/drives.h"
#include "engine/input/records.h"
#include "frontend/mervapm.h"
#include "frontend/core/report.h"

namespace merva {

namespace {

constexpr int kTimerPeriodMs = 1000;
constexpr int64_t kRecLenMax = 2147483647;
constexpr const char* kTitle = "Merva";

std::string Cut(std::string s) {
    if (s.size() > kMaxPath) s.resize(kMaxPath);
    return s;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Checked(const DialogControls& c, int id) { return c.QueryCheck(id) == 1; }

// Every control but Cancel: while a sort runs the settings belong to the worker.
void EnableSettings(DialogControls& c, bool enabled) {
    for (int id : {ids::kInputName, ids::kLocateInput, ids::kOutputName, ids::kLocateOutput,
                   ids::kRecLen, ids::kUseTemp, ids::kTempDrive, ids::kStart, ids::kHelp,
                   ids::kLongest, ids::kLfEnds, ids::kPreview, ids::kPreviewPane,
                   ids::kFitRecLen})
        c.Enable(id, enabled);
    for (int base : {ids::kKeyStartBase, ids::kKeyLengthBase, ids::kKeyDescBase,
                     ids::kKeyNoCaseBase, ids::kKeyNumBase, ids::kKeyFloatBase})
        for (int r = 1; r <= ids::kKeyRows; ++r) c.Enable(base + r, enabled);
}

constexpr std::string_view kUseR = "; use -r";
constexpr std::string_view kNoR = "no -r can hold it";

}  // namespace

std::string DialogDetail(int code, const std::string& detail) {
    if (code == kRecordTooLong) {
        // "record N is L characters; use -rX or more (or --longest)" in the dialog's words.
        if (auto at = detail.find(kUseR); at != std::string::npos) {
            std::size_t from = at + kUseR.size();
            std::size_t to = detail.find_first_not_of("0123456789", from);
            return detail.substr(0, at) + "; set Maximum Record Length to " +
                   detail.substr(from, to - from) + " or more, or tick Longest line";
        }
        if (auto at = detail.find(kNoR); at != std::string::npos)
            return detail.substr(0, at) + "no Maximum Record Length can hold it";
        if (detail.empty())
            return "raise Maximum Record Length to the longest line's length + 1, or tick "
                   "Longest line";
    }
    return detail;
}

// A record length still unknown (0, as for a stream read only by the sort) limits no key.
void SetRanges(DialogControls& c, int first, int last, int64_t max) {
    for (int id = first; id <= last; ++id) c.SetSpinLimits(id, 0, max > 0 ? max : kRecLenMax);
}

void DispQueue(const QUE_KEYS& Q, DialogControls& c) {
    int r = 0;
    for (auto* e = Q.Head; e && r < ids::kKeyRows; e = e->Next) {
        ++r;
        const KEYENTRY& k = *e->Body;
        c.SetSpinValue(ids::kKeyStartBase + r, int64_t{k.Begin} + 1);
        c.SetSpinValue(ids::kKeyLengthBase + r, k.Len);
        if (k.Order == 'd') c.SetCheck(ids::kKeyDescBase + r, 1);
        if (k.Case == 'i') c.SetCheck(ids::kKeyNoCaseBase + r, 1);
        if (k.Num == 'l') c.SetCheck(ids::kKeyNumBase + r, 1);
        if (k.Num == 'f') c.SetCheck(ids::kKeyFloatBase + r, 1);
    }
}

void FillQueue(ProgramState& S, DialogControls& c) {
    FreeQueue(S.Keys);
    InitQueue(S.Keys);
    for (int r = 1; r <= ids::kKeyRows; ++r) {
        int64_t start = c.QuerySpinValue(ids::kKeyStartBase + r);
        int64_t len = c.QuerySpinValue(ids::kKeyLengthBase + r);
        if (len == 0 || start < 1) continue;
        KEYENTRY k;
        k.Begin = static_cast<uint32_t>(start - 1);
        k.Len = static_cast<uint32_t>(len);
        k.Order = Checked(c, ids::kKeyDescBase + r) ? 'd' : 'a';
        k.Case = Checked(c, ids::kKeyNoCaseBase + r) ? 'i' : 'c';
        k.Num = Checked(c, ids::kKeyNumBase + r) ? 'l' : 'n';
        if (Checked(c, ids::kKeyFloatBase + r)) k.Num = 'f';
        std::unique_ptr<KEYENTRY> body(new (std::nothrow) KEYENTRY(k));
        if (!body || !Enque(S.Keys, body)) Fail(S, kKeyEntryDialog);
    }
}

int LocateOpenFile(DialogControls& c, std::string& buffer) {
    std::string chosen;
    if (!c.FileDialog(FileDialogKind::Open, chosen)) return 0;
    buffer = Cut(std::move(chosen));
    return 1;
}

int LocateSaveFile(DialogControls& c, std::string& buffer) {
    std::string chosen;
    if (!c.FileDialog(FileDialogKind::SaveAs, chosen)) return 0;
    buffer = Cut(std::move(chosen));
    return 1;
}

void AboutHelp(DialogControls& help, Msg msg, int) {
    // Closing ends the dialog, and so does its push button, as any command does by default.
    if (msg == Msg::Close || msg == Msg::Command) help.Dismiss();
}

std::string ProgressTitle(int percent) {
    return std::string(kTitle) + " - " + std::to_string(percent) + "%";
}

std::string FinishedText(uint64_t records, long seconds) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "Sort Finished: %ld Records\n processed in %ld:%02ld MM:SS\n",
                  static_cast<long>(records), seconds / 60, seconds % 60);
    return buf;
}

MainDialog::MainDialog(ProgramState& state, DialogControls& controls) : S(state), c(controls) {}

MainDialog::~MainDialog() = default;

void MainDialog::MyDlgProc(Msg msg, int id, Notify code) {
    switch (msg) {
        case Msg::InitDlg: InitDialog(); break;
        case Msg::Control: Control(id, code); break;
        case Msg::Command: Command(id); break;
        case Msg::Timer: Timer(); break;
        case Msg::Close: Close(); break;
    }
}

void MainDialog::InitDialog() {
    if (!S.CommandLine) {
        tt = GetDrivesList(S);
        for (cc = 0; cc < tt; ++cc) c.InsertItem(ids::kTempDrive, cc, S.DrList[cc]);
    }
    if (S.workdisk.empty()) {
        c.Show(ids::kTempDrive, false);
    } else {
        c.SetCheck(ids::kUseTemp, 1);
        c.SetText(ids::kTempDrive, S.workdisk);
    }
    SetRanges(c, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, S.RecLen);
    c.SetTextLimit(ids::kInputName, static_cast<int>(kMaxPath));
    if (!S.InputName.empty()) c.SetText(ids::kInputName, S.InputName);
    c.SetTextLimit(ids::kOutputName, static_cast<int>(kMaxPath));
    if (!S.OutName.empty()) c.SetText(ids::kOutputName, S.OutName);
    c.SetSpinLimits(ids::kRecLen, 0, kRecLenMax);
    c.SetSpinValue(ids::kRecLen, S.RecLen);
    c.SetCheck(ids::kLongest, S.Longest ? 1 : 0);
    c.SetCheck(ids::kLfEnds, S.LfOnly ? 1 : 0);
    derivedFrom_ = S.InputName;
    DispQueue(S.Keys, c);
    c.InputSettled(S.InputName, S.RecLen);
    if (S.CommandLine && !S.InputName.empty()) MyDlgProc(Msg::Command, ids::kStart);
}

void MainDialog::Control(int id, Notify code) {
    if (id == ids::kUseTemp && (code == Notify::Clicked || code == Notify::DoubleClicked)) {
        temp_state = c.QueryCheck(ids::kUseTemp);
        if (temp_state != 2) c.Show(ids::kTempDrive, temp_state == 1);
        return;
    }
    if (running_) return;  // the settings belong to the worker
    if (code == Notify::Clicked || code == Notify::DoubleClicked) {
        if (id == ids::kLongest) LongestChanged();
        if (id == ids::kLfEnds) S.LfOnly = Checked(c, ids::kLfEnds);
        return;
    }
    if (code != Notify::FocusLost) return;
    if (id == ids::kInputName) {
        // Passing through the field changes nothing: the output name and record length that
        // the command line or the user gave stay.
        std::string shown = Cut(c.QueryText(ids::kInputName));
        if (shown == derivedFrom_) return;
        S.InputName = std::move(shown);
        InputChanged();
    } else if (id == ids::kRecLen) {
        TakeRecLen();
    }
}

void MainDialog::TakeRecLen() {
    tRecLen = c.QuerySpinValue(ids::kRecLen);
    if (tRecLen == int64_t{S.RecLen}) return;
    S.RecLen = static_cast<uint32_t>(tRecLen);
    SetRanges(c, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, S.RecLen);
    c.InputSettled(S.InputName, S.RecLen);
}

// The box says where the length comes from: ticked or cleared, the length follows the input.
void MainDialog::LongestChanged() {
    S.Longest = Checked(c, ids::kLongest);
    if (S.InputName.empty() || S.InputName == kStdName) return;
    S.RecLen = S.Longest ? GetLongestRecLen(S.InputName) : GetRecLen(S.InputName);
    c.SetSpinValue(ids::kRecLen, S.RecLen);
    SetRanges(c, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, S.RecLen);
    c.InputSettled(S.InputName, S.RecLen);
}

bool MainDialog::InputChanged() {
    derivedFrom_ = S.InputName;
    try {
        FillRestArgs(S, 1);
    } catch (const SortFailure&) {
        ReportFailure();
        return false;
    }
    if (!S.OutName.empty()) c.SetText(ids::kOutputName, S.OutName);
    c.SetSpinValue(ids::kRecLen, S.RecLen);
    SetRanges(c, ids::kKeyStartBase + 1, ids::kKeyLengthBase + ids::kKeyRows, S.RecLen);
    c.InputSettled(S.InputName, S.RecLen);
    return true;
}

void MainDialog::Command(int id) {
    switch (id) {
        case ids::kStart: Start(); break;
        case ids::kCancel: Cancel(); break;
        case ids::kLocateInput:
            if (!running_ && LocateOpenFile(c, S.InputName) == 1) {
                c.SetText(ids::kInputName, S.InputName);
                InputChanged();
            }
            break;
        case ids::kLocateOutput:
            if (!running_ && LocateSaveFile(c, S.OutName) == 1)
                c.SetText(ids::kOutputName, S.OutName);
            break;
        case ids::kHelp: c.HelpDialog(); break;
        case ids::kFitRecLen:
            if (!running_) TakeRecLen();
            break;
        case ids::kFailure: Failed(); break;
        case ids::kSortDone: Finished(); break;
        case ids::kSortCancelled: Stopped(); break;
        default: break;
    }
}

void MainDialog::Start() {
    if (running_) return;
    // Enter in the input field, or a click faster than the focus change, leaves the length and
    // the output name derived for a name no longer shown: they follow the field first.
    if (std::string shown = Cut(c.QueryText(ids::kInputName)); shown != derivedFrom_) {
        S.InputName = shown;
        if (!InputChanged()) return;
    }
    // Every field as it shows it: a length typed last and confirmed with Enter never left its
    // field, so its focus-lost step has not run.
    TakeRecLen();
    try {
        bool useTemp = Checked(c, ids::kUseTemp);
        std::string dir = useTemp ? c.QueryText(ids::kTempDrive) : std::string();
        S.OutName = Cut(c.QueryText(ids::kOutputName));
        S.InputName = Cut(c.QueryText(ids::kInputName));
        S.Longest = Checked(c, ids::kLongest);
        S.LfOnly = Checked(c, ids::kLfEnds);
        // Refused before anything is read, not after the whole sort has run.
        if (S.OutName.empty())
            Fail(S, kCreateOutputOnePass,
                 "no output file name: type one into Output File Name or choose one with Locate");
        if (useTemp && dir.empty())
            InvalArgu(S, dir,
                      "no temp directory: type one into Temp Drive, pick one from its list, or "
                      "clear Use Temp Drive");
        if (useTemp && !IsDirectory(dir)) InvalArgu(S, dir, "Temp Drive: not an existing directory");
        S.workdisk = dir;
        FillQueue(S, c);
    } catch (const SortFailure&) {
        ReportFailure();
        return;
    }
    seconds = 0;
    S.all_done = false;
    c.Minimise();
    c.StartTimer(kTimerPeriodMs);
    running_ = true;
    cancelling_ = false;
    EnableSettings(c, false);
    S.ResetSort();
    S.progress = &runner_.progress();
    c.SetTitle(ProgressTitle(JobPercent(*S.progress, S.progress->recordsRead)));
    // The worker wakes the dialog the moment it ends; the timer only counts the seconds.
    rc = runner_.Start(
        ConfigOf(S),
        [&St = S, &ctl = c](const SortReport& r) {
            KeepReport(St, r);
            const SortOutcome outcome = OutcomeOf(r);
            ctl.PostCommand(outcome == SortOutcome::Finished  ? ids::kSortDone
                            : outcome == SortOutcome::Failed ? ids::kFailure
                                                              : ids::kSortCancelled);
        },
        S.probes);
    if (!rc) {
        S.errcode = kThreadStart;
        S.G_Msg = ErrMsg(kThreadStart);
        S.G_Detail.clear();
        EndRun();
        ReportFailure();
    }
}

void MainDialog::EndRun() {
    // No join here: the worker is still giving back the sort's files and memory, which can take
    // seconds; the next Start, or the dialog's end, waits for it.
    running_ = false;
    c.StopTimer();
    c.SetTitle(kTitle);
    EnableSettings(c, true);
    c.Enable(ids::kCancel, true);
}

void MainDialog::Finished() {
    if (!running_) return;
    if (cancelling_) return Stopped();  // it ended before it saw the request
    EndRun();
    if (!S.CommandLine)
        c.MessageBox(BoxKind::Status, "Mervapm Status", FinishedText(S.TotalRecs, seconds));
    c.Dismiss();
}

void MainDialog::Failed() {
    if (!running_) return;
    if (cancelling_) return Stopped();
    EndRun();
    ReportFailure();
}

void MainDialog::Stopped() {
    if (!running_) return;
    EndRun();
    c.Dismiss();
}

void MainDialog::ReportFailure() {
    c.StopTimer();
    if (S.CommandLine) {
        PrintFailure(S.G_Msg, S.G_Detail);
        c.Dismiss();
        return;
    }
    // Restored first, so the box appears beside its window rather than over a task bar entry.
    c.Restore();
    c.MessageBox(BoxKind::Error, "Program Error",
                 ErrorBoxText(S.G_Msg, DialogDetail(S.errcode, S.G_Detail)));
}

void MainDialog::Cancel() {
    if (!running_) {
        c.Dismiss();
        return;
    }
    // The worker stops within milliseconds, removes its files and posts that it has stopped;
    // the dialog ends then. Waiting for it here would freeze the window.
    if (cancelling_) return;
    cancelling_ = true;
    runner_.RequestStop();
    c.Enable(ids::kCancel, false);
}

void MainDialog::Timer() {
    ++seconds;
    if (running_) c.SetTitle(ProgressTitle(JobPercent(*S.progress, S.progress->recordsRead)));
}

void MainDialog::Close() {
    if (running_)
        Cancel();
    else
        c.Dismiss();
}

}  // namespace merva
