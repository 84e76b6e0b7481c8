// Turning the stream layer's IoError into the failure code of the step that met it.
#pragma once

#include <utility>

#include "engine/errors.h"
#include "engine/text_stream.h"

namespace merva {

// Runs f(); an IoError it throws ends the sort with `code`.
template <class F>
decltype(auto) FailOnIoError(ProgramState& S, int code, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const IoError&) {
        Fail(S, code);
    }
}

}  // namespace merva
