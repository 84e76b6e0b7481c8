/*
 * Ties thrown failures to the program state: each thrower builds or catches a SortFailure and
 * copies it into S before the exception goes on to the caller.
 */
#include "frontend/core/failure.h"

namespace merva {

void KeepFailure(ProgramState& S, const SortFailure& f) {
    S.errcode = f.code;
    S.G_Msg = f.message;
    S.G_Detail = f.detail;
}

void DispErrMsg(ProgramState& S, std::string_view msg) {
    // G_Msg takes f.message, not msg, because building the failure can shorten the text: 500
    // characters come out as 199.
    SortFailure f(S.errcode, msg, S.G_Detail);
    S.G_Msg = f.message;
    throw f;
}

void Fail(ProgramState& S, int code, std::string_view detail) {
    try {
        merva::Fail(code, detail);
    } catch (const SortFailure& f) {
        KeepFailure(S, f);
        throw;
    }
}

void InvalArgu(ProgramState& S, std::string_view arg, std::string_view detail) {
    try {
        merva::InvalArgu(arg, detail);
    } catch (const SortFailure& f) {
        KeepFailure(S, f);
        throw;
    }
}

}  // namespace merva
