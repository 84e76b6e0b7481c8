// Reading through TextReader: records per second and bytes per second for CR LF files of
// several line lengths, with and without the record-length limit, and at several block sizes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/io/text_stream.h"

namespace {

constexpr std::size_t kFileBytes = 256u << 20;

// One file per line length (line end included), made on first use and removed at exit.
std::map<int, std::string>& Files() {
    static std::map<int, std::string> files;
    return files;
}

const std::string& FileOf(int lineBytes) {
    auto& files = Files();
    auto it = files.find(lineBytes);
    if (it != files.end()) return it->second;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/read_bench.XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::string chunk;
    uint32_t seed = 12345;
    while (chunk.size() + lineBytes <= (1u << 20)) {
        for (int i = 0; i < lineBytes - 2; ++i) {
            seed = seed * 1103515245u + 12345u;
            chunk += static_cast<char>(' ' + (seed >> 16) % 95);
        }
        chunk += "\r\n";
    }
    for (std::size_t done = 0; done < kFileBytes; done += chunk.size())
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("cannot write " + path);
    ::close(fd);
    return files.emplace(lineBytes, path).first->second;
}

void ReadAll(benchmark::State& state, int lineBytes, uint64_t maxContent, std::size_t block) {
    const std::string& path = FileOf(lineBytes);
    uint64_t records = 0, bytes = 0;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        merva::TextReader r(fd, true, block);
        std::string_view content;
        uint64_t n = 0;
        for (;;) {
            auto line = r.ReadLine(content, maxContent);
            if (line == merva::TextReader::Line::End) break;
            if (line == merva::TextReader::Line::TooLong) {
                state.SkipWithError("line too long");
                break;
            }
            benchmark::DoNotOptimize(content.data());
            ++n;
        }
        records += n;
        bytes += r.Tell();
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Line length in bytes, CR LF included; default block.
void BM_Read(benchmark::State& state) {
    ReadAll(state, static_cast<int>(state.range(0)), UINT64_MAX, merva::kBlockSize);
}
BENCHMARK(BM_Read)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same with the record-length limit the batch reader passes.
void BM_ReadLimited(benchmark::State& state) {
    ReadAll(state, static_cast<int>(state.range(0)), 4096, merva::kBlockSize);
}
BENCHMARK(BM_ReadLimited)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// 100-byte lines at block sizes from 64 KiB to 16 MiB.
void BM_ReadBlock(benchmark::State& state) {
    ReadAll(state, 100, UINT64_MAX, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_ReadBlock)->RangeMultiplier(4)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int rc = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "read_bench: %s\n", e.what());
        rc = 1;
    }
    benchmark::Shutdown();
    for (const auto& [len, path] : Files()) ::unlink(path.c_str());
    return rc;
}
