// Reading the record format: the batch reader's scan of a window (on one thread and on four)
// and the longest-line pass over a file, in records and bytes per second for CR LF files of
// several line lengths.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/input/records.h"
#include "engine/keys/keys.h"
#include "engine/runtime/control.h"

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

// One batch of the whole file, scanned into entries with `threads` threads.
void BM_BatchScan(benchmark::State& state) {
    const std::string& path = FileOf(static_cast<int>(state.range(0)));
    const auto threads = static_cast<unsigned>(state.range(1));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const uint64_t size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    merva::SortArea A;
    // Room for the whole file and an entry for each of its lines.
    const auto lineBytes = static_cast<uint64_t>(state.range(0));
    merva::InitSortArea(A, 4096, size + (size / lineBytes + 1) * merva::kEntryBytes);
    const merva::KeyList keys;
    const merva::KeyEncoder enc(keys);
    merva::SortControl ctl;
    uint64_t records = 0, bytes = 0;
    for (auto _ : state) {
        merva::BatchInput in;
        in.fd = fd;
        in.name = path;
        in.recLen = 4096;
        in.end = size;
        records += merva::FillSortArray(A, in, enc, threads, false, ctl);
        bytes += in.next;
        if (in.next != size) state.SkipWithError("the file did not fit one batch");
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BatchScan)->ArgsProduct({{10, 100, 1000}, {1, 4}})->Unit(benchmark::kMillisecond);

// The longest-line pass over the file, from the page cache.
void BM_LongestLine(benchmark::State& state) {
    const std::string& path = FileOf(static_cast<int>(state.range(0)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const uint64_t size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint32_t recLen = merva::LongestRecLenOf(fd, size);
        if (recLen != static_cast<uint32_t>(state.range(0))) state.SkipWithError("wrong length");
        bytes += size;
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LongestLine)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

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
