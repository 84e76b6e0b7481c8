/*
 * Builds the preview of an input file and shows what the sort keys do to it. ReadPreview checks
 * the file, reads its head, splits it into records and makes a displayable form of each; whatever
 * stops it comes back as a state with a message. Layout takes that result and the dialog's key
 * rows, and adds the coloured key ranges, the sorted order of the sample and the notes on records
 * that are too long. PickColumns goes the opposite way, from a range of columns to the start and
 * length of a key row. Columns are bytes counted from 1 throughout, and VisibleText keeps the
 * displayed text in step with them.
 */
#include "frontend/dialog/preview_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/base/paths.h"
#include "engine/io/record_format.h"
#include "engine/io/fd.h"
#include "frontend/mervapm.h"

namespace merva {

namespace {

// Does not check c itself: the callers pass fixed characters or values Utf8Length has accepted.
// U+00B7 takes the two-byte branch: 0xC0 | 2 gives C2, and 0x80 | 0x37 gives B7.
void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
    // Reads without a bounds check, so i must lie inside s, and later bytes may be read only after
    // the size test below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char lead = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms, and leads above F4
    // because they would pass U+10FFFF. ASCII also yields 0 here; VisibleText deals with it before
    // calling.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A character cut off at the end of the text counts as invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char c = b(k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

PreviewText Refused(PreviewText::State state, std::string message) {
    PreviewText t;
    t.state = state;
    t.message = std::move(message);
    return t;
}

// Start counts from 1, so a row with start 0 or length 0 is an unused row and yields neither a key
// nor a mark.
bool HoldsKey(const PreviewRow& r) { return r.length != 0 && r.start >= 1; }

}  // namespace

// Splits the head into at most maxLines records, without their line ends. With whole set, head is
// the entire file and its unended last line counts too: "ab\ncd" gives "ab" and "cd". Otherwise
// "cd" may be only part of a line and is dropped.
std::vector<std::string> SplitHead(std::string_view head, bool whole, std::size_t maxLines) {
    std::vector<std::string> lines;
    if (maxLines == 0) return lines;
    LineScanner scan;
    scan.Feed(head.data(), head.size(), [&](const char* begin, uint64_t content) {
        lines.emplace_back(begin, content);
        return lines.size() < maxLines;
    });
    // Open() is asked only when the scan was not stopped early by the line limit, so what is left
    // open is the tail of head.
    if (lines.size() < maxLines && scan.Open() > 0) {
        const std::string_view rest = head.substr(head.size() - scan.Open());
        // A cut-off line is shown only when nothing else is: it then shows what the head holds.
        if (!whole && lines.empty())
            lines.emplace_back(rest);
        else if (const auto last = whole ? scan.Finish() : std::nullopt)
            lines.emplace_back(rest.substr(0, *last));
    }
    return lines;
}

// Gives one displayed character for each byte of the record, so a column on screen is a byte
// position in a key. Control bytes become their control pictures (tab, 0x09, becomes U+2409), and
// a character of n bytes is followed by n - 1 middle dots: a two-byte é takes two columns. A byte
// that starts no valid sequence becomes U+FFFD and the scan moves on by one.
std::string VisibleText(std::string_view record) {
    std::string out;
    // Three bytes of output per byte of input is the most the branches below produce.
    out.reserve(record.size() * 3);
    for (std::size_t i = 0; i < record.size();) {
        unsigned char b = static_cast<unsigned char>(record[i]);
        char32_t cp;
        if (b < 0x80) {
            PutUtf8(out, b < 0x20 ? 0x2400 + b : b == 0x7F ? 0x2421 : b);
            ++i;
        } else if (std::size_t n = Utf8Length(record, i, cp)) {
            PutUtf8(out, cp);
            for (std::size_t k = 1; k < n; ++k) PutUtf8(out, 0x00B7);
            i += n;
        } else {
            PutUtf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

bool LooksBinary(std::string_view head) {
    std::size_t control = 0;
    for (char ch : head) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (IsControl(c) && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' &&
            c != kCtrlZ)
            ++control;
    }
    // More than a tenth must be control bytes: 10 in 100 still pass as text, 11 do not. Bytes from
    // 0x80 up are not counted, so text in other encodings passes, and an empty head is not binary.
    return control * 10 > head.size();
}

std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before the 2 and one before the 5, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string LinesPhrase(std::size_t n, bool whole) {
    if (whole) return n == 1 ? "its only line" : "all " + Grouped(n) + " lines";
    return n == 1 ? "the first line" : "the first " + Grouped(n) + " lines";
}

namespace {

PreviewText OpenFailed(const std::string& name, int err) {
    using State = PreviewText::State;
    // ENOTDIR means that a part of the path is not a directory, so no file can exist under that
    // name.
    if (err == ENOENT || err == ENOTDIR) return Refused(State::Missing, name + ": no such file");
    return Refused(State::Unreadable, name + " cannot be read: " + std::strerror(err));
}

// How long the line that starts at offset 0 is, its first `from` bytes (no line end among them)
// already fed to `scan`, reading on up to `limit` bytes. nullopt when no line end came within
// the limit.
std::optional<uint64_t> LineEnd(int fd, LineScanner scan, uint64_t from, uint64_t limit) {
    // The same buffer is used for every read, so a very long line costs time but no more memory.
    // The scanner is a copy, which leaves the caller's own unchanged.
    std::string buf(1u << 20, '\0');
    std::optional<uint64_t> len;
    for (uint64_t at = from; at < limit && !len;) {
        const ssize_t n = ReadAt(fd, buf.data(), std::min<uint64_t>(buf.size(), limit - at), at);
        if (n <= 0) return scan.Finish().value_or(0);  // the file ends inside the line
        scan.Feed(buf.data(), static_cast<std::size_t>(n), [&](const char*, uint64_t content) {
            len = content;
            return false;
        });
        at += static_cast<uint64_t>(n);
    }
    return len;
}

}  // namespace

PreviewText ReadPreview(const std::string& path, std::size_t maxBytes, std::size_t maxLines) {
    using State = PreviewText::State;
    if (path.empty()) return Refused(State::NoFile, "No input file");
    if (path == kStdName)
        return Refused(State::NotRegular, "Standard input: its lines are read only by the sort");
    const std::string name = BaseName(path);
    // The type is looked at before anything is opened: even a non-blocking open of a FIFO lets
    // a waiting writer go on, and closing it again ends that writer by SIGPIPE, its data lost.
    const Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!at) return OpenFailed(name, errno);
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return OpenFailed(name, errno);
    if (S_ISDIR(st.st_mode)) return Refused(State::NotRegular, name + " is a directory");
    // A stream gives its lines once: taking them here would take them from the sort.
    if (!S_ISREG(st.st_mode))
        return Refused(State::NotRegular,
                       name + " is not a regular file: its lines are read only by the sort");
    // The file looked at, opened through its descriptor, so nothing put under its name since
    // is opened instead.
    Fd in(::open(("/proc/self/fd/" + std::to_string(at.get())).c_str(),
                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in && errno == ENOENT) {
        // No /proc: by name, and only the file that was looked at.
        in.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        // Device and inode number together identify a file; if either differs, the name now leads
        // to another one.
        struct stat now {};
        if (in && (::fstat(in.get(), &now) != 0 || now.st_dev != st.st_dev ||
                           now.st_ino != st.st_ino))
            return Refused(State::Unreadable, name + " changed while it was being read");
    }
    if (!in) return OpenFailed(name, errno);
    const int fd = in.get();
    // The extra byte tells whether the file goes on: with maxBytes 100, reading 101 bytes means
    // the head is not the whole file. It is cut off again before the head is used.
    std::string head(maxBytes + 1, '\0');
    const ssize_t read = ReadFullAt(fd, head.data(), head.size(), 0);
    if (read < 0) return Refused(State::Unreadable, name + " cannot be read: " + std::strerror(errno));
    const auto got = static_cast<std::size_t>(read);
    const bool headWhole = got <= maxBytes;
    head.resize(std::min(got, maxBytes));
    if (LooksBinary(head)) return Refused(State::Binary, name + " does not look like a text file");
    PreviewText t;
    t.records = SplitHead(head, headWhole, maxLines);
    if (t.records.empty()) return Refused(State::Empty, name + " is empty");
    // Split once more with room for one more line, because records stops at maxLines and cannot
    // tell whether others follow. With maxLines 3, a file of four lines gives 4 here and so is not
    // whole.
    t.whole = headWhole && SplitHead(head, true, maxLines + 1).size() <= maxLines;
    t.state = State::Ready;
    t.message = name + ": " + LinesPhrase(t.records.size(), t.whole);
    // The test for a newline matters when maxLines is 1: a single record may then be a complete
    // line with more lines after it, and its length is already known.
    if (!headWhole && t.records.size() == 1 && head.find('\n') == std::string::npos) {
        // The only line runs past the head: how far it goes is found without keeping it.
        LineScanner scan;
        // Brings the scanner to the end of the head, so that LineEnd can read on from there and
        // still count the line from its start.
        scan.Feed(head.data(), head.size(), [](const char*, uint64_t) { return false; });
        std::optional<uint64_t> end = LineEnd(fd, scan, head.size(), kPreviewLineScan);
        // When the limit is reached first, cutLength is only a lower bound, and cutLengthAtLeast
        // says so to Layout.
        t.cutLength = end ? *end : kPreviewLineScan;
        t.cutLengthAtLeast = !end;
        t.message += ", shown up to column " + Grouped(t.records[0].size()) + " of " +
                     (t.cutLengthAtLeast ? "more than " : "") + Grouped(t.cutLength);
    }
    // shown[i] belongs to records[i]; sorting and length checks use the raw bytes, not the
    // displayed form.
    for (const std::string& r : t.records) t.shown.push_back(VisibleText(r));
    return t;
}

// Turns the rows in use into the key list for comp, in row order. Unused rows are skipped, so a
// key's index in the list need not match its row number.
KeyList RowKeys(const std::vector<PreviewRow>& rows) {
    KeyList keys;
    for (std::size_t r = 0; r < rows.size() && r < static_cast<std::size_t>(ids::kKeyRows); ++r) {
        const PreviewRow& row = rows[r];
        if (!HoldsKey(row)) continue;
        KEYENTRY k;
        // Rows count columns from 1 and keys from 0: start 5 becomes Begin 4.
        k.Begin = static_cast<uint32_t>(row.start - 1);
        k.Len = static_cast<uint32_t>(row.length);
        k.Order = row.desc ? 'd' : 'a';
        k.Case = row.noCase ? 'i' : 'c';
        // Floating point wins when both flags are set.
        k.Num = row.flt ? 'f' : row.num ? 'l' : 'n';
        keys.push_back(k);
    }
    return keys;
}

uint32_t RowColour(int row) {
    // Eight hues told apart also by most colour-blind eyes, light enough for text over them.
    static constexpr uint32_t kColours[] = {0xE69F00, 0x56B4E9, 0x009E73, 0xF0E442,
                                            0x0072B2, 0xD55E00, 0xCC79A7, 0x999999};
    // Rows count from 1; one outside 1 to 8 gets black. The 8 has to match the number of colours
    // in the table.
    return row >= 1 && row <= 8 ? kColours[row - 1] : 0x000000;
}

std::vector<PreviewMark> KeyMarks(const std::vector<PreviewRow>& rows) {
    std::vector<PreviewMark> marks;
    for (std::size_t r = 0; r < rows.size() && r < static_cast<std::size_t>(ids::kKeyRows); ++r) {
        if (!HoldsKey(rows[r])) continue;
        PreviewMark m;
        // The row's own number, not its place among the marks, so an unused row does not change
        // the colours of those after it.
        m.row = static_cast<int>(r) + 1;
        m.first = static_cast<uint64_t>(rows[r].start);
        // Both ends are inclusive: start 5 with length 3 covers columns 5 to 7.
        m.last = m.first + static_cast<uint64_t>(rows[r].length) - 1;
        m.rgb = RowColour(m.row);
        // The lowest lane no overlapping earlier range is in.
        for (bool taken = true; taken; ) {
            taken = false;
            // Begins again at the first mark after each step up, since a mark already passed may
            // lie in the new lane. With ranges 1-10, 5-7 and 6-12, the second moves up one lane
            // and the third two.
            for (const PreviewMark& o : marks)
                if (o.lane == m.lane && o.first <= m.last && m.first <= o.last) {
                    ++m.lane;
                    taken = true;
                    break;
                }
        }
        marks.push_back(m);
    }
    return marks;
}

// Returns indices into records, the first in sorted order at the front, and leaves the records
// where they are.
std::vector<std::size_t> SampleOrder(const std::vector<std::string>& records,
                                     const std::vector<PreviewRow>& rows, uint32_t recLen) {
    KeyList keys = RowKeys(rows);
    if (keys.empty()) {
        // The sort's default key, over the whole record slot.
        uint64_t len = recLen;
        // With no record length given, the slot is taken as the longest record plus one byte: 80
        // for a longest line of 79.
        if (len == 0)
            for (const std::string& r : records) len = std::max<uint64_t>(len, r.size() + 1);
        KEYENTRY k;
        k.Begin = 0;
        // Capped because Len holds 32 bits.
        k.Len = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
        keys.push_back(k);
    }
    std::vector<Rec> recs;
    // Each Rec points into the strings of records, so nothing is copied and records must stay
    // unchanged during the sort.
    for (const std::string& r : records) recs.push_back({r.data(), r.size()});
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort leaves records with equal keys in file order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return comp(keys, &recs[a], &recs[b]) < 0;
    });
    return order;
}

PreviewPick PickColumns(uint64_t from, uint64_t to, uint32_t recLen,
                        const std::vector<PreviewRow>& rows, int focusedRow) {
    PreviewPick p;
    if (recLen == 0) return p;  // the rows take nothing but 0 then
    // A focused row is taken even if it already holds a key. Otherwise the first unused row is,
    // and a row missing from rows counts as unused. If there is none, the pick comes back with row
    // 0.
    if (focusedRow >= 1 && focusedRow <= ids::kKeyRows) {
        p.row = focusedRow;
    } else {
        for (std::size_t r = 0; r < static_cast<std::size_t>(ids::kKeyRows); ++r)
            if (r >= rows.size() || !HoldsKey(rows[r])) {
                p.row = static_cast<int>(r) + 1;
                break;
            }
        if (p.row == 0) return p;
    }
    // The two ends may come in either order and are held within 1 to recLen. From 12 to 5 with
    // recLen 10 gives columns 5 to 10, so start 5 and length 6. A range wholly past the end
    // becomes the last column alone.
    uint64_t first = std::clamp<uint64_t>(std::min(from, to), 1, recLen);
    uint64_t last = std::clamp<uint64_t>(std::max(from, to), 1, recLen);
    p.start = static_cast<int64_t>(first);
    p.length = static_cast<int64_t>(last - first + 1);
    return p;
}

PreviewLayout PreviewModel::Layout(const PreviewText& text, const std::vector<PreviewRow>& rows,
                                   uint32_t recLen) const {
    PreviewLayout l;
    l.marks = KeyMarks(rows);
    l.order = SampleOrder(text.records, rows, recLen);
    std::size_t over = 0;
    uint64_t longest = 0;
    for (std::size_t i = 0; i < text.records.size(); ++i) {
        uint64_t len = text.records[i].size();
        // A cut-off line has only its beginning in records, so its measured length is used
        // instead. ReadPreview sets cutLength only when there is a single record, hence index 0.
        if (i == 0 && text.cutLength > len) len = text.cutLength;
        // One byte of the record length is not available for content: with recLen 80, 79
        // characters fit and 80 do not. Testing recLen > 0 first keeps the subtraction from
        // wrapping and means that 0 sets no limit.
        bool tooLong = recLen > 0 && len > recLen - 1;
        // Indexed like records, in file order, and not like order.
        l.tooLong.push_back(tooLong);
        if (tooLong) ++over, longest = std::max(longest, len);
    }
    const std::size_t n = text.records.size();
    l.sampleNote = text.whole ? (n == 1 ? "The file's only line" : "All " + Grouped(n) + " lines of the file") +
                                    std::string(", sorted by these keys")
                              : "A sample of " + LinesPhrase(n, false) + "; Start sorts the whole file";
    l.status = text.message;
    if (over > 0) {
        const std::string chars = (text.cutLengthAtLeast && longest == text.cutLength ? "more than " : "") +
                                  Grouped(longest) + " characters";
        if (n == 1)
            l.status += "; it is longer than the record length allows: " + chars;
        else if (over == 1)
            l.status += "; 1 of them is longer than the record length allows: " + chars;
        else
            l.status += "; " + Grouped(over) + " of them are longer than the record length allows, the longest " + chars;
        // A fitting record length is offered only when the longest line's length is known exactly
        // and the result does not exceed kMaxRecLenField. A longest line of 120 gives 121.
        if (!text.cutLengthAtLeast && longest + 1 <= kMaxRecLenField)
            l.fitRecLen = static_cast<uint32_t>(longest + 1);
    }
    return l;
}

}  // namespace merva
