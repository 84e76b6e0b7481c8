// The unattended sort (-c with an input name): no window, failures on standard error.
#pragma once

#include "engine/state.h"

namespace merva {

// Keeps the keys the dialog's eight key rows can carry: the first eight, and of those the ones
// with a length; warns on standard error about the rest.
void KeysAsRows(ProgramState& S);

// Runs the sort on a worker thread and waits for it; returns the exit status. A SIGINT, SIGTERM
// or SIGHUP cleans up like a Cancel and then ends the process by that signal.
int RunUnattended(ProgramState& S);

}  // namespace merva
