// Counts the records of a file through TextReader (default block, or the size given): the
// reading part of a sort, nothing else.
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/io/text_stream.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: count_lines FILE [BLOCK_BYTES]\n");
        return 2;
    }
    const std::size_t block = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : merva::kBlockSize;
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto r = std::make_unique<merva::TextReader>(fd, true, block);
    uint64_t records = 0, chars = 0;
    std::string_view content;
    try {
        while (r->ReadLine(content) == merva::TextReader::Line::Ok) {
            ++records;
            chars += content.size();
        }
    } catch (const merva::IoError& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(e.err));
        return 1;
    }
    std::printf("%" PRIu64 " records, %" PRIu64 " characters, %" PRIu64 " bytes\n", records, chars,
                r->Tell());
    return 0;
}
