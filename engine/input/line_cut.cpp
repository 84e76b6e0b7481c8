#include "engine/input/line_cut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/io/fd.h"
#include "engine/io/record_format.h"
#include "engine/io/text_stream.h"

namespace merva {

namespace {

constexpr std::size_t kCutBlock = 4096;

// Reads up to n bytes at off; the count read (0 at the end of the file).
std::size_t ReadOrThrow(int fd, char* p, std::size_t n, uint64_t off) {
    const ssize_t got = ReadAt(fd, p, n, off);
    if (got < 0) throw IoError(errno);
    return static_cast<std::size_t>(got);
}

}  // namespace

uint64_t RecordsEnd(int fd, uint64_t size) {
    if (size == 0) return 0;
    char last = 0;
    if (ReadOrThrow(fd, &last, 1, size - 1) != 1) throw IoError(EIO);  // shorter than it said
    return EndsWithMark(&last, 1) ? size - 1 : size;
}

uint64_t LineStartAtOrAfter(int fd, uint64_t pos, uint64_t end) {
    if (pos == 0) return 0;
    if (pos >= end) return end;
    std::vector<char> buf(kCutBlock);
    // The byte before pos decides whether a line starts at pos.
    uint64_t at = pos - 1;
    while (at < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), end - at));
        const std::size_t got = ReadOrThrow(fd, buf.data(), want, at);
        if (got == 0) throw IoError(EIO);  // the file became shorter than it was
        const uint64_t next = NextLineStart(buf.data(), 0, got);
        if (buf[next - 1] == '\n') return at + next;
        at += got;
    }
    return end;
}

}  // namespace merva
