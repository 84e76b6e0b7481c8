// Counts the records of a file as the sort reads them, a block at a time (4 MiB, or the size
// given): the reading part of a sort, nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/io/record_format.h"
#include "engine/io/fd.h"

// Walks the file from offset 0 in blocks, with `bytes` serving both as the next read offset and as
// the size read so far. Each block goes to one LineScanner kept across the whole loop, whose
// callback counts a record and adds its length; Finish then yields a last record still open at end
// of file.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: count_lines FILE [BLOCK_BYTES]\n");
        return 2;
    }
    const std::size_t block = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : std::size_t{4} << 20;
    const merva::Fd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!fd || block == 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> buf(block);
    merva::LineScanner scan;
    uint64_t records = 0, chars = 0, bytes = 0;
    bool mark = false;
    for (;;) {
        const ssize_t n = merva::ReadAt(fd.get(), buf.data(), buf.size(), bytes);
        if (n < 0) {
            std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        if (n == 0) break;
        scan.Feed(buf.data(), static_cast<std::size_t>(n), [&](const char*, uint64_t content) {
            ++records;
            chars += content;
            return true;
        });
        bytes += static_cast<uint64_t>(n);
        // Overwritten for each block, so only the last block's answer is left when a read returns
        // 0, and the printed size drops that one byte.
        mark = merva::EndsWithMark(buf.data(), static_cast<uint64_t>(n));
    }
    if (const auto last = scan.Finish()) {
        ++records;
        chars += *last;
    }
    std::printf("%" PRIu64 " records, %" PRIu64 " characters, %" PRIu64 " bytes\n", records, chars,
                bytes - (mark ? 1 : 0));
    return 0;
}
