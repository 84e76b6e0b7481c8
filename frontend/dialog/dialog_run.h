// The main dialog as the program's main loop, in the mode the settings ask for.
#pragma once

#include "frontend/core/state.h"

namespace merva {

// Unattended with an input name: the dialog runs without a window. Otherwise the windowed view
// is loaded; without a display (or without the view) the message goes to standard error and
// the result is 3. Returns the exit status: errcode once the dialog has ended.
int StartDialogWin(ProgramState& S);

// Whether the environment names a display for the toolkit.
bool HaveDisplay();

}  // namespace merva
