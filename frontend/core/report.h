// How a failure reaches the user outside the dialog.
#pragma once

#include <string>
#include <string_view>

namespace merva {

// "mervapm: <msg>" on standard error, ending in exactly one line break; then, when detail is not
// empty, "mervapm: <detail>" as a second line.
void PrintFailure(std::string_view msg, std::string_view detail = {});

// The error box's text: the message, then the detail on a line of its own when there is one.
std::string ErrorBoxText(std::string_view msg, std::string_view detail);

}  // namespace merva
