#include "engine/io/region.h"

#include <sys/mman.h>

#include <utility>

namespace merva {

Region::~Region() { Release(); }

Region::Region(Region&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}

Region& Region::operator=(Region&& o) noexcept {
    if (this != &o) {
        Release();
        data_ = std::exchange(o.data_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
}

bool Region::Reserve(std::size_t bytes) {
    Release();
    if (bytes == 0) return true;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Huge pages are left to the system's setting: asked for here, they faulted in many times
    // slower than small pages on a virtual machine that hands free memory back to its host, and
    // sorted no faster.
    data_ = static_cast<char*>(p);
    cap_ = bytes;
    return true;
}

bool Region::Resize(std::size_t bytes) {
    if (!data_) return Reserve(bytes);
    if (bytes == cap_) return true;
    if (bytes == 0) {
        Release();
        return true;
    }
    void* p = ::mremap(data_, cap_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    cap_ = bytes;
    return true;
}

void Region::Discard() {
    if (data_) ::madvise(data_, cap_, MADV_DONTNEED);
}

void Region::Release() {
    if (data_) ::munmap(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
}

}  // namespace merva
