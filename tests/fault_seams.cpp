// The fault seams' answers for the tests (see engine/seams.h): environment variables.
//   MERVA_FAIL_ALLOC, MERVA_FAIL_THREAD, MERVA_FAIL_PART, MERVA_FAIL_DIRECT: a site name, or a
//   comma-separated list of them, or "all";
//   MERVA_FAIL_READ_AT: a byte offset of the input.
// Linked only into the test build of the program and into the tests' own runner.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/base/seams.h"

namespace merva::seams {

bool Fires(const char* variable, const char* site) {
    const char* v = std::getenv(variable);
    if (!v) return false;
    const std::string_view want(site);
    for (std::string_view rest(v); !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view one = rest.substr(0, comma);
        if (one == want || one == "all") return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

uint64_t Number(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return UINT64_MAX;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return errno == 0 && end && *end == '\0' ? n : UINT64_MAX;
}

}  // namespace merva::seams
