// The one type that owns a descriptor.
#pragma once

namespace merva {

// An open descriptor, closed when it goes. Move-only; -1 holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (errors ignored) and holds fd.
    void reset(int fd = -1);
    // Closes it now: 0, or the errno of a failed close (the descriptor is gone either way).
    int Close();

private:
    int fd_ = -1;
};

}  // namespace merva
