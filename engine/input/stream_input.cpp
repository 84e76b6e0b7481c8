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

constexpr char kCtrlZ = 26;
// One read of the stream; a pipe hands over at most its buffer at a time anyway.
constexpr std::size_t kStreamBlock = 256u << 10;
// How long a read waits for data before it looks at the stop request again.
constexpr int kStopCheckMs = 50;

// Writes what it can of [p, p + n) to fd; returns the bytes written and leaves errno set when
// that is fewer.
std::size_t WriteSome(int fd, const char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    return done;
}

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

std::unique_ptr<TextReader> OpenInput(const std::string& name) {
    if (name != kStdName) return TextReader::Open(name);
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<TextReader>(fd, true);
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
    if (n == 0) return;
    std::size_t at = 0;
    bool scanning = every_ || !first_;
    while (scanning && at < n) {
        const char* nl = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
        if (!nl) break;
        const auto i = static_cast<std::size_t>(nl - p);
        const uint64_t raw = open_ + (i - at);
        const char before = i > at ? p[i - 1] : last_;
        Line(raw > 0 && before == '\r' ? raw - 1 : raw);
        open_ = 0;
        at = i + 1;
        scanning = every_;
    }
    if (at < n) {
        // Past the first line only the line left open matters, found from the end.
        const void* nl = scanning ? nullptr : ::memrchr(p + at, '\n', n - at);
        if (nl)
            open_ = n - 1 - static_cast<std::size_t>(static_cast<const char*>(nl) - p);
        else
            open_ += n - at;
    }
    last_ = p[n - 1];
}

void LineMeter::End() {
    if (open_ == 0) return;
    const bool mark = last_ == kCtrlZ;  // the end-of-file mark is no data
    if (open_ > 1 || !mark) Line(mark ? open_ - 1 : open_);
    open_ = 0;
}

uint32_t StreamRecLen(const LineMeter& m, bool longest) {
    if (!m.First()) return 2;
    const uint64_t len = longest ? m.Longest() : *m.First();
    return len + 2 >= kMaxRecLen ? kMaxRecLen : static_cast<uint32_t>(len + 2);
}

// ---- StreamInput ----

StreamInput::~StreamInput() {
    if (memFd_ >= 0) ::close(memFd_);
    if (spoolFd_ >= 0) ::close(spoolFd_);
    RemoveSpool();
}

void StreamInput::RemoveSpool() noexcept {
    if (spoolFile_) spoolFile_->Remove();
}

void StreamInput::Spill(const std::string& workDir) {
    // Made and removed relative to its directory, like the work file: mode 0600, never following
    // a planted link, and found again if the directory is renamed meanwhile.
    auto dir = DirHandle::Open(workDir);
    if (!dir) Fail(kCreateWork, FileDetail(workDir, errno));
    spoolFile_ = std::make_unique<OwnedFile>(dir);
    spoolFd_ = spoolFile_->Create("MERVA___.");
    if (spoolFd_ < 0) Fail(kCreateWork, FileDetail(workDir, errno));
    if (memFd_ < 0) return;
    std::vector<char> buf(std::min<uint64_t>(kStreamBlock, std::max<uint64_t>(size_, 1)));
    for (uint64_t off = 0; off < size_;) {
        const ssize_t n = ::pread(memFd_, buf.data(), std::min<uint64_t>(buf.size(), size_ - off),
                                  static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FailSpool(n < 0 ? errno : EIO, workDir);
        if (WriteSome(spoolFd_, buf.data(), static_cast<std::size_t>(n)) !=
            static_cast<std::size_t>(n))
            FailSpool(errno, workDir);
        off += static_cast<uint64_t>(n);
    }
    ::close(memFd_);
    memFd_ = -1;
}

void StreamInput::Append(const char* p, std::size_t n, const std::string& workDir) {
    if (memFd_ >= 0) {
        const std::size_t done = WriteSome(memFd_, p, n);
        size_ += done;
        if (done == n) return;
        // What memory does not take, because the system has none left, goes to disk.
        p += done;
        n -= done;
        Spill(workDir);
    }
    if (WriteSome(spoolFd_, p, n) != n) FailSpool(errno, workDir);
    size_ += n;
}

namespace {

// The next bytes of the stream into buf; 0 at its end. Waiting in poll rather than in read keeps
// a stream that sends nothing cancellable.
std::size_t ReadSome(const StreamReading& how, const SortControl& ctl, int fd,
                     std::vector<char>& buf) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kStopCheckMs);
        if (ctl.Stopped()) throw SortCancelled();
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) Fail(kInputIo, FileDetail(how.name, errno));
        return static_cast<std::size_t>(n);
    }
}

// The content length of the line left open after what was read (`raw` bytes of it so far, the
// last byte read `last`), reading the stream on to the line's end, as a file input's is told.
// Past the largest record length the rest does not matter (an endless stream has no end): then
// nullopt.
std::optional<uint64_t> OpenLineLength(const StreamReading& how, const SortControl& ctl, int fd,
                                       std::vector<char>& buf, uint64_t raw, char last) {
    while (raw <= kMaxRecLen) {
        const std::size_t got = ReadSome(how, ctl, fd, buf);
        if (got == 0) break;
        if (const void* nl = std::memchr(buf.data(), '\n', got)) {
            const auto k = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
            const bool cr = k > 0 ? buf[k - 1] == '\r' : last == '\r';
            return raw + k - (cr ? 1 : 0);
        }
        raw += got;
        last = buf[got - 1];
    }
    if (raw > kMaxRecLen) return std::nullopt;
    // A last line without a line end; a Ctrl-Z as the stream's last byte is no part of it.
    return raw > 0 && last == kCtrlZ ? raw - 1 : raw;
}

}  // namespace

uint32_t StreamInput::Read(int fd, const StreamReading& how, SortControl& ctl) {
    const uint64_t memLimit = how.memLimit;
    const std::string& workDir = how.workDir;
    memFd_ = ::memfd_create("mervapm-input", MFD_CLOEXEC);
    if (memFd_ < 0) Spill(workDir);
    LineMeter meter(how.longest && how.recLen == 0);
    bool keysChecked = false;
    std::vector<char> buf(kStreamBlock);
    for (;;) {
        const std::size_t got = ReadSome(how, ctl, fd, buf);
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
            const auto length = OpenLineLength(how, ctl, fd, buf, meter.Open(), buf[got - 1]);
            Fail(kRecordTooLong, length ? TooLongDetail(lines_ + 1, *length)
                                        : TooLongDetail(lines_ + 1, kMaxRecLen, false));
        }
        if (meter.Open() >= how.lineRoom)
            Fail(kSortBuffer, TooBigDetail(meter.Open(), true, 2 * how.lineRoom));
        const char* p = buf.data();
        std::size_t left = got;
        if (memFd_ >= 0 && size_ + left > memLimit) {
            const auto fits = static_cast<std::size_t>(memLimit - std::min(memLimit, size_));
            Append(p, fits, workDir);
            p += fits;
            left -= fits;
            if (memFd_ >= 0) Spill(workDir);
        }
        Append(p, left, workDir);
        ctl.progress.bytesRead.store(size_, std::memory_order_relaxed);
    }
    meter.End();
    // Read to its end, the spool is needed only through its descriptor: without its name it goes
    // with the process however that ends, and the work file made next is the one file of the
    // sort's a kill -9 can leave.
    RemoveSpool();
    if (how.recLen != 0) return how.recLen;
    const uint32_t recLen = StreamRecLen(meter, meter.Every());
    if (!keysChecked && how.lengthKnown) how.lengthKnown(recLen);
    return recLen;
}

void StreamInput::Fit(uint64_t area, const std::string& workDir) {
    // A last line without a line end has an entry too.
    if (memFd_ >= 0 && SatAdd(size_, SatMul(lines_ + 1, kEntryBytes)) > area) {
        Spill(workDir);
        RemoveSpool();
    }
}

std::unique_ptr<TextReader> StreamInput::Reader() const {
    const int fd = ::fcntl(memFd_ >= 0 ? memFd_ : spoolFd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<TextReader>(fd, true);
}

}  // namespace merva
