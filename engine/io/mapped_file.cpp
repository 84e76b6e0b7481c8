#include "engine/io/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "engine/base/errors.h"
#include "engine/base/seams.h"
#include "engine/io/text_stream.h"

namespace merva {

namespace {

// The mappings the SIGBUS handler may repair. More windows than slots at once only happen when
// several sorts share a process; the extra ones are read instead of mapped.
constexpr int kSlots = 16;

struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

Slot g_slots[kSlots];
struct sigaction g_previous;
uintptr_t g_page = 4096;

void OnBusError(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
        const uintptr_t b = s.begin.load(std::memory_order_acquire);
        if (b == 0 || addr < b || addr >= s.end.load(std::memory_order_acquire)) continue;
        // The raw call: the library's mmap may be wrapped by tools that are not signal-safe.
        const uintptr_t page = addr & ~(g_page - 1);
        long r = ::syscall(SYS_mmap, page, g_page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (r == -1) break;
        s.faulted.store(true, std::memory_order_release);
        return;
    }
    // Not one of our windows: a real fault, for whoever handled SIGBUS before us.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        return g_previous.sa_handler(sig);
    }
    // Returning retries the access, which now meets the default action.
    ::signal(SIGBUS, SIG_DFL);
}

bool InstallHandler() {
    g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &g_previous) == 0;
}

int ClaimSlot(char* map, uint64_t len) {
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
        g_slots[i].faulted.store(false);
        g_slots[i].end.store(reinterpret_cast<uintptr_t>(map) + len, std::memory_order_release);
        g_slots[i].begin.store(reinterpret_cast<uintptr_t>(map), std::memory_order_release);
        return i;
    }
    return -1;
}

void FreeSlot(int i) {
    g_slots[i].begin.store(0, std::memory_order_release);
    g_slots[i].end.store(0, std::memory_order_release);
    g_slots[i].used.store(false, std::memory_order_release);
}

}  // namespace

MappedWindow::~MappedWindow() { Unmap(); }

void MappedWindow::Unmap() {
    if (slot_ >= 0) FreeSlot(slot_);
    slot_ = -1;
    if (map_) ::munmap(map_, mapLen_);
    fd_.reset();
    map_ = nullptr;
    mapLen_ = 0;
    data_ = nullptr;
    size_ = 0;
    end_ = 0;
}

void MappedWindow::Shrink(uint64_t length) {
    if (length >= size_) return;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages past the kept bytes go: the page holding the last kept byte stays.
    const auto keepFrom = [&](const char* base) {
        const auto at = static_cast<uint64_t>(data_ - base) + length;
        return (at + page - 1) / page * page;
    };
    if (map_) {
        const uint64_t keep = keepFrom(map_);
        if (keep < mapLen_) {
            ::munmap(map_ + keep, mapLen_ - keep);
            mapLen_ = keep;
            g_slots[slot_].end.store(reinterpret_cast<uintptr_t>(map_) + keep,
                                     std::memory_order_release);
        }
        end_ -= size_ - length;
    } else if (copy_.data()) {
        const uint64_t keep = keepFrom(copy_.data());
        const uint64_t used = static_cast<uint64_t>(data_ - copy_.data()) + size_;
        if (keep < used) ::madvise(copy_.data() + keep, used - keep, MADV_DONTNEED);
    }
    size_ = length;
}

void MappedWindow::Discard() {
    Unmap();
    copy_.Discard();
}

bool MappedWindow::Intact() const {
    if (!map_) return true;  // a copy, read whole or refused
    if (g_slots[slot_].faulted.load(std::memory_order_acquire)) return false;
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= end_;
}

void MappedWindow::Show(int fd, uint64_t offset, uint64_t length, bool read,
                        const std::stop_token* stop, const DirectFile* direct) {
    Unmap();
    if (length == 0) return;
    static const uint64_t failAt = MERVA_SEAM_NUMBER("MERVA_FAIL_READ_AT");
    if (failAt >= offset && failAt - offset < length) throw IoError(EIO);
    static const bool handled = InstallHandler();
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % page;
    const uint64_t len = length + (offset - start);
    Fd own(handled && !read ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    void* p = own ? ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd,
                                static_cast<off_t>(start))
                       : MAP_FAILED;
    if (p != MAP_FAILED) {
        slot_ = ClaimSlot(static_cast<char*>(p), len);
        if (slot_ < 0) ::munmap(p, len);
    }
    if (p != MAP_FAILED && slot_ >= 0) {
        ::madvise(p, len, MADV_WILLNEED);
        map_ = static_cast<char*>(p);
        mapLen_ = len;
        data_ = map_ + (offset - start);
        size_ = length;
        end_ = offset + length;
        fd_ = std::move(own);
        return;
    }
    own.reset();
    // Direct reads start and end on a block: the window's bytes start where `offset` falls in
    // its block, and the room has a block to spare at either end.
    const uint64_t block = direct ? direct->block() : 1;
    const uint64_t from = offset - offset % block;
    const uint64_t want = length + (offset - from);
    const uint64_t room = direct ? (length + 3 * block - 1) / block * block : length;
    if (copy_.capacity() < room && !copy_.Reserve(room)) throw IoError(ENOMEM);
    int rfd = direct ? direct->fd() : fd;
    // In pieces, so a stop request is seen while a slow disk delivers.
    constexpr uint64_t kPiece = 16u << 20;
    uint64_t got = 0;
    while (got < want) {
        if (stop && stop->stop_requested()) throw SortCancelled();
        uint64_t ask = std::min(want - got, kPiece);
        if (rfd != fd) ask = (ask + block - 1) / block * block;
        ssize_t n = ::pread(rfd, copy_.data() + got, ask, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && rfd != fd) {
            rfd = fd;  // no direct reads here after all
            continue;
        }
        if (n <= 0) throw IoError(n < 0 ? errno : EIO);
        got += static_cast<uint64_t>(n);
    }
    data_ = copy_.data() + (offset - from);
    size_ = length;
}

}  // namespace merva
