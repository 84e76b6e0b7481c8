#include "engine/io/text_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/errors.h"

namespace merva {

namespace {

constexpr char kCtrlZ = 26;

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::unique_ptr<TextReader> TextReader::Open(const std::string& path, std::size_t block) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the caller decides what
    // it accepts once it has seen the file's type.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<TextReader>(fd, true, block);
}

TextReader::TextReader(int fd, bool ownsFd, std::size_t block)
    : fd_(fd), owns_(ownsFd), block_(block < 16 ? 16 : block) {}

TextReader::~TextReader() {
    if (owns_) CloseFd(fd_);
}

void TextReader::Seek(uint64_t offset) {
    beg_ = end_ = 0;
    pos_ = filePos_ = offset;
    eof_ = false;
}

// Moves the unread bytes to the front, grows the buffer when a line fills it, and reads more.
// A Ctrl-Z is judged only once the file has ended, by ReadLine.
bool TextReader::Fill() {
    if (eof_) return false;
    // The block is allocated on first use: a reader that is only asked for its descriptor costs
    // no memory.
    if (buf_.empty()) buf_.resize(block_);
    if (beg_ > 0) {
        std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
        if (filePos_ >= failFrom_) throw IoError(EIO);
        // A pipe or a terminal has no positions: it is read as it comes.
        ssize_t n = sequential_ ? ::read(fd_, buf_.data() + end_, buf_.size() - end_)
                                : ::pread(fd_, buf_.data() + end_, buf_.size() - end_,
                                          static_cast<off_t>(filePos_));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESPIPE && !sequential_) {
                sequential_ = true;
                continue;
            }
            throw IoError(errno);
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        filePos_ += static_cast<uint64_t>(n);
        return true;
    }
}

TextReader::Line TextReader::ReadLine(std::string_view& content, uint64_t maxContent) {
    std::size_t scanned = 0;  // bytes of the pending line already searched for '\n'
    for (;;) {
        const char* base = buf_.data() + beg_;
        std::size_t avail = end_ - beg_;
        const char* nl = static_cast<const char*>(
            avail > scanned ? std::memchr(base + scanned, '\n', avail - scanned) : nullptr);
        if (nl) {
            std::size_t len = static_cast<std::size_t>(nl - base);
            std::size_t cut = (len > 0 && base[len - 1] == '\r') ? len - 1 : len;
            std::size_t consumed = len + 1;
            beg_ += consumed;
            pos_ += consumed;
            if (cut > maxContent) return Line::TooLong;
            content = std::string_view(base, cut);
            return Line::Ok;
        }
        scanned = avail;
        // No line end yet. A line already past the limit is too long however it ends (the
        // limit counts content; a CR just before the line end does not count).
        if (maxContent != UINT64_MAX && avail > maxContent + 1) {
            // Skip to the end of this line so the caller can report it without holding it. A
            // Ctrl-Z at the end of what is buffered stays unread: if it ends the file, it is not
            // part of the line and Tell must not count it.
            for (;;) {
                const char* b = buf_.data() + beg_;
                std::size_t n = end_ - beg_;
                const char* e = static_cast<const char*>(std::memchr(b, '\n', n));
                std::size_t skip = e ? static_cast<std::size_t>(e - b) + 1
                                     : (n > 0 && b[n - 1] == kCtrlZ) ? n - 1 : n;
                beg_ += skip;
                pos_ += skip;
                if (e || !Fill()) return Line::TooLong;
            }
        }
        if (!Fill()) {
            // End of file: what is left is a last line without a line end, less a final Ctrl-Z.
            // Fill may have moved it to the front of the buffer before finding the end.
            base = buf_.data() + beg_;
            if (avail > 0 && base[avail - 1] == kCtrlZ) --avail;
            if (avail == 0) return Line::End;
            beg_ += avail;
            pos_ += avail;
            if (avail > maxContent) return Line::TooLong;
            content = std::string_view(base, avail);
            return Line::Ok;
        }
    }
}

std::optional<uint64_t> TextReader::SkipLine(uint64_t cap) {
    uint64_t len = 0;  // bytes of the line so far, line end not included
    char last = 0;     // the line's last byte so far, across block fills
    bool any = false;
    for (;;) {
        if (beg_ == end_ && !Fill()) {
            // A last line without a line end, less a final Ctrl-Z (which alone is no line).
            if (any && last == kCtrlZ) --len;
            if (!any || (len == 0 && last == kCtrlZ)) return std::nullopt;
            return len;
        }
        const char* b = buf_.data() + beg_;
        const std::size_t avail = end_ - beg_;
        const char* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - b) : avail;
        if (take > 0) {
            any = true;
            len += take;
            last = b[take - 1];
        }
        if (nl) {
            if (last == '\r' && len > 0) --len;  // CR LF, also when the pair straddles a fill
            beg_ += take + 1;
            pos_ += take + 1;
            return len;
        }
        beg_ = end_;
        pos_ += avail;
        if (len > cap + 1) return len;  // past the cap even if a CR LF ends it
    }
}

TextWriter::TextWriter(int fd, bool ownsFd, std::size_t block)
    : fd_(fd), owns_(ownsFd), block_(block < 16 ? 16 : block) {}

TextWriter::~TextWriter() {
    if (owns_) CloseFd(fd_);
}

// The most one write(2) hands over. The page cache takes a write in folios of about its size,
// and on a virtual machine that gives its free memory back to the host, large ones come from
// memory the host must give back first, which made every other sort several times slower;
// smaller writes cost more calls.
constexpr std::size_t kMaxWrite = 256u << 10;

int WriteAll(int fd, const char* p, std::size_t n, int stopFd) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min(n, kMaxWrite));
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w == 0) return ENOSPC;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errno;
        // A reader that stops reading must not make the sort deaf to a stop request.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return errno;
        if (fds[1].revents & POLLIN) return ECANCELED;
    }
    return 0;
}

void ThrowWriteError(int err) {
    if (err == ECANCELED) throw SortCancelled();
    throw IoError(err);
}

void TextWriter::Flush() {
    if (used_ == 0) return;
    if (int err = WriteAll(fd_, buf_.data(), used_, stopFd_)) ThrowWriteError(err);
    written_ += used_;
    used_ = 0;
}

void TextWriter::Write(const void* data, std::size_t n) {
    // The block is allocated on first use: an output written straight from a sorted batch never
    // needs it.
    if (buf_.empty()) buf_.resize(block_);
    const char* p = static_cast<const char*>(data);
    if (n > buf_.size() - used_) {
        Flush();
        if (n >= buf_.size()) {
            if (int err = WriteAll(fd_, p, n, stopFd_)) ThrowWriteError(err);
            written_ += n;
            return;
        }
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
}

void TextWriter::WriteLong(std::string_view content) {
    Write(content.data(), content.size());
    Write(eolLen_ == 2 ? "\r\n" : "\n", eolLen_);
}

void TextWriter::SkipTo(uint64_t offset) {
    Flush();
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw IoError(errno);
    written_ = offset;
}

void TextWriter::Sync() {
    Flush();
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw IoError(errno);
}

void TextWriter::Close() {
    Flush();
    if (owns_ && fd_ >= 0) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw IoError(errno);
    }
}

uint64_t GetFileSize(const std::string& filename) {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace merva
