// The program as a whole: entry steps, modes and exit status.
#pragma once

namespace merva {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened later
// takes one of those numbers and receives what is meant for standard input, output or error.
void OpenStandardDescriptors();

// The process-wide settings of the heap that the sort's memory budget relies on; made once, at
// start-up, before any thread.
void SetUpTheHeap();

// Everything main does, the above first; returns the process exit status.
int RunMervapm(int argc, char** argv);

}  // namespace merva
