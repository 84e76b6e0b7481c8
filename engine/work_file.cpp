#include "engine/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/owned_file.h"

namespace merva {

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kReleaseStep = 8u << 20;
}  // namespace

void PrepareWorkDir(ProgramState& S, const std::string& dir) {
    S.workFile.reset();
    if (auto handle = DirHandle::Open(dir))
        S.workFile = std::make_unique<OwnedFile>(handle, &S.IntName);
}

int CreateWorkFile(ProgramState& S, const std::string& dir) {
    if (!S.workFile || S.workFile->dir().path() != dir) {
        auto handle = DirHandle::Open(dir);
        if (!handle) return -1;
        S.workFile = std::make_unique<OwnedFile>(handle, &S.IntName);
    }
    return S.workFile->Create("MERVA___.");
}

int ReopenWorkFile(ProgramState& S) {
    if (!S.workFile) {
        errno = ENOENT;
        return -1;
    }
    return S.workFile->Reopen(O_RDWR);
}

RunReader::RunReader(int fd, uint64_t begin, uint64_t end, uint64_t count, std::size_t bufBytes,
                     uint64_t maxRecord, const KeyEncoder* enc, bool release)
    : fd_(fd), filePos_(begin), fileEnd_(end), left_(count), maxRecord_(maxRecord),
      // No larger than the run: a short run needs no large buffer.
      buf_(static_cast<std::size_t>(
          std::max<uint64_t>(std::min<uint64_t>(bufBytes, end > begin ? end - begin : 0), kRunHeader))),
      enc_(enc), nwords_(enc ? enc->TieWords() : 0), release_(release),
      released_((begin + kPage - 1) & ~(kPage - 1)) {}

// Runs are written once and read once, yet the kernel would write every page of them to disk,
// and the output's fsync waited behind that. A page the reader has read is dropped from the
// file instead, without being written. Only whole pages inside the run's range go: a page
// shared with the run or part next to it is left for its own reader.
void RunReader::Release() {
    const uint64_t to = filePos_ & ~(kPage - 1);
    if (to <= released_ || (to - released_ < kReleaseStep && filePos_ < fileEnd_)) return;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(released_),
                    static_cast<off_t>(to - released_)) != 0)
        release_ = false;  // the file system cannot: the space comes back with the file
    released_ = to;
}

void RunReader::Refill() {
    if (beg_ > 0) {
        std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
    }
    while (end_ < buf_.size()) {
        if (filePos_ >= fileEnd_) throw IoError(EIO);  // the run is shorter than recorded
        std::size_t want = static_cast<std::size_t>(
            std::min<uint64_t>(buf_.size() - end_, fileEnd_ - filePos_));
        ssize_t n = ::pread(fd_, buf_.data() + end_, want, static_cast<off_t>(filePos_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        if (n == 0) throw IoError(EIO);  // the run is shorter than recorded
        // The kernel's own read-ahead follows each run. Asking it for every run's next block as
        // well kept a block per run in the page cache beside the buffers: with little memory
        // left over (a memory cgroup) those pages were dropped before the merge reached them,
        // and the merge read them twice.
        end_ += static_cast<std::size_t>(n);
        filePos_ += static_cast<uint64_t>(n);
        if (release_) Release();
        return;
    }
}

bool RunReader::Next() {
    if (left_ == 0) return false;
    while (end_ - beg_ < kRunHeader) Refill();
    uint32_t n;
    std::memcpy(&n, buf_.data() + beg_, sizeof n);
    std::memcpy(&prefix_, buf_.data() + beg_ + sizeof n, sizeof prefix_);
    if (n + kRunHeader > buf_.size()) {
        if (n > maxRecord_) throw IoError(EIO);  // not a record we wrote
        std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
        buf_.resize(n + kRunHeader);
    }
    while (end_ - beg_ < kRunHeader + n) Refill();
    rec_ = Rec{buf_.data() + beg_ + kRunHeader, n};
    beg_ += kRunHeader + n;
    --left_;
    for (std::size_t i = 0; i < nwords_; ++i) words_[i] = enc_->Word(rec_, 8 * (i + 1));
    return true;
}

}  // namespace merva
