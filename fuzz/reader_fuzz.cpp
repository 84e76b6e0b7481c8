// The batch reader and the text stream on arbitrary file contents, against a plain model of the
// read conversions and the record-length rule.
//
// Input: a first line "RecLen budget unused block seekSeed copies [key tokens...]" (numbers
// decimal, any of them may be missing), then the bytes of the file. The budget sizes the batch
// (small figures give many batches); the third number, once a line estimate, is read and no
// longer used, so older inputs keep their meaning; block is the stream's buffer size;
// a nonzero seek seed makes the stream jump between record boundaries while it reads; copies
// repeats the bytes, so that a file can grow past the size from which a batch is scanned by
// several threads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/keys/keys.h"
#include "engine/input/records.h"
#include "engine/base/sizing.h"
#include "engine/io/text_stream.h"
#include "engine/runtime/control.h"
#include "fuzz/fuzz_util.h"
#include "tests/reference.h"

using namespace merva;
using merva::fuzz::Mismatch;
using merva::fuzz::Show;

namespace {

// The largest file the copies make: a little beyond the 4 MiB from which a batch is scanned by
// several threads.
constexpr uint64_t kMaxFile = (4u << 20) + (256u << 10);
constexpr uint64_t kMaxBigLines = 100000;

struct Line {
    std::string_view content;  // without its line end, in the file's bytes
    uint64_t end;              // physical offset just after it (and its line end)
};

// What reading the file must give: LF and CR LF end a line, a lone CR and NUL are data, a Ctrl-Z
// as the very last byte is no data, a last line without a line end is a line.
struct Model {
    std::vector<Line> lines;
    uint64_t dataEnd = 0;  // where the data ends: the file size, less a final Ctrl-Z
};

MERVA_NO_COVERAGE Model Read(std::string_view bytes) {
    Model m;
    uint64_t n = bytes.size();
    if (n > 0 && bytes[n - 1] == '\x1a') --n;
    m.dataEnd = n;
    uint64_t start = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') continue;
        uint64_t stop = i;
        if (stop > start && bytes[stop - 1] == '\r') --stop;
        m.lines.push_back({bytes.substr(start, stop - start), i + 1});
        start = i + 1;
    }
    if (start < n) m.lines.push_back({bytes.substr(start, n - start), n});
    return m;
}

// Rewrites the file in place: truncating a file to nothing before each rewrite makes some file
// systems write it out on close, which would slow every run down to the disk's pace.
void WriteFile(const std::string& path, std::string_view bytes) {
    static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) Mismatch("cannot create " + path);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) Mismatch("cannot write " + path);
        done += static_cast<std::size_t>(w);
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) Mismatch("cannot truncate " + path);
}

struct Rng {
    uint64_t x;
    uint64_t operator()() {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return x >> 33;
    }
};

struct Params {
    uint32_t RecLen;
    uint64_t budget, block, seekSeed;
    std::vector<KEYENTRY> keys;
    std::string text;  // for reports
};

void SkipBlanks(std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
}

std::string Context(const Params& p, std::string_view file) {
    return "(" + p.text + ") file " + Show(file);
}

MERVA_NO_COVERAGE void CheckBatches(const Params& p, const std::string& path, std::string_view file,
                  const Model& m, std::size_t firstTooLong) {
    BatchInput in;
    in.name = path;
    in.recLen = p.RecLen;
    in.end = file.size();  // the input's size when the sort began, as the driver sets it
    // The batch reader reads through the stream's descriptor only, so its buffer can be small.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Mismatch("cannot open " + path);
    const TextReader owner(fd, true, 16);
    in.fd = fd;
    SortArea A;
    InitSortArea(A, p.RecLen, p.budget);
    SortControl ctl;
    // Every batch looks at up to a window of bytes, however few records it takes; keep the
    // figures where that stays quick. A batch but the last fills the area but for one record.
    const uint64_t lines = m.lines.size();
    const uint64_t fill = SatSub(p.budget, uint64_t{p.RecLen} + 1 + kEntryBytes);
    const uint64_t batches =
        std::min(lines, SatAdd(file.size(), lines * kEntryBytes) / std::max<uint64_t>(fill, 1)) + 2;
    if (batches * std::min<uint64_t>(A.windowBytes, file.size()) > (64u << 20)) return;
    // Whether the records [done, done + k] of a batch from `from` fit an area and a window of
    // `room` bytes: a batch takes them all if it can, and always its first one. A last line
    // without a line end is whole only in a window that reaches the file's end.
    const auto fits = [&](std::size_t done, std::size_t k, uint64_t from, uint64_t room) {
        const uint64_t end = m.lines[done + k].end;
        const bool ended = end > 0 && file[end - 1] == '\n';
        const uint64_t seen = (ended ? end : file.size()) - from;
        return k == 0 || (seen <= room && end - from + (k + 1) * kEntryBytes <= p.budget);
    };
    const KeyEncoder enc(p.keys);
    const std::size_t npos = std::string::npos;

    std::size_t done = 0;  // records delivered so far
    for (std::size_t batch = 0;; ++batch) {
        if (batch > m.lines.size() + 2) Mismatch("batch reader makes no progress " + Context(p, file));
        const uint64_t before = in.next;
        // What the window may show beside the previous batch's entries.
        const uint64_t room = std::clamp(SatSub(p.budget, A.capacity * kEntryBytes),
                                         A.leastWindow, A.windowBytes);
        uint64_t n = 0;
        try {
            n = FillSortArray(A, in, enc, 3, true, ctl);
        } catch (const SortFailure& f) {
            if (f.code != kRecordTooLong)
                Mismatch("batch reader failed with code " + std::to_string(f.code) + " " +
                         Context(p, file));
            // The failing batch is the one that would hold the first record that is too long.
            if (firstTooLong == npos || firstTooLong < done ||
                !fits(done, firstTooLong - done, before, room))
                Mismatch("code 1 at record " + std::to_string(done) + ", first too long " +
                         (firstTooLong == npos ? "none" : std::to_string(firstTooLong)) + " " +
                         Context(p, file));
            return;
        }
        if (n == 0) {
            if (done != m.lines.size())
                Mismatch("batch reader ended after " + std::to_string(done) + " of " +
                         std::to_string(m.lines.size()) + " records " + Context(p, file));
            if (firstTooLong != npos)
                Mismatch("record " + std::to_string(firstTooLong) + " is too long but was not refused " +
                         Context(p, file));
            if (in.next != file.size())
                Mismatch("NextAdr " + std::to_string(in.next) + " at the end of a file of " +
                         std::to_string(file.size()) + " bytes " + Context(p, file));
            if (FillSortArray(A, in, enc, 1, true, ctl) != 0 || in.next != file.size())
                Mismatch("a read past the end gave records " + Context(p, file));
            return;
        }
        // The batch ends where its records and their entries fill the area, or the window.
        if (n != A.count || n > A.capacity || done + n > m.lines.size() ||
            !fits(done, n - 1, before, room) ||
            (done + n < m.lines.size() && fits(done, n, before, room)))
            Mismatch("batch of " + std::to_string(n) + " records (capacity " +
                     std::to_string(A.capacity) + ") after " + std::to_string(done) + " of " +
                     std::to_string(m.lines.size()) + " " + Context(p, file));
        for (uint64_t i = 0; i < n; ++i) {
            const Line& want = m.lines[done + i];
            const Rec got = A[i];
            if (got.view() != want.content)
                Mismatch("record " + std::to_string(done + i) + " read as " + Show(got.view()) +
                         ", expected " + Show(want.content) + " " + Context(p, file));
            if (done + i == firstTooLong)
                Mismatch("record " + std::to_string(firstTooLong) + " is too long but was read " +
                         Context(p, file));
            if (A.entries()[i].prefix != enc.Prefix(got))
                Mismatch("stale key prefix for record " + std::to_string(done + i) + " " +
                         Context(p, file));
        }
        done += n;
        if (in.next != m.lines[done - 1].end || in.next <= before)
            Mismatch("NextAdr " + std::to_string(in.next) + " after record " +
                     std::to_string(done - 1) + ", which ends at " +
                     std::to_string(m.lines[done - 1].end) + " " + Context(p, file));
    }
}

MERVA_NO_COVERAGE void CheckStream(const Params& p, const std::string& path, std::string_view file, const Model& m,
                 uint64_t maxContent) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Mismatch("cannot open " + path);
    TextReader r(fd, true, static_cast<std::size_t>(p.block));
    Rng rng{p.seekSeed};
    auto limit = [&] { return maxContent == UINT64_MAX ? "none" : std::to_string(maxContent); };
    std::size_t idx = 0;
    const std::size_t steps = 3 * m.lines.size() + 8;
    for (std::size_t step = 0; step < steps; ++step) {
        if (p.seekSeed && rng() % 4 == 0) {
            idx = rng() % (m.lines.size() + 1);
            r.Seek(idx == 0 ? 0 : m.lines[idx - 1].end);
        }
        std::string_view content;
        const TextReader::Line res = r.ReadLine(content, maxContent);
        auto where = [&] {
            return " at line " + std::to_string(idx) + ", limit " + limit() + " " + Context(p, file);
        };
        if (idx == m.lines.size()) {
            if (res != TextReader::Line::End) Mismatch("no end of file" + where());
            if (r.Tell() != m.dataEnd)
                Mismatch("Tell " + std::to_string(r.Tell()) + " at the end, data ends at " +
                         std::to_string(m.dataEnd) + where());
            if (!p.seekSeed) {
                if (r.ReadLine(content, maxContent) != TextReader::Line::End)
                    Mismatch("a line after the end" + where());
                return;
            }
            continue;
        }
        const Line& want = m.lines[idx];
        if (want.content.size() > maxContent) {
            if (res != TextReader::Line::TooLong) Mismatch("a line too long was not refused" + where());
        } else {
            if (res != TextReader::Line::Ok)
                Mismatch(std::string(res == TextReader::Line::End ? "early end" : "refused") + where());
            if (content != want.content)
                Mismatch("line read as " + Show(content) + ", expected " + Show(want.content) + where());
        }
        if (r.Tell() != want.end)
            Mismatch("Tell " + std::to_string(r.Tell()) + ", line ends at " +
                     std::to_string(want.end) + where());
        ++idx;
    }
    if (!p.seekSeed) Mismatch("the stream never reached the end " + Context(p, file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::ScratchDir() + "/input";
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto [header, body] = fuzz::SplitHeader(in);

    Params p;
    p.text = std::string(header);
    std::string_view h = header;
    SkipBlanks(h);
    const uint64_t recLen = fuzz::TakeNumber(h, kMaxRecLen, 16);
    p.RecLen = static_cast<uint32_t>(std::max<uint64_t>(recLen, 1));  // 0 is derived before a read
    SkipBlanks(h);
    p.budget = fuzz::TakeNumber(h, 1u << 26, 256);
    SkipBlanks(h);
    fuzz::TakeNumber(h, 1u << 20, 8);
    SkipBlanks(h);
    p.block = fuzz::TakeNumber(h, 1u << 16, 16);
    SkipBlanks(h);
    p.seekSeed = fuzz::TakeNumber(h, UINT64_MAX, 0);
    SkipBlanks(h);
    const uint64_t copies = fuzz::TakeNumber(h, kMaxFile, 1);
    p.keys = fuzz::ParseKeyTokens(h, 8);
    if (p.keys.empty()) p.keys.push_back(KEYENTRY{0, p.RecLen, 'a', 'c', 'n'});

    std::string repeated;
    const uint64_t bodyLines =
        std::max<uint64_t>(static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n')), 1);
    if (copies > 1 && !body.empty()) {
        const uint64_t n = std::min<uint64_t>(copies, kMaxFile / body.size());
        // A few lines per kilobyte at most: every record costs a key prefix and a model line,
        // and a large file of short lines would take seconds.
        if (n * bodyLines > kMaxBigLines) return 0;
        repeated.reserve(n * body.size());
        for (uint64_t i = 0; i < n; ++i) repeated += body;
    }
    const std::string_view file = repeated.empty() ? body : repeated;

    const Model m = Read(file);
    // The line model here keeps the offsets the reference leaves out; both must read the same.
    if (repeated.empty()) {
        const std::vector<std::string> plain = ref::ReadRecords(file);
        if (plain.size() != m.lines.size())
            Mismatch("the two models disagree on " + Show(file));
        for (std::size_t i = 0; i < plain.size(); ++i)
            if (plain[i] != m.lines[i].content) Mismatch("the two models disagree on " + Show(file));
    }

    // A record, its line end counted as one character, may be RecLen long.
    std::size_t firstTooLong = std::string::npos;
    for (std::size_t i = 0; i < m.lines.size() && firstTooLong == std::string::npos; ++i)
        if (m.lines[i].content.size() + 1 > p.RecLen) firstTooLong = i;

    WriteFile(path, file);
    // The record length a first line implies: its characters and the line end, plus one.
    const uint64_t first = m.lines.empty() ? 0 : m.lines[0].content.size();
    const uint32_t derived = GetRecLen(path);
    if (derived != std::min<uint64_t>(first + 2, kMaxRecLen))
        Mismatch("GetRecLen " + std::to_string(derived) + " for a first line of " +
                 std::to_string(first) + " characters " + Context(p, file));
    CheckBatches(p, path, file, m, firstTooLong);
    // Repeated bytes are there for the batch reader's parallel scan; the stream has nothing more
    // to show on them than on one copy.
    if (repeated.empty()) {
        CheckStream(p, path, file, m, p.RecLen - 1);
        CheckStream(p, path, file, m, UINT64_MAX);
    }
    return 0;
}
