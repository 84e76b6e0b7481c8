#include "frontend/args/show_keys.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/input/records.h"
#include "engine/input/stream_input.h"
#include "engine/io/text_stream.h"
#include "frontend/core/report.h"

namespace merva {

namespace {

constexpr uint64_t kShownLines = 10;
// Wider lines are cut here, and so are their key rows: the columns stay readable.
constexpr std::size_t kShownColumns = 200;

// A record's bytes, one column each: control characters become '.' so columns stay aligned.
std::string Visible(std::string_view line) {
    std::string out(line.substr(0, kShownColumns));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    if (line.size() > kShownColumns) out += "...";
    return out;
}

std::string KeyName(const KEYENTRY& k, std::size_t i, const std::vector<std::string>& args) {
    if (i < args.size() && !args[i].empty()) return args[i];
    return "-k" + std::to_string(k.Begin + 1) + ":" + std::to_string(k.Len);
}

// The key's columns under a line of `width` columns: '^' on each, and where the field goes past
// the line's end, '~' up to the end of the field as shown.
std::string Marks(const KEYENTRY& k, std::size_t width) {
    const std::size_t begin = std::min<std::size_t>(k.Begin, kShownColumns);
    const std::size_t end = std::min<uint64_t>(uint64_t{k.Begin} + k.Len, kShownColumns);
    std::string row(begin, ' ');
    for (std::size_t c = begin; c < end; ++c) row.push_back(c < width ? '^' : '~');
    if (uint64_t{k.Begin} + k.Len > kShownColumns) row += "...";
    return row;
}

}  // namespace

int ShowKeys(const ProgramState& S, std::FILE* to) {
    const Fd file = OpenInput(S.InputName);
    if (!file) {
        PrintFailure(ErrMsg(kOpenInput), FileDetail(S.InputName, errno));
        return kOpenInput;
    }
    TextReader reader(file.get(), false);
    TextReader* const in = &reader;
    const std::vector<KEYENTRY> keys = S.Keys.ToVector();
    // Unattended, the length is not derived before the sort: here as the sort would derive it.
    uint64_t recLen = S.RecLen;
    if (recLen == 0 && S.InputName != kStdName)
        recLen = S.Longest ? GetLongestRecLen(S.InputName) : GetRecLen(S.InputName);
    // Still 0 for standard input: its first line sets it, or with --longest its longest.
    const bool longestOfStream = recLen == 0 && S.Longest;
    uint64_t longest = 0;
    uint64_t line = 0;
    uint64_t longerAt = 0, longerLen = 0;
    try {
        std::string_view v;
        while (in->ReadLine(v) != TextReader::Line::End) {
            ++line;
            longest = std::max<uint64_t>(longest, v.size());
            if (line == 1 && recLen == 0 && !longestOfStream) recLen = std::min<uint64_t>(v.size() + 2, kMaxRecLen);
            if (line <= kShownLines) {
                const std::string shown = Visible(v);
                std::fprintf(to, "%6llu  %s\n", static_cast<unsigned long long>(line),
                             shown.c_str());
                const std::size_t width = std::min(v.size(), kShownColumns);
                if (keys.empty())
                    std::fprintf(to, "%6s  %s  whole record\n", "",
                                 std::string(width, '^').c_str());
                for (std::size_t i = 0; i < keys.size(); ++i)
                    std::fprintf(to, "%6s  %s  key %zu %s\n", "", Marks(keys[i], width).c_str(),
                                 i + 1, KeyName(keys[i], i, S.KeyArgs).c_str());
            }
            if (!longestOfStream && v.size() + 1 > recLen) {
                longerAt = line;
                longerLen = v.size();
                break;
            }
        }
    } catch (const IoError& e) {
        PrintFailure(ErrMsg(kInputIo), FileDetail(S.InputName, e.err));
        return kInputIo;
    }
    if (longestOfStream) recLen = std::min<uint64_t>(longest + 2, kMaxRecLen);
    std::fprintf(to, "record length %llu (line end included)\n",
                 static_cast<unsigned long long>(recLen));
    if (longerAt)
        std::fprintf(to, "line %llu is %llu characters, longer than the record length allows; %s\n",
                     static_cast<unsigned long long>(longerAt),
                     static_cast<unsigned long long>(longerLen),
                     TooLongDetail(longerAt, longerLen).c_str());
    else
        std::fprintf(to, "no line is longer than the record length allows\n");
    return std::fflush(to) == 0 && !std::ferror(to) ? 0 : kOutputIo;
}

}  // namespace merva
