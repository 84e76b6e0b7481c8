// Every failure code and its message, and the one routine every failure goes through.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace merva {

enum ErrCode : int {
    kRecordTooLong = 1,
    kBadArgument = 2,
    kNoDisplay = 3,
    kNotSorted = 4,
    kOutBuffAlloc = 8,
    kInputIo = 10,
    kWorkReopen = 11,
    kOutputIo = 12,
    kNoSpaceOutput = 13,
    kNoSpaceWork = 14,
    kNoSpaceBoth = 15,
    kBufferInit = 16,
    kCreateOutputOnePass = 17,
    kCreateWork = 18,
    kWorkIo = 19,
    kCreateOutputMerge = 20,
    kKeyEntryArgs = 30,
    kMergeArray = 31,
    kMergeItem = 32,
    kMergeBuffer = 33,
    kOutBufArray = 34,
    kInitData = 35,
    kKeyEntryDialog = 36,
    kOpenInput = 37,
    kInitSortArray = 38,
    kSortBuffer = 39,
    kMergeEntry = 40,
    kThreadStart = 41,
};

// The message of a code, exactly as the user sees it; nullptr for an unknown code.
const char* ErrMsg(int code);

// Thrown for every failure of a sort or of its settings, with all the user is told: the code,
// its message and the reason behind it. Whoever runs the sort or the command line catches it and
// reports it as its mode requires. What the sort made on disk goes with the objects that own it
// as the exception unwinds (a file under the output name is never touched).
struct SortFailure : std::exception {
    int code;
    std::string message;  // at most kMsgSize - 1 characters
    std::string detail;   // a second line that says why, or empty
    SortFailure(int c, std::string_view msg, std::string_view why = {});
    const char* what() const noexcept override { return message.c_str(); }
};

// Thrown when the worker sees a stop request (Cancel or a signal).
struct SortCancelled : std::exception {
    const char* what() const noexcept override { return "sort cancelled"; }
};

// A failure message keeps at most this many characters.
inline constexpr std::size_t kMsgSize = 200;

// Throws SortFailure with the code's message and `detail` (the reason, or nothing).
[[noreturn]] void Fail(int code, std::string_view detail = {});

// Code 2 and "Bad Argument: <arg>" (the argument cut at 99 characters), with what is wrong with
// it as the detail when known.
[[noreturn]] void InvalArgu(std::string_view arg, std::string_view detail = {});

// "<file>: <strerror(err)>", the detail of a failure on a file.
std::string FileDetail(std::string_view file, int err);

}  // namespace merva
