// Fault seams: places where the tests make a step fail as the system would (an allocation, a
// thread, a read, a direct write). The engine asks Fires or Number at each; what it links with
// answers. The engine's own answers (engine/seams.cpp) are that nothing fires, so the program as
// built and installed has no seam; the tests link a test build of the program, and their own
// runner, with answers that read environment variables (tests/fault_seams.cpp). Every seam sits
// where a thread starts, a block is written or a window shown, never per record.
#pragma once

#include <cstdint>

namespace merva::seams {

// True when the seam at `site` is to fail ("variable" names the kind of failure).
bool Fires(const char* variable, const char* site);
// The figure a numbered seam fails at; UINT64_MAX when none.
uint64_t Number(const char* variable);

}  // namespace merva::seams

#define MERVA_SEAM(variable, site) (::merva::seams::Fires(variable, site))
#define MERVA_SEAM_NUMBER(variable) (::merva::seams::Number(variable))
