// Running the same work on several threads at once, each on its own part.
#pragma once

#include <thread>
#include <vector>

namespace merva {

// Calls work(i) for i in [0, parts), part 0 on the calling thread and each other part on a
// thread of its own; returns when all are done.
template <class Work>
void RunParts(unsigned parts, Work&& work) {
    if (parts <= 1) {
        if (parts == 1) work(0u);
        return;
    }
    std::vector<std::jthread> pool;
    pool.reserve(parts - 1);
    for (unsigned i = 1; i < parts; ++i) pool.emplace_back([&work, i] { work(i); });
    work(0u);
}

}  // namespace merva
