// Failures met by the front end (the command line, the dialog's fields), kept in the program
// state as the user will be told them, and thrown on as the engine's own are.
#pragma once

#include <string_view>

#include "engine/base/errors.h"
#include "frontend/core/state.h"

namespace merva {

// Keeps the failure in errcode, G_Msg and G_Detail.
void KeepFailure(ProgramState& S, const SortFailure& f);

// Keeps msg in G_Msg (errcode and G_Detail as the caller set them), then throws SortFailure.
[[noreturn]] void DispErrMsg(ProgramState& S, std::string_view msg);

// The engine's Fail and InvalArgu, kept in S first.
[[noreturn]] void Fail(ProgramState& S, int code, std::string_view detail = {});
[[noreturn]] void InvalArgu(ProgramState& S, std::string_view arg, std::string_view detail = {});

}  // namespace merva
