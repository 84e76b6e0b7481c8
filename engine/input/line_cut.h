// Cutting a file into byte ranges that hold whole lines, so that several readers can each take
// one range and together read every record exactly once.
#pragma once

#include <cstdint>

namespace merva {

// Where the records of a file of `size` bytes end: before a Ctrl-Z that is its very last byte.
// Throws IoError when the byte cannot be read.
uint64_t RecordsEnd(int fd, uint64_t size);

// The first line start at or after `pos` in [0, end): pos itself when it is 0 or follows a
// '\n', else the byte after the next '\n'; `end` when no line starts before it. A CR LF pair is
// never split, since a line ends only after its LF. Throws IoError when the file cannot be read.
uint64_t LineStartAtOrAfter(int fd, uint64_t pos, uint64_t end);

}  // namespace merva
