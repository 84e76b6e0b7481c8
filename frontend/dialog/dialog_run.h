// The main dialog in its window as the program's main loop (an unattended sort with an input
// name never comes here: it goes straight to the engine).
#pragma once

#include "frontend/core/state.h"

namespace merva {

// Loads the windowed view and runs the dialog; without a display (or without the view) the
// message goes to standard error and the result is 3. Returns the exit status: errcode once the
// dialog has ended.
int StartDialogWin(ProgramState& S);

// Whether the environment names a display for the toolkit.
bool HaveDisplay();

}  // namespace merva
