// Turning the stream layer's IoError into the failure code of the step that met it.
#pragma once

#include <utility>

#include "engine/errors.h"
#include "engine/state.h"
#include "engine/text_stream.h"

namespace merva {

// The file a failure code is about, for the line that says why.
inline const std::string& FileOfCode(const ProgramState& S, int code) {
    return code == kWorkIo ? S.IntName : code == kInputIo ? S.InputName : S.OutName;
}

// Runs f(); an IoError it throws ends the sort with `code`, naming the file and the reason.
template <class F>
decltype(auto) FailOnIoError(ProgramState& S, int code, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const IoError& e) {
        Fail(S, code, FileDetail(FileOfCode(S, code), e.err));
    }
}

}  // namespace merva
