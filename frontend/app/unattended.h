// The unattended sort (-c with an input name): the parsed command line straight to the engine.
#pragma once

#include "frontend/core/state.h"

namespace merva {

// Runs the sort S describes on a worker thread, with a progress line on a terminal and the
// interrupting signals turned into a stop; reports a failure on standard error and returns the
// exit status. An interrupted sort ends the process by its signal, once its files are gone.
int RunUnattended(ProgramState& S);

}  // namespace merva
