// --show-keys: the keys' columns on the first lines of the input, for checking a key list
// before a long sort.
#pragma once

#include <cstdio>

#include "frontend/core/state.h"

namespace merva {

// Writes the first lines of S's input (at most ten), each with one row per key under it marking
// the key's columns, then the record length a sort would use and the first line longer than it
// allows. Returns the exit status: 0, or the code of a failure to read the input (its message
// on standard error).
int ShowKeys(const ProgramState& S, std::FILE* to);

}  // namespace merva
