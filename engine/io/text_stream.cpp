#include "engine/io/text_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/io/record_format.h"

namespace merva {

TextReader::TextReader(int fd, bool ownsFd, std::size_t block)
    : owned_(ownsFd ? fd : -1), fd_(fd), block_(block < 16 ? 16 : block) {}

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
    LineScanner scan;         // over the pending line, from buf_[beg_]
    std::size_t scanned = 0;  // bytes of it the scanner has seen
    auto first = [](std::optional<uint64_t>& len) {
        return [&len](const char*, uint64_t n) {
            len = n;
            return false;
        };
    };
    for (;;) {
        const char* base = buf_.data() + beg_;
        const std::size_t avail = end_ - beg_;
        std::optional<uint64_t> len;
        const std::size_t used = scan.Feed(base + scanned, avail - scanned, first(len));
        if (len) {
            beg_ += scanned + used;
            pos_ += scanned + used;
            if (*len > maxContent) return Line::TooLong;
            content = std::string_view(base, *len);
            return Line::Ok;
        }
        scanned = avail;
        // No line end yet. A line already past the limit is too long however it ends (the
        // limit counts content; a CR just before the line end does not count).
        if (maxContent != UINT64_MAX && avail > maxContent + 1) {
            // Skip to the end of this line so the caller can report it without holding it. A
            // Ctrl-Z at the end of what is buffered stays unread: if it ends the file, it is not
            // part of the line and Tell must not count it.
            std::size_t take = EndsWithMark(base, avail) ? avail - 1 : avail;
            beg_ += take;
            pos_ += take;
            LineScanner rest;  // only where the line ends matters now
            while (Fill()) {
                const char* b = buf_.data() + beg_;
                const std::size_t n = end_ - beg_;
                std::optional<uint64_t> end;
                const std::size_t used = rest.Feed(b, n, first(end));
                take = end ? used : EndsWithMark(b, n) ? n - 1 : n;
                beg_ += take;
                pos_ += take;
                if (end) return Line::TooLong;
            }
            return Line::TooLong;
        }
        if (!Fill()) {
            // End of file: what is left is a last line without a line end, less a final Ctrl-Z.
            // Fill may have moved it to the front of the buffer before finding the end.
            const auto last = scan.Finish();
            if (!last) return Line::End;
            base = buf_.data() + beg_;
            beg_ += *last;
            pos_ += *last;
            if (*last > maxContent) return Line::TooLong;
            content = std::string_view(base, *last);
            return Line::Ok;
        }
    }
}

std::optional<uint64_t> TextReader::SkipLine(uint64_t cap) {
    LineScanner scan;
    for (;;) {
        if (beg_ == end_ && !Fill()) return scan.Finish();  // a last line without a line end
        const char* b = buf_.data() + beg_;
        const std::size_t avail = end_ - beg_;
        std::optional<uint64_t> len;
        const std::size_t used = scan.Feed(b, avail, [&len](const char*, uint64_t n) {
            len = n;
            return false;
        });
        if (len) {
            beg_ += used;
            pos_ += used;
            return len;
        }
        beg_ = end_;
        pos_ += avail;
        if (scan.Open() > cap + 1) return scan.Open();  // past the cap even if a CR LF ends it
    }
}

TextWriter::TextWriter(int fd, bool ownsFd, std::size_t block)
    : owned_(ownsFd ? fd : -1), fd_(fd), block_(block < 16 ? 16 : block) {}

void ThrowWriteError(int err) {
    if (err == ECANCELED) throw SortCancelled();
    throw IoError(err);
}

void TextWriter::Flush() {
    if (used_ == 0) return;
    if (int err = WriteAll(fd_, buf_.data(), used_, stopFd_)) ThrowWriteError(err);
    written_ += used_;
    used_ = 0;
    if (int err = behind_.Written(fd_, written_)) ThrowWriteError(err);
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
            if (int err = behind_.Written(fd_, written_)) ThrowWriteError(err);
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
    behind_.SkipTo(offset);
}

void TextWriter::Sync() {
    Flush();
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw IoError(errno);
}

void TextWriter::Close() {
    Flush();
    if (!owned_) return;
    fd_ = -1;
    if (int err = owned_.Close()) throw IoError(err);
}

uint64_t GetFileSize(const std::string& filename) {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace merva
