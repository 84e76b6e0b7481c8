// The program as a whole: entry steps, modes and exit status.
#pragma once

namespace merva {

// Everything main does; returns the process exit status.
int RunMervapm(int argc, char** argv);

}  // namespace merva
