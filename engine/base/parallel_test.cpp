#include "engine/base/parallel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace merva {
namespace {

// A part that throws does not end the process: every other part still runs to its end, and the
// caller gets the exception once they have.
TEST(RunParts, CarriesAPartsExceptionToTheCallerAfterEveryPartEnded) {
    for (unsigned parts : {1u, 2u, 5u}) {
        for (unsigned thrower = 0; thrower < parts; ++thrower) {
            SCOPED_TRACE(std::to_string(parts) + " parts, part " + std::to_string(thrower) +
                         " throws");
            std::vector<std::atomic<bool>> done(parts);
            std::atomic<bool> thrown{false};
            auto work = [&](unsigned i) {
                if (i == thrower) {
                    thrown = true;
                    throw std::bad_alloc();
                }
                // The others end only after the throw, so returning early would be seen.
                while (!thrown) std::this_thread::yield();
                done[i] = true;
            };
            EXPECT_THROW(RunParts(parts, work), std::bad_alloc);
            for (unsigned i = 0; i < parts; ++i)
                if (i != thrower) {
                    EXPECT_TRUE(done[i]) << "part " << i;
                }
        }
    }
    // Of several failures one is thrown, of the type it had.
    EXPECT_THROW(RunParts(4, [](unsigned i) {
                     if (i % 2) throw std::out_of_range("odd");
                 }),
                 std::out_of_range);
}

// When no thread can be made, the caller does every part itself.
TEST(RunParts, DoesThePartsItselfWhenNoThreadStarts) {
    ::setenv("MERVA_FAIL_THREAD", "parts", 1);
    const auto self = std::this_thread::get_id();
    std::vector<std::thread::id> ran(4);
    RunParts(4, [&](unsigned i) { ran[i] = std::this_thread::get_id(); });
    ::unsetenv("MERVA_FAIL_THREAD");
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(ran[i], self) << "part " << i;
    // And with threads, the other parts run elsewhere.
    RunParts(4, [&](unsigned i) { ran[i] = std::this_thread::get_id(); });
    EXPECT_EQ(ran[0], self);
    for (unsigned i = 1; i < 4; ++i) EXPECT_NE(ran[i], self) << "part " << i;
}

}  // namespace
}  // namespace merva
