// How a sort's end becomes its report, the same for every kind of job.
#pragma once

#include <exception>
#include <new>

#include "engine/base/errors.h"
#include "engine/driver/sort.h"

namespace merva {

// Runs body() and keeps what ended it in `report`: a failure's code, message and detail (and,
// for an output error, whether readerGone() says nobody reads the output), a stop request, or
// anything else as code 41. Memory that ran out where no site gave it a code is `memoryCode`.
template <class Body, class ReaderGone>
void ReportEnd(SortReport& report, int memoryCode, Body&& body, ReaderGone&& readerGone) {
    try {
        try {
            body();
        } catch (const std::bad_alloc&) {
            Fail(memoryCode);
        } catch (const SortFailure&) {
            throw;
        } catch (const SortCancelled&) {
            throw;
        } catch (const std::exception& e) {
            // Nothing else may end the process: whatever it was is a failure with its text.
            throw SortFailure(kThreadStart, ErrMsg(kThreadStart), e.what());
        }
    } catch (const SortFailure& f) {
        report.code = f.code;
        report.message = f.message;
        report.detail = f.detail;
        report.outputReaderGone = f.code == kOutputIo && readerGone();
    } catch (const SortCancelled&) {
        report.cancelled = true;
    } catch (...) {
        // No memory even for the failure's text: still an end, not a crash.
        report.code = kThreadStart;
    }
}

}  // namespace merva
