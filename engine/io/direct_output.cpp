#include "engine/io/direct_output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/base/seams.h"
#include "engine/io/fd.h"

namespace merva {

namespace {

// From this size, or aligned to a page, a block is mapped pages of its own.
constexpr std::size_t kOwnPagesFrom = 64u << 10;

// The alignment direct writes to fd's file need, where the kernel tells it; 0 when the file
// cannot be written directly at all.
std::size_t DirectAlignment(int fd) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || !(sx.stx_mask & STATX_DIOALIGN))
        return page;  // not told: try, and fall back when a write is refused
    if (sx.stx_dio_offset_align == 0) return 0;
    return std::max<std::size_t>({page, sx.stx_dio_mem_align, sx.stx_dio_offset_align});
}

// Whole blocks through the direct descriptor; where the file system refuses them after all (or
// not at this alignment), they and the rest go through the ordinary one.
int WriteDirect(DirectFile& direct, int fd, const char* p, std::size_t n, uint64_t at) {
    if (!direct.usable()) return WriteFullAt(fd, p, n, at);
    int err = MERVA_SEAM("MERVA_FAIL_DIRECT", "write") ? EINVAL : 0;
    while (n > 0 && err == 0) {
        const ssize_t w = ::pwrite(direct.fd(), p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            err = errno;
            break;
        }
        if (w == 0) return ENOSPC;
        direct.Count(static_cast<uint64_t>(w));
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    if (err != EINVAL) return err;
    direct.Refuse();
    return WriteFullAt(fd, p, n, at);
}

}  // namespace

int SharedBlocks::Add(uint64_t at, const char* p, std::size_t n) {
    const std::size_t block = direct_.block();
    const uint64_t blockAt = at - at % block;
    AlignedBytes whole;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Part& part = open_[blockAt];
        if (!part.bytes.data()) part.bytes.Reserve(block, block);
        const std::size_t from = static_cast<std::size_t>(at - blockAt);
        std::memcpy(part.bytes.data() + from, p, n);
        part.filled += n;
        part.lo = std::min(part.lo, from);
        part.hi = std::max(part.hi, from + n);
        if (part.filled < block) return 0;
        whole = std::move(part.bytes);
        open_.erase(blockAt);
    }
    return WriteDirect(direct_, fd_, whole.data(), block, blockAt);
}

int SharedBlocks::Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    int err = 0;
    // Such a block's parts meet without a gap: they are the two ends of what was written.
    for (auto& [blockAt, part] : open_)
        if (err == 0)
            err = WriteFullAt(fd_, part.bytes.data() + part.lo, part.hi - part.lo, blockAt + part.lo);
    open_.clear();
    return err;
}

std::unique_ptr<DirectFile> DirectFile::Open(int fd, int access) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // A file in memory (tmpfs takes O_DIRECT since Linux 6.6) has no device to go around the
    // page cache to: its "direct" writes are copies into the page cache all the same, and the
    // aligned pieces and the space taken first cost a sort there 5-8 %.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC))
        return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Fd d(::open(path.c_str(), access | O_DIRECT | O_CLOEXEC | O_NOCTTY));
    if (!d) return nullptr;
    struct stat again {};
    const std::size_t block = DirectAlignment(d.get());
    if (::fstat(d.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
        block == 0)
        return nullptr;
    return std::unique_ptr<DirectFile>(new DirectFile(std::move(d), block));
}

DirectStretch::DirectStretch(DirectFile* direct, int fd, uint64_t from, SharedBlocks* shared)
    : direct_(direct), shared_(direct ? shared : nullptr), fd_(fd),
      block_(direct ? direct->block() : 1), pos_(from), ownsBlock_(from % block_ == 0) {
    if (direct_) carry_ = std::make_unique<char[]>(block_);
}

int DirectStretch::Edge(const char* p, std::size_t n, uint64_t at) {
    return shared_ ? shared_->Add(at, p, n) : WriteFullAt(fd_, p, n, at);
}

int DirectStretch::Put(char* buf, std::size_t n) {
    if (n == 0) return 0;
    const std::size_t h = Head();
    if (!direct_ || !direct_->usable()) {
        if (carried_ > 0) {
            if (int e = WriteFullAt(fd_, carry_.get(), carried_, pos_ - carried_)) return e;
            carried_ = 0;
        }
        const int e = WriteFullAt(fd_, buf + h, n, pos_);
        pos_ += n;
        return e;
    }
    const uint64_t blockAt = pos_ - h;
    std::size_t start = 0;  // the first byte of buf that goes directly
    if (h > 0) {
        if (ownsBlock_) {
            std::memcpy(buf, carry_.get(), h);
        } else {
            // The block begins with the stretch before this one: these bytes of it go the
            // ordinary way, like that stretch's.
            const std::size_t k = std::min(n, block_ - h);
            if (int e = Edge(buf + h, k, pos_)) return e;
            if (h + k < block_) {
                pos_ += n;
                return 0;
            }
            start = block_;
        }
    }
    const std::size_t total = h + n;
    const std::size_t whole = total / block_ * block_;
    if (whole > start) {
        if (int err = WriteDirect(*direct_, fd_, buf + start, whole - start, blockAt + start))
            return err;
    }
    carried_ = total - whole;
    if (carried_ > 0) std::memcpy(carry_.get(), buf + whole, carried_);
    ownsBlock_ = true;
    pos_ += n;
    return 0;
}

int DirectStretch::Finish() {
    if (carried_ == 0) return 0;
    const int e = Edge(carry_.get(), carried_, pos_ - carried_);
    carried_ = 0;
    return e;
}

void AlignedBytes::Free::operator()(char* q) const noexcept {
    if (mapped)
        ::munmap(q, mapped);
    else
        std::free(q);
}

void AlignedBytes::Reserve(std::size_t n, std::size_t align) {
    if (n <= size && p) return;
    // Chunks vary a little in size: an eighth more spares reallocating (and faulting in fresh
    // pages) for each one a little larger than the last.
    const std::size_t want = std::max<std::size_t>(n, 1) + (p ? n / 8 : 0);
    const std::size_t bytes = (want + align - 1) / align * align;
    p.reset();
    size = 0;
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if ((bytes >= kOwnPagesFrom || align >= page) && page % align == 0) {
        const std::size_t len = (bytes + page - 1) / page * page;
        void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        p = std::unique_ptr<char, Free>(static_cast<char*>(m), Free{len});
        size = bytes;
        return;
    }
    char* q = static_cast<char*>(std::aligned_alloc(align, bytes));
    if (!q) throw std::bad_alloc();
    p = std::unique_ptr<char, Free>(q, Free{});
    size = bytes;
}

}  // namespace merva
