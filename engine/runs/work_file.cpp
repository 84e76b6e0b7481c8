#include "engine/runs/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/input/records.h"
#include "engine/io/owned_file.h"

namespace merva {

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kReleaseStep = 8u << 20;
}  // namespace

WorkFile::WorkFile() = default;
WorkFile::~WorkFile() = default;

void WorkFile::Prepare(const std::string& dir) {
    file_.reset();
    if (auto handle = DirHandle::Open(dir)) file_ = std::make_unique<OwnedFile>(handle, &name_);
}

int WorkFile::Create(const std::string& dir) {
    if (!file_ || file_->dir().path() != dir) {
        auto handle = DirHandle::Open(dir);
        if (!handle) return -1;
        file_ = std::make_unique<OwnedFile>(handle, &name_);
    }
    return file_->Create("MERVA___.");
}

Fd WorkFile::Reopen(int fd, int flags) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    Fd again(::open(self.c_str(), flags | O_CLOEXEC));
    if (again) {
        struct stat a {}, b {};
        if (::fstat(fd, &a) == 0 && ::fstat(again.get(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return again;
        errno = ESTALE;
        return Fd();
    }
    if (errno != ENOENT) return Fd();
    // Without /proc the descriptor itself is all there is: a duplicate shares its position,
    // which the merge's positioned reads never use.
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

void WorkFile::Remove() noexcept {
    if (file_) file_->Remove();
}

namespace {

uint64_t RoundUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

}  // namespace

RunReader::RunReader(int fd, uint64_t begin, uint64_t end, uint64_t count, std::size_t bufBytes,
                     uint64_t maxRecord, const KeyEncoder* enc, bool release,
                     const DirectFile* direct, const RunCodec* codec)
    : plainFd_(fd), fd_(direct ? direct->fd() : fd), direct_(direct),
      align_(direct ? direct->block() : 1), filePos_(begin - begin % align_), fileEnd_(end),
      skip_(static_cast<std::size_t>(begin - filePos_)), left_(count), maxRecord_(maxRecord),
      enc_(enc), nwords_(enc ? enc->TieWords() : 0), release_(release),
      released_((begin + kPage - 1) & ~(kPage - 1)), codec_(codec), consumed_(begin) {
    // No larger than the run: a short run needs no large buffer. Reading directly, the buffer
    // also holds what a read brings of the blocks at the run's two ends. Compressed, the buffer
    // leaves a frame's raw bytes their room and holds one frame at least.
    const uint64_t run = end > begin ? end - begin : 0;
    uint64_t want = bufBytes;
    if (codec_)
        want = std::max<uint64_t>(want > codec_->FrameBytes() ? want - codec_->FrameBytes() : 0,
                                  codec_->Bound(codec_->FrameBytes()));
    uint64_t bytes = std::max<uint64_t>(std::min<uint64_t>(want, run + 2 * align_), kRunHeader);
    if (direct_) bytes = RoundUp(std::max<uint64_t>(bytes, 3 * align_), align_);
    buf_.Reserve(static_cast<std::size_t>(bytes), std::max<std::size_t>(align_, 64));
}

RunReader::RunReader(const SortArea& batch, uint64_t first, uint64_t count, const KeyEncoder* enc)
    : plainFd_(-1), fd_(-1), direct_(nullptr), align_(1), filePos_(0), fileEnd_(0), skip_(0),
      left_(count), maxRecord_(0), enc_(enc), nwords_(enc ? enc->TieWords() : 0),
      release_(false), released_(0), codec_(nullptr), consumed_(0), held_(&batch),
      heldAt_(first) {}

std::unique_ptr<RunReader> OpenRun(const RUN_ENT& run, int fd, uint64_t index, uint64_t begin,
                                   uint64_t end, uint64_t count, std::size_t bufBytes,
                                   uint64_t maxRecord, const KeyEncoder* enc, bool release,
                                   const DirectFile* direct, const RunCodec* codec) {
    if (run.held) return std::make_unique<RunReader>(*run.held, index, count, enc);
    return std::make_unique<RunReader>(fd, begin, end, count, bufBytes, maxRecord, enc, release,
                                       direct, codec);
}

uint64_t RunBytes(const SortArea& A) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < A.count; ++i) bytes += kRunHeader + A[i].n;
    return bytes;
}

// Runs are written once and read once, yet the kernel would write every page of them to disk,
// and the output's fsync waited behind that. A page the reader has read is dropped from the
// file instead, without being written. Only whole pages inside the run's range go: a page
// shared with the run or part next to it is left for its own reader.
void RunReader::Release() {
    const uint64_t read = std::min(filePos_, fileEnd_);
    const uint64_t to = read & ~(kPage - 1);
    if (to <= released_ || (to - released_ < kReleaseStep && read < fileEnd_)) return;
    if (::fallocate(plainFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(released_), static_cast<off_t>(to - released_)) != 0)
        release_ = false;  // the file system cannot: the space comes back with the file
    released_ = to;
}

// What the buffer holds is moved to its start, or, reading directly, to where it ends on a
// block boundary, so the next read lands aligned.
std::size_t RunReader::KeptAt(std::size_t keep) const {
    return direct_ ? static_cast<std::size_t>(RoundUp(keep, align_) - keep) : 0;
}

// Read directly, the buffer (a whole number of blocks) keeps a block for where its bytes start.
bool RunReader::Fits(uint64_t bytes) const {
    return bytes + (direct_ ? align_ : 0) <= buf_.size;
}

void RunReader::Grow(std::size_t bytes) {
    const std::size_t keep = end_ - beg_;
    AlignedBytes more;
    more.Reserve(direct_ ? static_cast<std::size_t>(RoundUp(bytes, align_) + 2 * align_) : bytes,
                 std::max<std::size_t>(align_, 64));
    const std::size_t at = KeptAt(keep);
    if (keep) std::memcpy(more.data() + at, buf_.data() + beg_, keep);
    buf_ = std::move(more);
    beg_ = at;
    end_ = at + keep;
}

void RunReader::Refill() {
    const std::size_t keep = end_ - beg_;
    const std::size_t at = KeptAt(keep);
    if (beg_ != at) {
        std::memmove(buf_.data() + at, buf_.data() + beg_, keep);
        beg_ = at;
        end_ = at + keep;
    }
    for (;;) {
        if (filePos_ >= fileEnd_) throw IoError(EIO);  // the run is shorter than recorded
        uint64_t want = std::min<uint64_t>(buf_.size - end_, fileEnd_ - filePos_);
        if (direct_)
            want = std::min<uint64_t>((buf_.size - end_) / align_ * align_, RoundUp(want, align_));
        ssize_t n = ::pread(fd_, buf_.data() + end_, static_cast<std::size_t>(want),
                            static_cast<off_t>(filePos_));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && direct_) {
                // The file system takes no direct read here after all: the page cache it is.
                direct_ = nullptr;
                fd_ = plainFd_;
                continue;
            }
            throw IoError(errno);
        }
        if (n == 0) throw IoError(EIO);  // the run is shorter than recorded
        // The kernel's own read-ahead follows each run. Asking it for every run's next block as
        // well kept a block per run in the page cache beside the buffers: with little memory
        // left over (a memory cgroup) those pages were dropped before the merge reached them,
        // and the merge read them twice.
        // Of a direct read's last block only the run's own bytes count.
        end_ += static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), fileEnd_ - filePos_));
        filePos_ += static_cast<uint64_t>(n);
        if (skip_ > 0) {
            // The first block began before the run (or this part of it).
            const std::size_t k = std::min(skip_, end_ - beg_);
            beg_ += k;
            skip_ -= k;
            if (end_ == beg_) {
                beg_ = end_ = 0;
                continue;
            }
        }
        if (release_) Release();
        return;
    }
}

// Decompresses the next frame into raw_.
void RunReader::NextFrame() {
    while (end_ - beg_ < kFrameHeader) Refill();
    std::size_t stored = 0, raw = 0;
    // A frame holds records up to the frame size, or one longer record.
    if (!RunCodec::FrameSizes(buf_.data() + beg_, &stored, &raw) ||
        raw > std::max<uint64_t>(codec_->FrameBytes(), maxRecord_ + kRunHeader) ||
        stored + kFrameHeader > codec_->Bound(raw))
        throw IoError(EIO);  // not a frame we wrote
    const std::size_t whole = kFrameHeader + stored;
    if (!Fits(whole)) Grow(whole);
    while (end_ - beg_ < whole) Refill();
    if (raw > raw_.size) raw_.Reserve(raw, 64);
    if (!codec_->TakeFrame(buf_.data() + beg_, raw_.data())) throw IoError(EIO);
    beg_ += whole;
    frameAt_ = consumed_;
    consumed_ += whole;
    frameEnd_ = consumed_;
    inFrame_ = 0;
    rawBeg_ = 0;
    rawEnd_ = raw;
}

bool RunReader::Next() {
    if (left_ == 0) return false;
    uint32_t n;
    if (held_) {
        const SortEntry& e = held_->entries()[heldAt_++];
        prefix_ = e.prefix;
        rec_ = held_->RecordAt(e.ref);
    } else if (codec_) {
        if (rawBeg_ == rawEnd_)
            NextFrame();
        else
            ++inFrame_;
        const std::size_t avail = rawEnd_ - rawBeg_;
        if (avail < kRunHeader) throw IoError(EIO);  // records never cross frames
        std::memcpy(&n, raw_.data() + rawBeg_, sizeof n);
        std::memcpy(&prefix_, raw_.data() + rawBeg_ + sizeof n, sizeof prefix_);
        if (n > avail - kRunHeader) throw IoError(EIO);
        rec_ = Rec{raw_.data() + rawBeg_ + kRunHeader, n};
        rawBeg_ += kRunHeader + n;
    } else {
        while (end_ - beg_ < kRunHeader) Refill();
        std::memcpy(&n, buf_.data() + beg_, sizeof n);
        std::memcpy(&prefix_, buf_.data() + beg_ + sizeof n, sizeof prefix_);
        if (!Fits(n + kRunHeader)) {
            if (n > maxRecord_) throw IoError(EIO);  // not a record we wrote
            Grow(n + kRunHeader);
        }
        while (end_ - beg_ < kRunHeader + n) Refill();
        rec_ = Rec{buf_.data() + beg_ + kRunHeader, n};
        beg_ += kRunHeader + n;
        frameAt_ = frameEnd_ = consumed_;
        consumed_ += kRunHeader + n;
    }
    --left_;
    wordsMade_ = false;
    return true;
}

void RunReader::MakeWords() const {
    enc_->Words(rec_, 8, words_, nwords_);
    wordsMade_ = true;
}

RunWriter::RunWriter(TextWriter& w, const RunCodec* codec) : w_(w), codec_(codec) {
    if (codec_) {
        frame_.resize(codec_->FrameBytes());
        packed_.resize(codec_->Bound(codec_->FrameBytes()));
    }
}

bool RunWriter::StartsAt(uint32_t n) {
    if (!codec_) return true;
    if (used_ > 0 && used_ + kRunHeader + n > codec_->FrameBytes()) PutFrame();
    return used_ == 0;
}

void RunWriter::Put(uint64_t prefix, Rec r) {
    raw_ += kRunHeader + r.n;
    if (!codec_) return WriteRunRecord(w_, prefix, r);
    StartsAt(r.n);
    // A record longer than a frame makes a frame of its own.
    if (used_ + kRunHeader + r.n > frame_.size()) frame_.resize(used_ + kRunHeader + r.n);
    EncodeRunHeader(frame_.data() + used_, prefix, r.n);
    if (r.n) std::memcpy(frame_.data() + used_ + kRunHeader, r.p, r.n);
    used_ += kRunHeader + r.n;
}

void RunWriter::PutFrame() {
    if (used_ == 0) return;
    const std::size_t need = codec_->Bound(used_);
    if (packed_.size() < need) packed_.resize(need);
    const std::size_t n = codec_->PutFrame(frame_.data(), used_, packed_.data());
    w_.Write(packed_.data(), n);
    used_ = 0;
    if (frame_.size() > codec_->FrameBytes()) {
        frame_.resize(codec_->FrameBytes());
        frame_.shrink_to_fit();
        packed_.resize(codec_->Bound(codec_->FrameBytes()));
        packed_.shrink_to_fit();
    }
}

void RunWriter::Finish() {
    if (codec_) PutFrame();
}

}  // namespace merva
