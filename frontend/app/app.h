// The program as a whole: entry steps, modes and exit status.
#pragma once

#include <array>

#include "frontend/core/state.h"

namespace merva {

// Which of descriptors 0, 1 and 2 the program was started without.
using ClosedAtStart = std::array<bool, 3>;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened later
// takes one of those numbers and receives what is meant for standard input, output or error.
// Returns which ones were closed.
ClosedAtStart OpenStandardDescriptors();

// "-" naming standard input or output that was closed at start would read or write /dev/null:
// input code 37, output code 17, each with "-: Bad file descriptor" (SortFailure). Checked
// before anything is read; the output "-" counts also when it is implied by the input "-".
void CheckStandardNames(ProgramState& S, const ClosedAtStart& closed);

// The process-wide settings of the heap that the sort's memory budget relies on; made once, at
// start-up, before any thread.
void SetUpTheHeap();

// Everything main does, the above first; returns the process exit status.
int RunMervapm(int argc, char** argv);

}  // namespace merva
