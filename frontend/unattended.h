// The unattended sort (-c with an input name): the parsed command line straight to the engine.
#pragma once

#include "engine/sort.h"
#include "engine/state.h"

namespace merva {

// The settings a sort is started with, as the command line or the dialog filled them in.
SortConfig ConfigOf(const ProgramState& S);

// Runs the sort S describes on the calling thread, with a progress line on a terminal and the
// interrupting signals turned into a stop; reports a failure on standard error and returns the
// exit status. An interrupted sort ends the process by its signal, once its files are gone.
int RunUnattended(ProgramState& S);

}  // namespace merva
