// The dialog's controls as the dialog procedure sees them: addressed by their ids, the same
// whether a Qt window, a headless run or a test stands behind them.
#pragma once

#include <cstdint>
#include <string>

namespace merva {

enum class BoxKind {
    Status,  // OK button, no icon
    Error,   // OK button (Enter), error icon
};

enum class FileDialogKind { Open, SaveAs };

class DialogControls {
public:
    virtual ~DialogControls() = default;

    // Entry fields and the text of the combination box.
    virtual void SetText(int id, const std::string& text) = 0;
    virtual std::string QueryText(int id) const = 0;
    virtual void SetTextLimit(int id, int chars) = 0;

    // Spin buttons; a value outside the limits is brought inside them.
    virtual void SetSpinLimits(int id, int64_t low, int64_t high) = 0;
    virtual void SetSpinValue(int id, int64_t value) = 0;
    virtual int64_t QuerySpinValue(int id) const = 0;

    // Check boxes: 0 unchecked, 1 checked, 2 indeterminate.
    virtual void SetCheck(int id, int state) = 0;
    virtual int QueryCheck(int id) const = 0;

    virtual void Show(int id, bool visible) = 0;
    virtual void Enable(int id, bool enabled) = 0;

    // The list of the combination box; inserting leaves its text as it is.
    virtual void ClearItems(int id) = 0;
    virtual void InsertItem(int id, int index, const std::string& text) = 0;

    // The dialog window.
    virtual void Minimise() = 0;
    virtual void Restore() = 0;
    virtual void SetTitle(const std::string& title) = 0;
    // Ends the dialog's loop; the dialog is gone afterwards.
    virtual void Dismiss() = 0;

    // Modal pieces: each returns when the user has answered.
    virtual void MessageBox(BoxKind kind, const std::string& title, const std::string& text) = 0;
    // True when a file was chosen; path then holds its fully qualified name.
    virtual bool FileDialog(FileDialogKind kind, std::string& path) = 0;
    virtual void HelpDialog() = 0;

    // The dialog's one timer.
    virtual void StartTimer(int periodMs) = 0;
    virtual void StopTimer() = 0;

    // Queues a command for the dialog procedure; callable from any thread, never blocks.
    virtual void PostCommand(int command) = 0;

    // The input and record length the dialog now works with, each time it has taken a new name
    // or length: a preview of the input follows them.
    virtual void InputSettled(const std::string& /*name*/, uint32_t /*recLen*/) {}
};

}  // namespace merva
