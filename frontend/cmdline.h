// The command line and the settings derived from it.
#pragma once

#include <string>

#include "engine/state.h"

namespace merva {

// Thrown by Usage (status 1) and by --help / --version (status 0) once their text is written;
// main ends the process with the status.
struct ExitRequest {
    int status;
};

// Reads argv[1..] into S. Bad arguments go to InvalArgu (SortFailure, code 2).
void GetArgs(ProgramState& S, int argc, char** argv);
// Parses the text after -k; appends a key and returns true when accepted.
bool ParseKey(ProgramState& S, const char* p);
// Derives RecLen and OutName from InputName; flag forces both anew.
void FillRestArgs(ProgramState& S, int flag);
// Length of the file's first line (in memory, line end as one character) + 2; 0 if unreadable.
uint32_t GetRecLen(const std::string& filename);
// Writes the usage text to standard error and throws ExitRequest{1}.
[[noreturn]] void Usage();

}  // namespace merva
