/*
 * Assembles the whole line first, trailing line breaks trimmed, and hands it to standard error in
 * a single write.
 */
#include "frontend/report.h"

#include <cstdio>
#include <string>

namespace merva {

void PrintFailure(std::string_view msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
    std::string line = "mervapm: ";
    line.append(msg);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace merva
