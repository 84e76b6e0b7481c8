// A plain model of reading and ordering records, written apart from the engine so that tests
// can check the engine against it. Slow on purpose: every comparison builds zero-filled slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/core/state.h"

namespace merva::ref {

// The records of a file's bytes, each without its line end: CR LF and LF end a line, a lone CR
// is data, a Ctrl-Z as the file's very last byte is dropped (anywhere else it is data), and a
// last line without a line end is still a record.
std::vector<std::string> ReadRecords(std::string_view bytes);

// The number a field holds: at most one sign after white space, then decimal digits (saturating
// at the 64-bit limits); for floats a decimal with optional fraction and exponent, INF, INFINITY
// or NAN in any case; 0 when there is none. The field ends at its first NUL.
int64_t LongValue(const std::string& field);
double FloatValue(const std::string& field);

// Sign of a against b under keys (records without line end): each record is laid into a slot of
// its bytes, '\n' and zeros, and each key's Len bytes are compared at Begin.
int Compare(const std::vector<KEYENTRY>& keys, const std::string& a, const std::string& b);

// The sorted file: records stable-sorted by Compare, each written with CR LF. No keys means the
// whole record.
std::string SortFile(std::string_view bytes, const std::vector<KEYENTRY>& keys);

}  // namespace merva::ref
