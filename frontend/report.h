// How a failure reaches the user outside the dialog.
#pragma once

#include <string_view>

namespace merva {

// "mervapm: <msg>" on standard error, ending in exactly one line break.
void PrintFailure(std::string_view msg);

}  // namespace merva
