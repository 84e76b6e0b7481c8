#include "engine/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace merva {

int CreateWorkFile(ProgramState& S, const std::string& dir) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += "MERVA___.XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600, never follows a planted link
    if (fd >= 0) S.IntName.assign(buf.data());
    return fd;
}

RunReader::RunReader(int fd, uint64_t begin, uint64_t end, uint64_t count, std::size_t bufBytes,
                     uint64_t maxRecord, const KeyEncoder* enc)
    : fd_(fd), filePos_(begin), fileEnd_(end), left_(count),
      buf_(std::max<std::size_t>(bufBytes, static_cast<std::size_t>(maxRecord + kRunHeader))),
      enc_(enc), nwords_(enc ? enc->TieWords() : 0) {}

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
        return;
    }
}

bool RunReader::Next() {
    if (left_ == 0) return false;
    while (end_ - beg_ < kRunHeader) Refill();
    uint32_t n;
    std::memcpy(&n, buf_.data() + beg_, sizeof n);
    std::memcpy(&prefix_, buf_.data() + beg_ + sizeof n, sizeof prefix_);
    if (n + kRunHeader > buf_.size()) throw IoError(EIO);  // not a record we wrote
    while (end_ - beg_ < kRunHeader + n) Refill();
    rec_ = Rec{buf_.data() + beg_ + kRunHeader, n};
    beg_ += kRunHeader + n;
    --left_;
    for (std::size_t i = 0; i < nwords_; ++i) words_[i] = enc_->Word(rec_, 8 * (i + 1));
    return true;
}

}  // namespace merva
