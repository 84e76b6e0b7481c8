/*
 * Turns a failure code into recorded state, a disk cleared of leftovers and an exception. Fail and
 * InvalArgu store the code and detail in ProgramState and pass the message to DispErrMsg, which
 * keeps it, runs RemoveSortFiles and throws. The code must be set before DispErrMsg runs, since
 * the exception carries S.errcode and nothing else; the texts stay in the state for the catcher.
 */
#include "engine/errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/state.h"

namespace merva {

namespace {

struct CodeText {
    int code;
    const char* msg;
};

// ErrMsg hands these texts out as they stand, so the %s is not filled in; InvalArgu builds its own
// message instead.
constexpr CodeText kTable[] = {
    {kRecordTooLong, "Error: Maximum Record length exceeded in record\n"},
    {kBadArgument, "Bad Argument: %s"},
    {kNoDisplay, "no display available; use -c to sort unattended"},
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

// An inode number is unique only within its device, so both must match; two hard links to one file
// then count as the same.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// Work names are cleared once unlinked, so a second call skips them. Unlink errors are ignored.
void RemoveSortFiles(ProgramState& S) {
    if (!S.IntName.empty()) {
        ::unlink(S.IntName.c_str());
        S.IntName.clear();
    }
    if (!S.TmpOutName.empty()) {
        ::unlink(S.TmpOutName.c_str());
        S.TmpOutName.clear();
    }
    if (!S.OutName.empty()) {
        // A stale result must not survive a failed sort, but the input is never touched and a
        // device or FIFO named as output is not ours to delete. Links are followed to the file
        // that would have been replaced.
        struct stat out {};
        if (::stat(S.OutName.c_str(), &out) == 0 && S_ISREG(out.st_mode)) {
            struct stat in {};
            // An input without a name, or one that stat cannot find, counts as different, and the
            // output is then removed.
            bool isInput = !S.InputName.empty() && ::stat(S.InputName.c_str(), &in) == 0 &&
                           SameFile(in, out);
            if (!isInput) {
                // unlink on a symbolic link would remove only the link, so the target's path is
                // resolved first.
                char resolved[kMaxPath + 2];
                if (::realpath(S.OutName.c_str(), resolved))
                    ::unlink(resolved);
                else
                    ::unlink(S.OutName.c_str());
            }
        }
    }
}

void DispErrMsg(ProgramState& S, std::string_view msg) {
    S.G_Msg.assign(msg.substr(0, kMsgSize - 1));
    RemoveSortFiles(S);
    throw SortFailure(S.errcode);
}

// The code must be in kTable: ErrMsg gives nullptr for others, and a string_view cannot be built
// from that.
void Fail(ProgramState& S, int code, std::string_view detail) {
    S.errcode = code;
    S.G_Detail.assign(detail);
    DispErrMsg(S, ErrMsg(code));
}

void InvalArgu(ProgramState& S, std::string_view arg, std::string_view detail) {
    S.errcode = kBadArgument;
    S.G_Detail.assign(detail);
    std::string msg = "Bad Argument: ";
    // The limit covers the whole message: the prefix takes 14 characters, so a 200-character
    // argument keeps its first 85.
    msg.append(arg.substr(0, 99 - msg.size()));
    DispErrMsg(S, msg);
}

}  // namespace merva
