// A large block of anonymous memory reserved once and faulted in only as it is used, so a sort
// area can grow to its budget without copying and be reused across batches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace merva {

class Region {
public:
    Region() = default;
    explicit Region(std::size_t reserve) { Reserve(reserve); }
    ~Region();
    Region(Region&& o) noexcept;
    Region& operator=(Region&& o) noexcept;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // Reserves address space for `bytes` (nothing is committed); false when the system refuses.
    bool Reserve(std::size_t bytes);
    // Makes the reservation `bytes` long, keeping what the pages below both lengths hold (and
    // their being committed); pages beyond a shorter length go back. The block may move. False,
    // with the block as it was, when the system refuses.
    bool Resize(std::size_t bytes);
    void Release();
    // Gives the committed pages back; the reservation stays and reads as zeros.
    void Discard();
    char* data() const { return data_; }
    std::size_t capacity() const { return cap_; }

private:
    char* data_ = nullptr;
    std::size_t cap_ = 0;
};

}  // namespace merva
