/*
 * Gathers lines in fill_ while a background thread writes the previous block from out_. Hand swaps
 * the two buffers and sets pending_; Loop writes the block and clears it, both under mu_. A write
 * error stays in error_ until Hand or Finish throws it on the caller's thread. Finish must come
 * before destruction, because the destructor drops whatever is still in fill_.
 */
#include "engine/pipelined_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/parallel.h"
#include "engine/text_stream.h"

namespace merva {

PipelinedWriter::PipelinedWriter(int fd, std::size_t block, bool lfOnly, int stopFd)
    : fd_(fd), eol0_(lfOnly ? '\n' : '\r'), eolLen_(lfOnly ? 1 : 2), stopFd_(stopFd),
      fill_(block < 64 ? 64 : block), out_(fill_.size()) {
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    // A pipe cannot seek, so its offset counts from 0.
    offset_ = here < 0 ? 0 : static_cast<uint64_t>(here);
    threaded_ = TryStartThread(thread_, "writer", [this] { Loop(); });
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
    int err = WriteAll(fd_, out_.data(), n, stopFd_);
    // Start the block's way to disk now, so the final fsync has little left to wait for.
    if (err == 0 && n > 0) {
        ::sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(n),
                          SYNC_FILE_RANGE_WRITE);
        offset_ += n;
    }
    return err;
}

void PipelinedWriter::Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stop_; });
        // A block still pending at stop is written before the thread ends.
        if (!pending_) return;
        std::size_t n = outUsed_;
        lock.unlock();
        // After an error later blocks are dropped, yet pending_ is still cleared, or Hand and
        // Finish would wait forever.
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
        fill_.swap(out_);
        if (int err = Put(used_)) error_ = err;
        used_ = 0;
        CheckError();
        return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Until pending_ clears, the thread may still be reading out_, so swapping earlier would
    // corrupt that block.
    cv_.wait(lock, [this] { return !pending_; });
    CheckError();
    fill_.swap(out_);
    outUsed_ = used_;
    used_ = 0;
    pending_ = true;
    cv_.notify_all();
}

void PipelinedWriter::PutLineSlow(const char* p, std::size_t n) {
    // The 2 spare bytes hold the line end. With a 64-byte block, a 100-byte line sends 62 bytes,
    // then the remaining 38 fit.
    while (n + 2 > fill_.size() - used_) {
        if (used_ == 0) {
            // A line longer than a block goes in pieces.
            std::size_t k = fill_.size() - 2;
            std::memcpy(fill_.data(), p, k);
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
    if (!threaded_) return CheckError();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !pending_; });
    CheckError();
}

}  // namespace merva
