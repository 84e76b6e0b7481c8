// One sort from the settings in the program state to the finished output file.
#pragma once

#include "engine/state.h"

namespace merva {

// Checks disk space, sizes the sort area, sorts in one pass when the input fits and through runs
// in the work file otherwise, and sets all_done at the end. Failures go through DispErrMsg
// (SortFailure); a stop request unwinds with SortCancelled. Either way the files it made stay
// with S until the caller releases the sort (ReleaseSort), which removes what was not committed.
void DoSortProc(ProgramState& S);

}  // namespace merva
