// The preview pane's model: which lines of the input it shows, which columns each key row
// covers and in which colour, and how the sample sorts under the rows' keys, with the sort's own
// text rules and comparison. Plain functions, so they are tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/keys/keys.h"
#include "frontend/dialog/preview_source.h"

namespace merva {

inline constexpr std::size_t kPreviewBytes = 64u << 10;
inline constexpr std::size_t kPreviewLines = 40;
// How far past the head the reader looks for the end of a line the head cuts.
inline constexpr uint64_t kPreviewLineScan = 64ull << 20;
// The largest value the Maximum Record Length field takes.
inline constexpr uint64_t kMaxRecLenField = 2147483647;

// 200000 as "200,000".
std::string Grouped(uint64_t n);
// "the first line", "the first 40 lines", "its only line", "all 4 lines".
std::string LinesPhrase(std::size_t n, bool whole);

// The records of a file's head under the sort's text rules: CR LF ends a line, a Ctrl-Z that is
// the last byte of the file is dropped. When the head is not the whole file, a line it cuts off
// is left out, unless it is the only one.
std::vector<std::string> SplitHead(std::string_view head, bool whole, std::size_t maxLines);

// One code point per byte, so columns stay columns: control bytes as their control pictures
// (NUL as U+2400), a valid UTF-8 character in its first byte's column and a middle dot in the
// columns of its other bytes, any other byte as U+FFFD.
std::string VisibleText(std::string_view record);

// Too many control bytes for a text file.
bool LooksBinary(std::string_view head);

// Reads at most kPreviewBytes (and one more, to know whether there is more) of a regular file.
PreviewText ReadPreview(const std::string& path, std::size_t maxBytes = kPreviewBytes,
                        std::size_t maxLines = kPreviewLines);

// The rows that hold a key, as the dialog turns them into keys at Start.
KeyList RowKeys(const std::vector<PreviewRow>& rows);

// Each row's colour, 0xRRGGBB; rows 1..8.
uint32_t RowColour(int row);

std::vector<PreviewMark> KeyMarks(const std::vector<PreviewRow>& rows);

// The records in the order the sort puts them under these rows' keys (the whole record when no
// row holds one); equal records keep their order.
std::vector<std::size_t> SampleOrder(const std::vector<std::string>& records,
                                     const std::vector<PreviewRow>& rows, uint32_t recLen);

PreviewPick PickColumns(uint64_t from, uint64_t to, uint32_t recLen,
                        const std::vector<PreviewRow>& rows, int focusedRow);

class PreviewModel : public PreviewSource {
public:
    PreviewText Read(const std::string& path) const override { return ReadPreview(path); }
    PreviewLayout Layout(const PreviewText& text, const std::vector<PreviewRow>& rows,
                         uint32_t recLen) const override;
    PreviewPick Pick(uint64_t from, uint64_t to, uint32_t recLen,
                     const std::vector<PreviewRow>& rows, int focusedRow) const override {
        return PickColumns(from, to, recLen, rows, focusedRow);
    }
};

}  // namespace merva
