// An output whose reader has gone: a pipe or FIFO nobody reads any more, or a socket shut for
// writing. Unattended, the program then does what filters do when the rest of a pipeline no
// longer wants their output (`| head`): it ends by SIGPIPE, quietly, once it has removed its
// files. In the dialog it stays an output error the user is shown.
#pragma once

#include "engine/state.h"

namespace merva {

// Whether the output S.fout writes to has lost its reader.
bool OutputReaderGone(const ProgramState& S);

// Called on an output error. When the output's reader has gone and the sort runs unattended,
// removes the sort's files and ends the process by SIGPIPE; otherwise (also when SIGPIPE is
// ignored) returns.
void EndIfReaderGone(ProgramState& S);

}  // namespace merva
