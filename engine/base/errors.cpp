/*
 * Turns failure codes into the exceptions that carry them. Fail looks its text up through ErrMsg,
 * a linear scan of one constant table, and throws SortFailure, whose constructor cuts the message
 * and copies what it is given. InvalArgu throws the same type but builds its own text. FileDetail
 * makes a string that fits the detail of either.
 */
#include "engine/base/errors.h"

#include <cstring>


namespace merva {

namespace {

struct CodeText {
    int code;
    const char* msg;
};

// Searched from the top, so the order is free as long as no code is listed twice; the first match
// would win.
constexpr CodeText kTable[] = {
    {kRecordTooLong, "Error: Maximum Record length exceeded in record\n"},
    {kBadArgument, "Bad Argument: %s"},
    {kNoDisplay, "no display available; use -c to sort unattended"},
    {kNotSorted, "Not in sort order"},
    {kOutBuffAlloc, "Out Buff Alloc"},
    {kInputIo, "Error: I/O error on input file\n"},
    {kWorkReopen, "Error freeing input file"},
    {kOutputIo, "I/O error on output file"},
    {kNoSpaceOutput, "Not Enough Diskspace on Output File Drive"},
    {kNoSpaceWork, "Not Enough Diskspace on Work Disk Drive"},
    {kNoSpaceBoth, "Not Enough Diskspace on Output File Drive and Work Drive"},
    {kBufferInit, "Memory Error: Buffer Init"},
    {kCreateOutputOnePass, "Unable to create output file\n"},
    {kCreateWork, "Unable to create temporay sort file"},
    {kWorkIo, "I/O error on intermediate file"},
    {kCreateOutputMerge, "Unable to create output file"},
    {kKeyEntryArgs, "Memroy Error: Key Entry"},
    {kMergeArray, "Memory Error: Merge Array"},
    {kMergeItem, "Memory error: Merge Item"},
    {kMergeBuffer, "Memory Error: Merge Buffer"},
    {kOutBufArray, "Memory Error: Out Buf Array Alloc"},
    {kInitData, "Memory Error: Init of Data"},
    {kKeyEntryDialog, "Memory Error: Key Entry"},
    {kOpenInput, "Unable to open input file"},
    {kInitSortArray, "Memory Error: Init of Sort Array"},
    {kSortBuffer, "Memroy Error: Sort Buffer"},
    {kMergeEntry, "Memory Error: Merge Entry"},
    {kThreadStart, "Unable to start the sort"},
};

}  // namespace

std::string FileDetail(std::string_view file, int err) {
    const char* why = std::strerror(err);
    std::string d;
    d.reserve(file.size() + 2 + std::strlen(why));
    d.append(file).append(": ").append(why);
    return d;
}

const char* ErrMsg(int code) {
    for (const auto& e : kTable)
        if (e.code == code) return e.msg;
    return nullptr;
}

SortFailure::SortFailure(int c, std::string_view msg, std::string_view why)
    : code(c), message(msg.substr(0, kMsgSize - 1)), detail(why) {}

void Fail(int code, std::string_view detail) {
    // An unknown code gives an empty message here, since a string_view must not be built from a
    // null pointer.
    const char* msg = ErrMsg(code);
    throw SortFailure(code, msg ? msg : "", detail);
}

void InvalArgu(std::string_view arg, std::string_view detail) {
    // The prefix is 14 characters, which leaves 85 for the argument. The table's text for this
    // code holds a %s that Fail would throw unfilled, so the message is put together here.
    std::string msg = "Bad Argument: ";
    msg.append(arg.substr(0, 99 - msg.size()));
    throw SortFailure(kBadArgument, msg, detail);
}

}  // namespace merva
