// A descriptor that becomes readable once a stop is requested, so that a thread waiting in poll()
// (for room in a pipe, for a reader of a FIFO) wakes for a Cancel or a signal as well.
#pragma once

#include <optional>
#include <stop_token>

#include "engine/base/fd.h"

namespace merva {

class StopChannel {
public:
    // fd() is -1 when no descriptor could be made; waits then see only what they wait for.
    explicit StopChannel(std::stop_token stop);
    ~StopChannel();
    StopChannel(const StopChannel&) = delete;
    StopChannel& operator=(const StopChannel&) = delete;
    int fd() const { return fd_.get(); }

private:
    struct Wake {
        int fd;
        void operator()() const noexcept;
    };
    Fd fd_;
    std::optional<std::stop_callback<Wake>> wake_;
};

}  // namespace merva
