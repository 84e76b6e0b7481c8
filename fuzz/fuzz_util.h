// Helpers shared by the fuzz targets: a private scratch directory, failure reports that libFuzzer
// turns into a saved reproducer, and the small text formats the seed inputs are written in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/core/state.h"

// For the models and checks of a target: coverage should steer the fuzzer through the code
// under test, not through its oracles.
#define MERVA_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace merva::fuzz {

// A fresh empty directory under $TMPDIR (or /tmp), removed with its contents at exit.
const std::string& ScratchDir();

// Points stdout and stderr at /dev/null, so the code under test may print freely; reports still
// reach the real standard error.
void QuietStdio();

// Creates or replaces a file with the given bytes; a failure is reported as a mismatch.
void WriteFile(const std::string& path, std::string_view bytes);

// Prints what went wrong and aborts, so that libFuzzer keeps the input as a reproducer.
[[noreturn]] void Mismatch(const std::string& what);

// Printable form of bytes for reports: C escapes for everything outside 32..126.
std::string Show(std::string_view bytes);
std::string Show(const KEYENTRY& k);
std::string Show(const std::vector<KEYENTRY>& keys);

// Splits at the first '\n': the header line and the rest.
std::pair<std::string_view, std::string_view> SplitHeader(std::string_view in);

// A decimal number at the start of s (saturating at max), advancing s past its digits; none: dflt.
uint64_t TakeNumber(std::string_view& s, uint64_t max, uint64_t dflt);

// Key tokens separated by blanks: Begin:Len[:OCN], where Begin and Len are decimal (saturating at
// 2^32 - 1) and O, C, N are the raw Order, Case and Num characters ('a', 'c', 'n' when missing).
// At most maxKeys keys are taken.
std::vector<KEYENTRY> ParseKeyTokens(std::string_view s, std::size_t maxKeys);

}  // namespace merva::fuzz
