// Turning the stream layer's IoError into the failure code of the step that met it.
#pragma once

#include <string_view>
#include <utility>

#include "engine/base/errors.h"
#include "engine/io/text_stream.h"

namespace merva {

// Runs f(); an IoError it throws ends the sort with `code`, naming `file` and the reason.
template <class F>
decltype(auto) FailOnIoError(int code, std::string_view file, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const IoError& e) {
        Fail(code, FileDetail(file, e.err));
    }
}

}  // namespace merva
