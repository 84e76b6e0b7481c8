// Fault injection for the tests: environment variables that make a site fail as the system
// would. Only builds with MERVA_TEST_SEAMS compile them in; elsewhere every seam is a constant
// that the compiler folds away, so the installed program has none.
#pragma once

#include <cstdint>

#if MERVA_TEST_SEAMS

namespace merva::seams {

// True when the variable holds `site`, alone or in a comma-separated list ("all" names every
// site).
bool Fires(const char* variable, const char* site);
// The variable as a decimal number; UINT64_MAX when unset or not a number.
uint64_t Number(const char* variable);

}  // namespace merva::seams

#define MERVA_SEAM(variable, site) (::merva::seams::Fires(variable, site))
#define MERVA_SEAM_NUMBER(variable) (::merva::seams::Number(variable))

#else

#define MERVA_SEAM(variable, site) false
#define MERVA_SEAM_NUMBER(variable) UINT64_MAX

#endif
