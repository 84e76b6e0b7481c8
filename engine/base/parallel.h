// Running the same work on several threads at once, each on its own part.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/seams.h"

namespace merva {

// Starts f on `thread`; false when the system will not make another thread (a process or user
// limit, or no memory for its stack), so the caller can do the work itself.
template <class Thread, class F>
bool TryStartThread(Thread& thread, [[maybe_unused]] const char* site, F&& f) {
    if (MERVA_SEAM("MERVA_FAIL_THREAD", site)) return false;
    try {
        thread = Thread(std::forward<F>(f));
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// Calls work(i) for i in [0, parts), part 0 on the calling thread and each other part on a
// thread of its own; returns when all are done. Parts no thread could be made for run on the
// calling thread after part 0, so the parts must not wait for one another. An exception from
// any part is thrown again here once every part has ended.
template <class Work>
void RunParts(unsigned parts, Work&& work) {
    if (parts == 0) return;
    std::vector<std::exception_ptr> failed;
    try {
        failed.resize(parts);
    } catch (const std::bad_alloc&) {
        // Without room to carry their failures the parts run here, one after the other.
        for (unsigned i = 0; i < parts; ++i) work(i);
        return;
    }
    auto run = [&work, &failed, parts](unsigned i) noexcept {
        try {
            if (i + 1 == parts && MERVA_SEAM("MERVA_FAIL_PART", "parts"))
                throw std::runtime_error("a part failed");
            work(i);
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        unsigned started = 1;
        try {
            pool.resize(parts - 1);
            while (started < parts &&
                   TryStartThread(pool[started - 1], "parts", [&run, i = started] { run(i); }))
                ++started;
        } catch (const std::bad_alloc&) {
        }
        run(0);
        for (unsigned i = started; i < parts; ++i) run(i);
    }
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace merva
