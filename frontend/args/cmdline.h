// The command line and the settings derived from it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/input/records.h"  // GetRecLen, shared with the sort
#include "frontend/core/state.h"

namespace merva {

// Thrown by Usage (status 1) and by --help / --version (status 0) once their text is written;
// main ends the process with the status.
struct ExitRequest {
    int status;
};


// Reads argv[1..] into S. Bad arguments (a third file name among them) go to InvalArgu
// (SortFailure, code 2); -h, a bad or repeated -r, --help and --version end in ExitRequest.
// "-" and every name after "--" are file names; "-" is kept as it is.
void GetArgs(ProgramState& S, int argc, char** argv);
// Parses the text after -k; appends a key and returns true when accepted, else puts what is
// wrong with it in *why (when given). Code 30 when the key cannot be allocated.
bool ParseKey(ProgramState& S, const char* p, std::string* why = nullptr);
// Derives RecLen (from the longest line with --longest) and OutName from InputName; flag forces
// both anew. Standard input ("-") gets no RecLen here and "-" as its output. A derived output name longer
// than a path may be is a bad argument (the input name is reported, nothing is deleted).
void FillRestArgs(ProgramState& S, int flag);
// Once RecLen is known, a key whose start column or length exceeds it is a bad argument,
// reported as the user wrote it. Does nothing while RecLen is 0.
void CheckKeysAgainstRecLen(ProgramState& S);
// The output name InputName implies: the extension of its last component replaced by def_ext,
// or def_ext appended when it has none (a leading dot does not start an extension).
std::string DefaultOutName(const std::string& input, const std::string& def_ext);
// Writes the usage text to standard error and throws ExitRequest{1}.
[[noreturn]] void Usage();

}  // namespace merva
