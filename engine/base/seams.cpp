#include "engine/base/seams.h"

// Weak, so that a definition linked in beside the engine (the tests') takes their place.
namespace merva::seams {

__attribute__((weak)) bool Fires(const char*, const char*) { return false; }

__attribute__((weak)) uint64_t Number(const char*) { return UINT64_MAX; }

}  // namespace merva::seams
