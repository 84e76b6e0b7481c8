// Every failure code and its message, and the one routine every failure goes through.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace merva {

struct ProgramState;

enum ErrCode : int {
    kRecordTooLong = 1,
    kBadArgument = 2,
    kNoDisplay = 3,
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

// Thrown by DispErrMsg once the failure is recorded; whoever runs the sort or the command line
// catches it and reports it as its mode requires. What the sort made on disk goes with the
// objects that own it as the exception unwinds (a file under the output name is never touched).
struct SortFailure : std::exception {
    int code;
    explicit SortFailure(int c) : code(c) {}
    const char* what() const noexcept override { return "sort failure"; }
};

// Thrown when the worker sees a stop request (Cancel or a signal).
struct SortCancelled : std::exception {
    const char* what() const noexcept override { return "sort cancelled"; }
};

// Keeps msg in G_Msg, then throws SortFailure with errcode. G_Detail is left as the caller set it.
[[noreturn]] void DispErrMsg(ProgramState& S, std::string_view msg);

// errcode = code, G_Detail = detail (the reason behind the message, or nothing), then DispErrMsg
// with the code's message.
[[noreturn]] void Fail(ProgramState& S, int code, std::string_view detail = {});

// errcode = 2 and "Bad Argument: <arg>" (the argument cut at 99 characters), with what is wrong
// with it as the detail when known.
[[noreturn]] void InvalArgu(ProgramState& S, std::string_view arg, std::string_view detail = {});

// "<file>: <strerror(err)>", the detail of a failure on a file.
std::string FileDetail(std::string_view file, int err);

}  // namespace merva
