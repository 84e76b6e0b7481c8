#include "frontend/cmdline.h"

#include <cstdio>

#include "engine/errors.h"

namespace merva {

void GetArgs(ProgramState&, int, char**) {}
bool ParseKey(ProgramState&, const char*) { return false; }
void FillRestArgs(ProgramState&, int) {}
uint32_t GetRecLen(const std::string&) { return 0; }
void Usage() { throw ExitRequest{1}; }

}  // namespace merva
