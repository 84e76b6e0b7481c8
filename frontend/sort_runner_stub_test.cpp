// TEMPORARY: stands in for the sort worker until it lands on main; delete it then.
// Sorts whole lines only (keys are ignored), slowly when asked, and stops when told.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "engine/errors.h"
#include "frontend/sort_runner.h"

namespace merva {

namespace {
void FakeSort(ProgramState& S, std::stop_token stop) {
    struct stat st {};
    if (::stat(S.InputName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) Fail(S, kOpenInput);
    std::ifstream in(S.InputName, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    S.progress.totalBytes = static_cast<uint64_t>(st.st_size);
    while (std::getline(in, line)) {
        // getline has already taken the '\n', so this removes the rest of a CRLF ending: "AB\r\n"
        // is stored as "AB".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        S.progress.bytesRead += line.size() + 1;
        lines.push_back(line);
    }
    std::stable_sort(lines.begin(), lines.end());
    // The sorted lines go to a name beside the output, so a cancel while writing leaves an
    // existing output as it was.
    S.TmpOutName = S.OutName + ".MERVA___.stub";
    {
        std::ofstream out(S.TmpOutName, std::ios::binary);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A stop is noticed only here, once per line written; reading and sorting run to their
            // end first. The throw closes the stream before Start's handler removes the files.
            if (stop.stop_requested()) throw SortCancelled();
            if (i % 1000 == 0 && ::getenv("MERVA_STUB_SLOW"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            out << lines[i] << "\r\n";
        }
    }
    ::rename(S.TmpOutName.c_str(), S.OutName.c_str());
    S.TmpOutName.clear();
    S.OutName.clear();
    S.TotalRecs = lines.size();
}
}  // namespace

SortRunner::~SortRunner() { Cancel(); }

bool SortRunner::Start(ProgramState& S, OnEnd onEnd) {
    Join();
    S.ResetSort();
    S_ = &S;
    worker_ = std::jthread([&S, onEnd](std::stop_token stop) {
        SortOutcome o = SortOutcome::Finished;
        try {
            FakeSort(S, stop);
            // Reached only when FakeSort returns without throwing.
            S.all_done = true;
        } catch (const SortFailure&) {
            o = SortOutcome::Failed;
        } catch (const SortCancelled&) {
            RemoveSortFiles(S);
            o = SortOutcome::Cancelled;
        }
        onEnd(o);
    });
    return true;
}

void SortRunner::Cancel() {
    // A sort that has ended but was not joined is still joinable, so it is joined here too.
    if (!worker_.joinable()) return;
    worker_.request_stop();
    worker_.join();
}

void SortRunner::Join() {
    if (worker_.joinable()) worker_.join();
}

// Stays true after the sort has ended, until Join or Cancel.
bool SortRunner::Running() const { return worker_.joinable(); }

}  // namespace merva
