// The main dialog's procedure and the pieces it uses: key rows, drive list, file pickers and the
// help dialog. It works on the program state and on DialogControls only, so the Qt window, the
// unattended run and the tests all drive the same code.
#pragma once

#include <string>

#include "frontend/core/state.h"
#include "frontend/dialog/dialog_controls.h"
#include "frontend/core/sort_runner.h"

namespace merva {

// The messages a dialog procedure receives.
enum class Msg { InitDlg, Control, Command, Timer, Close };

// Notification codes of WM_CONTROL.
enum class Notify { None, Clicked, DoubleClicked, FocusLost };

// For every spin button from first to last: limits 0 .. max.
void SetRanges(DialogControls& c, int first, int last, int64_t max);

// Shows the first eight keys in rows 1..8; sets values and checks, never clears a box.
void DispQueue(const QUE_KEYS& Q, DialogControls& c);

// Rebuilds S.Keys from the eight rows (rows with Length 0 or Start 0 are skipped). An allocation
// failure goes to Fail(S, 36).
void FillQueue(ProgramState& S, DialogControls& c);

// The file pickers: 1 and the chosen name in buffer, or 0 and buffer unchanged.
int LocateOpenFile(DialogControls& c, std::string& buffer);
int LocateSaveFile(DialogControls& c, std::string& buffer);

// The help dialog's procedure: DONE and closing both end it.
void AboutHelp(DialogControls& help, Msg msg, int id);

// A failure's second line as the dialog shows it: the fields and boxes the user can change,
// where the command line names its options.
std::string DialogDetail(int code, const std::string& detail);

// The title while a sort runs: "Merva - 42%", the percentage of the whole job.
std::string ProgressTitle(int percent);

// The completion text for records and elapsed seconds.
std::string FinishedText(uint64_t records, long seconds);

class MainDialog {
public:
    MainDialog(ProgramState& S, DialogControls& c);
    ~MainDialog();  // a sort still running is cancelled and waited for
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // The dialog procedure: id is the control of a notification or the command.
    void MyDlgProc(Msg msg, int id = 0, Notify code = Notify::None);

    bool Running() const { return running_; }

private:
    void InitDialog();
    void Control(int id, Notify code);
    void Command(int id);
    void Timer();
    void Close();

    void Start();
    void Cancel();
    void Finished();
    void Failed();
    void Stopped();
    // Shows G_Msg as the mode requires and brings the dialog back to idle.
    void ReportFailure();
    // After a new input name: record length, output name and the row limits follow it. False
    // when that failed (and was reported).
    bool InputChanged();
    // The length field as it shows it becomes the record length, with the rows' limits.
    void TakeRecLen();
    void LongestChanged();
    void EndRun();

    ProgramState& S;
    DialogControls& c;
    SortRunner runner_;
    bool running_ = false;
    bool cancelling_ = false;  // asked the worker to stop, waiting for it to say it has
    std::string derivedFrom_;  // the input the record length and output name were derived for

    // The procedure's persistent variables.
    long seconds = 0;     // elapsed seconds of the running sort
    int64_t tRecLen = 0;  // value read from the length field
    int temp_state = 0;   // check state of 105
    int tt = 0;           // drive count
    int cc = 0;           // drive list index
    bool rc = false;      // whether the worker started
};

}  // namespace merva
