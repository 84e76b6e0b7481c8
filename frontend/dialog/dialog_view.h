// The seam between the program and its windowed view, which lives in a library of its own that
// is loaded only when a window is needed, so an unattended run never loads the toolkit.
#pragma once

#include "frontend/dialog/dialog.h"
#include "frontend/dialog/dialog_controls.h"
#include "frontend/dialog/preview_source.h"

namespace merva {

// Implemented by the program, called by the view. Everything crosses as virtual calls, so the
// view needs no symbol of the program.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // The view's window exists; controls stays valid until Detach.
    virtual void Attach(DialogControls& controls) = 0;
    virtual void Detach() = 0;
    virtual void MyDlgProc(Msg msg, int id, Notify code) = 0;
    virtual void AboutHelp(DialogControls& help, Msg msg, int id) = 0;
    // The preview pane's model; none: the pane says so.
    virtual const PreviewSource* Preview() const { return nullptr; }
};

// The view's entry: runs the main dialog until it is dismissed. Returns 0, or non-zero when the
// view cannot work with this program (abi differs) or cannot start.
inline constexpr int kDialogViewAbi = 3;
inline constexpr const char* kDialogViewEntry = "merva_run_dialog_view";
inline constexpr const char* kDialogViewLibrary = "libmervapm-qt.so";
using DialogViewEntry = int (*)(int abi, DialogHost* host, const char* app_name);

}  // namespace merva
