// Names as the sort takes them.
#pragma once

#include <cstddef>

namespace merva {

// Longest path we accept, counted after a name is made absolute (PATH_MAX - 1).
inline constexpr std::size_t kMaxPath = 4095;
// "-" as a file name: standard input as the input, standard output as the output.
inline constexpr const char* kStdName = "-";

}  // namespace merva
