// What the dialog's preview pane asks of the program: the head of the input as the sort reads it,
// the key ranges drawn on it, the order of the sorted sample and where a picked range goes. The
// windowed view calls these across its library boundary, so only virtual calls and standard
// types are used here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace merva {

// One key row as the grid shows it.
struct PreviewRow {
    int64_t start = 0;
    int64_t length = 0;
    bool desc = false;
    bool noCase = false;
    bool num = false;
    bool flt = false;
};

struct PreviewText {
    enum class State { NoFile, Missing, Unreadable, NotRegular, Binary, Empty, Ready };
    State state = State::NoFile;
    // What the pane says above the lines (or instead of them).
    std::string message;
    // The first lines as the sort reads them (line ends removed), and as shown: one UTF-8 code
    // point per column, with marks for NUL and other control bytes.
    std::vector<std::string> records;
    std::vector<std::string> shown;
    // The lines read are the whole file, not only its head.
    bool whole = false;
    // A line cut at the head's limit (then the only line): its full length in bytes, and whether
    // it is longer still than the reader went to find its end.
    uint64_t cutLength = 0;
    bool cutLengthAtLeast = false;
};

// A key row's column range on the text: columns first..last, 1-based and inclusive. Ranges that
// overlap are given different lanes, so each keeps a strip of its own.
struct PreviewMark {
    int row = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    int lane = 0;
    uint32_t rgb = 0;
};

struct PreviewLayout {
    std::vector<PreviewMark> marks;
    // The lines of the sample in sorted order, as indices into records.
    std::vector<std::size_t> order;
    // Per line: longer than the record length allows.
    std::vector<bool> tooLong;
    // What the sorted view says of itself.
    std::string sampleNote;
    // The pane's one status line: what was read, and how many of the lines shown are too long
    // for the record length and the longest of them.
    std::string status;
    // The record length that holds every line shown; 0 when the present one does.
    uint32_t fitRecLen = 0;
};

// A dragged range as the key row takes it; row 0 when no row can take it.
struct PreviewPick {
    int row = 0;
    int64_t start = 0;
    int64_t length = 0;
};

class PreviewSource {
public:
    virtual ~PreviewSource() = default;
    // Reads a small head of the file; safe on any thread, never reads the whole of a large input
    // and never waits on a FIFO.
    virtual PreviewText Read(const std::string& path) const = 0;
    virtual PreviewLayout Layout(const PreviewText& text, const std::vector<PreviewRow>& rows,
                                 uint32_t recLen) const = 0;
    // Columns from..to (1-based, either order) for the focused row (1..8; 0: none has the focus)
    // or else the first row without a key.
    virtual PreviewPick Pick(uint64_t from, uint64_t to, uint32_t recLen,
                             const std::vector<PreviewRow>& rows, int focusedRow) const = 0;
};

}  // namespace merva
