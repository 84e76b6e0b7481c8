/*
 * Turns a message and its optional detail into text for standard error or for an error box.
 */
#include "frontend/core/report.h"

#include <cstdio>
#include <string>

namespace merva {

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

void AppendLine(std::string& to, std::string_view text) {
    // Trimming before the break is added makes "bad" and "bad\r\n" give the same single line.
    text = Trimmed(text);
    to += "mervapm: ";
    to.append(text);
    to.push_back('\n');
}

}  // namespace

void PrintFailure(std::string_view msg, std::string_view detail) {
    std::string line;
    AppendLine(line, msg);
    if (!detail.empty()) AppendLine(line, detail);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string ErrorBoxText(std::string_view msg, std::string_view detail) {
    // Without a detail the message keeps its own trailing breaks; with one they are dropped, so no
    // blank line separates the two.
    if (detail.empty()) return std::string(msg);
    std::string text(Trimmed(msg));
    text += '\n';
    text.append(detail);
    return text;
}

}  // namespace merva
