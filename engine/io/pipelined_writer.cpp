/*
 * Lines are packed into one block while a second block is written to the descriptor, and the two
 * buffers trade places at each hand-over. PutLine fills fill_; Hand swaps it into out_ and sets
 * pending_, which makes out_ and outUsed_ the writer thread's until Loop clears the flag. A failed
 * write is kept in error_ and thrown on the calling thread by a later Hand or by Finish. Finish
 * has to be called last, since the destructor does not write a partly filled block.
 */
#include "engine/io/pipelined_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/base/parallel.h"
#include "engine/io/text_stream.h"

namespace merva {

PipelinedWriter::PipelinedWriter(int fd, std::size_t block, bool lfOnly, int stopFd,
                                 DirectFile* direct, uint64_t writeBehind)
    : fd_(fd), eol0_(lfOnly ? '\n' : '\r'), eolLen_(lfOnly ? 1 : 2), stopFd_(stopFd) {
    // A pipe cannot seek: counting then starts at 0 and direct writes are left out.
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    offset_ = here < 0 ? 0 : static_cast<uint64_t>(here);
    behind_ = WriteBehind::ForOutput(writeBehind, offset_);
    fillAt_ = offset_;
    if (direct && here >= 0) stretch_ = std::make_unique<DirectStretch>(direct, fd, offset_);
    // A block's head (its place within a direct block) comes on top of its bytes.
    const std::size_t align = stretch_ ? direct->block() : 64;
    // The extra align bytes keep room for the lines when the head takes up part of the block.
    const std::size_t bytes = std::max<std::size_t>(block, 64) + (stretch_ ? align : 0);
    fill_.Reserve(bytes, align);
    out_.Reserve(bytes, align);
    StartFill();
    threaded_ = TryStartThread(thread_, "writer", [this] { Loop(); });
}

void PipelinedWriter::StartFill() {
    const std::size_t head = stretch_ ? stretch_->HeadAt(fillAt_) : 0;
    base_ = fill_.data() + head;
    room_ = fill_.size - head;
    used_ = 0;
}

PipelinedWriter::~PipelinedWriter() {
    if (!threaded_) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

int PipelinedWriter::Put(std::size_t n) {
    if (stretch_) return stretch_->Put(out_.data(), n);
    int err = WriteAll(fd_, out_.data(), n, stopFd_);
    if (err == 0 && n > 0) {
        offset_ += n;
        err = behind_.Written(fd_, offset_);
    }
    return err;
}

void PipelinedWriter::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stop_; });
        // Testing pending_ before stop_ lets a block already handed over be dealt with before the
        // thread ends.
        if (!pending_) return;
        std::size_t n = outUsed_;
        lock.unlock();
        // After a failure later blocks are dropped, so nothing lands behind a gap.
        int err = error_ == 0 ? Put(n) : 0;
        lock.lock();
        if (err && !error_) error_ = err;
        pending_ = false;
        cv_.notify_all();
    }
}

void PipelinedWriter::CheckError() {
    if (error_) ThrowWriteError(error_);
}

void PipelinedWriter::Hand() {
    if (!threaded_) {
        std::swap(fill_, out_);
        if (int err = Put(used_)) error_ = err;
        fillAt_ += used_;
        StartFill();
        CheckError();
        return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !pending_; });
    CheckError();
    std::swap(fill_, out_);
    outUsed_ = used_;
    // StartFill derives the head from fillAt_, so the offset moves first.
    fillAt_ += used_;
    StartFill();
    pending_ = true;
    cv_.notify_all();
}

void PipelinedWriter::PutLineSlow(const char* p, std::size_t n) {
    while (n + 2 > room_ - used_) {
        // With room_ 100, a 250-byte line goes as 98, 98 and 54 bytes, the last through PutLine
        // with the line end.
        if (used_ == 0) {
            // A line longer than a block goes in pieces.
            std::size_t k = room_ - 2;
            std::memcpy(base_, p, k);
            used_ = k;
            p += k;
            n -= k;
        }
        Hand();
    }
    PutLine(p, n);
}

void PipelinedWriter::Finish() {
    if (used_ > 0) Hand();
    if (threaded_) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !pending_; });
    }
    CheckError();
    if (!stretch_) return;
    if (int err = stretch_->Finish()) error_ = err;
    CheckError();
    // Direct writes leave the file position where it was.
    if (::lseek(fd_, static_cast<off_t>(fillAt_), SEEK_SET) < 0) ThrowWriteError(errno);
}

}  // namespace merva
