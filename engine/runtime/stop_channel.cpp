#include "engine/runtime/stop_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace merva {

void StopChannel::Wake::operator()() const noexcept {
    const uint64_t one = 1;
    // Never read, so it stays readable for every waiter.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

StopChannel::StopChannel(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_) wake_.emplace(std::move(stop), Wake{fd_.get()});
}

StopChannel::~StopChannel() {
    wake_.reset();  // before the descriptor goes, so a late request cannot write to a reused one
}

}  // namespace merva
