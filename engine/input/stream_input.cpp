#include "engine/input/stream_input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/keys/keys.h"
#include "engine/input/records.h"
#include "engine/base/sizing.h"

namespace merva {

namespace {

// One read of the stream; a pipe hands over at most its buffer at a time anyway.
constexpr std::size_t kStreamBlock = 256u << 10;
// How long a read waits for data before it looks at the stop request again.
constexpr int kStopCheckMs = 50;

[[noreturn]] void FailSpool(int err, const std::string& workDir) {
    Fail(err == ENOSPC || err == EDQUOT ? kNoSpaceWork : kWorkIo, FileDetail(workDir, err));
}

}  // namespace

bool GeneratedContent(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
            return true;
        default:
            return false;
    }
}

Fd OpenInput(const std::string& name) {
    if (name == kStdName) return Fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    // Non-blocking, so that opening a FIFO does not wait for a writer; the caller decides what
    // it accepts once it has seen the file's type.
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fd;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool IsStreamInput(const std::string& name, int fd, const struct stat& st) {
    if (name == kStdName || !S_ISREG(st.st_mode)) return true;
    return st.st_size == 0 || GeneratedContent(fd);
}

// ---- LineMeter ----

void LineMeter::Line(uint64_t content) {
    if (!first_) first_ = content;
    longest_ = std::max(longest_, content);
}

void LineMeter::Feed(const char* p, std::size_t n) {
    // Past the first line only the line left open matters.
    if (!every_ && first_) return scan_.Pass(p, n);
    const std::size_t used = scan_.Feed(p, n, [&](const char*, uint64_t content) {
        Line(content);
        return every_;
    });
    if (used < n) scan_.Pass(p + used, n - used);
}

void LineMeter::End() {
    if (const auto last = scan_.Finish()) Line(*last);
    scan_ = LineScanner();
}

uint32_t StreamRecLen(const LineMeter& m, bool longest) {
    if (!m.First()) return 2;
    const uint64_t len = longest ? m.Longest() : *m.First();
    return len + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(len + 2);
}

// ---- StreamInput ----

StreamInput::~StreamInput() { RemoveSpool(); }

void StreamInput::RemoveSpool() noexcept {
    if (spoolFile_) spoolFile_->Remove();
}

void StreamInput::Spill(const std::string& workDir) {
    // Made and removed relative to its directory, like the work file: mode 0600, never following
    // a planted link, and found again if the directory is renamed meanwhile.
    auto dir = DirHandle::Open(workDir);
    if (!dir) Fail(kCreateWork, FileDetail(workDir, errno));
    spoolFile_ = std::make_unique<OwnedFile>(dir);
    spoolFd_.reset(spoolFile_->Create("MERVA___."));
    if (!spoolFd_) Fail(kCreateWork, FileDetail(workDir, errno));
    if (!memFd_) return;
    std::vector<char> buf(std::min<uint64_t>(kStreamBlock, std::max<uint64_t>(size_, 1)));
    for (uint64_t off = 0; off < size_;) {
        const ssize_t n = ReadAt(memFd_.get(), buf.data(), std::min<uint64_t>(buf.size(), size_ - off), off);
        if (n <= 0) FailSpool(n < 0 ? errno : EIO, workDir);
        off += static_cast<uint64_t>(n);
        WriteSpool(buf.data(), static_cast<std::size_t>(n), off, workDir);
    }
    memFd_.reset();
}

void StreamInput::Append(const char* p, std::size_t n, const std::string& workDir) {
    if (memFd_) {
        std::size_t done = 0;
        WriteFull(memFd_.get(), p, n, &done);
        size_ += done;
        if (done == n) return;
        // What memory does not take, because the system has none left, goes to disk.
        p += done;
        n -= done;
        Spill(workDir);
    }
    WriteSpool(p, n, size_ + n, workDir);
    size_ += n;
}

void StreamInput::WriteSpool(const char* p, std::size_t n, uint64_t end,
                             const std::string& workDir) {
    if (int err = WriteFull(spoolFd_.get(), p, n)) FailSpool(err, workDir);
    if (int err = behind_.Written(spoolFd_.get(), end)) FailSpool(err, workDir);
}

namespace {

// The next bytes of the stream into buf; 0 at its end. Waiting in poll rather than in read keeps
// a stream that sends nothing cancellable.
std::size_t ReadFrom(const StreamReading& how, const SortControl& ctl, int fd,
                     std::vector<char>& buf) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kStopCheckMs);
        if (ctl.Stopped()) throw SortCancelled();
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t n = ReadSome(fd, buf.data(), buf.size());
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0) Fail(kInputIo, FileDetail(how.name, errno));
        return static_cast<std::size_t>(n);
    }
}

// The content length of the line left open after what was read (`scan` stands where the
// reading stopped), reading the stream on to the line's end, as a file input's is told. Past the
// largest record length the rest does not matter (an endless stream has no end): then nullopt.
std::optional<uint64_t> OpenLineLength(const StreamReading& how, const SortControl& ctl, int fd,
                                       std::vector<char>& buf, LineScanner scan) {
    while (scan.Open() <= kMaxRecLen) {
        const std::size_t got = ReadFrom(how, ctl, fd, buf);
        if (got == 0) return scan.Finish().value_or(0);  // a last line without a line end
        std::optional<uint64_t> length;
        scan.Feed(buf.data(), got, [&](const char*, uint64_t content) {
            length = content;
            return false;
        });
        if (length) return length;
    }
    return std::nullopt;
}

}  // namespace

uint32_t StreamInput::Read(int fd, const StreamReading& how, SortControl& ctl) {
    const uint64_t memLimit = how.memLimit;
    const std::string& workDir = how.workDir;
    behind_ = WriteBehind(how.writeBehind);
    memFd_.reset(::memfd_create("mervapm-input", MFD_CLOEXEC));
    if (!memFd_) Spill(workDir);
    LineMeter meter(how.longest && how.recLen == 0);
    bool keysChecked = false;
    std::vector<char> buf(kStreamBlock);
    for (;;) {
        const std::size_t got = ReadFrom(how, ctl, fd, buf);
        if (got == 0) break;
        meter.Feed(buf.data(), got);
        lines_ += CountLineEnds(buf.data(), got);
        // A line that can no longer fit is found now, not after the rest of the stream.
        const uint64_t limit = how.recLen              ? how.recLen
                               : !meter.Every() && meter.First() ? StreamRecLen(meter, false)
                                                                 : kMaxRecLen;
        // Keys are checked against a record length as soon as it is known, before a later line
        // can be found too long.
        if (!keysChecked && how.recLen == 0 && !meter.Every() && meter.First()) {
            if (how.lengthKnown) how.lengthKnown(StreamRecLen(meter, false));
            keysChecked = true;
        }
        if (meter.Open() > limit) {
            const auto length = OpenLineLength(how, ctl, fd, buf, meter.Scanner());
            Fail(kRecordTooLong, length ? TooLongDetail(lines_ + 1, *length)
                                        : TooLongDetail(lines_ + 1, kMaxRecLen, false));
        }
        if (meter.Open() >= how.lineRoom)
            Fail(kSortBuffer, TooBigDetail(meter.Open(), true, 2 * how.lineRoom));
        const char* p = buf.data();
        std::size_t left = got;
        if (memFd_ && size_ + left > memLimit) {
            const auto fits = static_cast<std::size_t>(memLimit - std::min(memLimit, size_));
            Append(p, fits, workDir);
            p += fits;
            left -= fits;
            if (memFd_) Spill(workDir);
        }
        Append(p, left, workDir);
        ctl.progress.bytesRead.store(size_, std::memory_order_relaxed);
    }
    meter.End();
    EndSpool(workDir);
    if (how.recLen != 0) return how.recLen;
    const uint32_t recLen = StreamRecLen(meter, meter.Every());
    if (!keysChecked && how.lengthKnown) how.lengthKnown(recLen);
    return recLen;
}

void StreamInput::Fit(uint64_t area, const std::string& workDir) {
    // A last line without a line end has an entry too.
    if (memFd_ && SatAdd(size_, SatMul(lines_ + 1, kEntryBytes)) > area) {
        Spill(workDir);
        EndSpool(workDir);
    }
}

void StreamInput::EndSpool(const std::string& workDir) {
    if (!spoolFd_) return;
    // The sort that follows starts with none of the spool dirty.
    if (int err = behind_.Finish(spoolFd_.get(), size_)) FailSpool(err, workDir);
    // Read to its end, the spool is needed only through its descriptor: without its name it goes
    // with the process however that ends, and the work file made next is the one file of the
    // sort's a kill -9 can leave.
    RemoveSpool();
}

Fd StreamInput::Reader() const {
    return Fd(::fcntl(memFd_ ? memFd_.get() : spoolFd_.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace merva
