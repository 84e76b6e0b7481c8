// A writer whose blocks go to the file on a thread of their own, so the merge goes on filling
// the next block while the kernel copies the last one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <memory>

#include "engine/io/direct_output.h"
#include "engine/io/write_behind.h"

namespace merva {

class PipelinedWriter {
public:
    // Lines end in CR LF, or in LF alone when lfOnly. stopFd: see WriteAll. When no thread can be
    // made, blocks are written on the calling thread. With `direct` (fd's file opened for direct
    // writes) the whole blocks go through it; else what it leaves dirty is bounded by a
    // WriteBehind of `writeBehind` (see WriteBehind::ForOutput).
    PipelinedWriter(int fd, std::size_t block, bool lfOnly = false, int stopFd = -1,
                    DirectFile* direct = nullptr, uint64_t writeBehind = 0);
    ~PipelinedWriter();  // waits for the writer; an unfinished file is the caller's to discard
    PipelinedWriter(const PipelinedWriter&) = delete;
    PipelinedWriter& operator=(const PipelinedWriter&) = delete;

    void PutLine(const char* p, std::size_t n) {
        if (n + 2 > room_ - used_) return PutLineSlow(p, n);
        char* d = base_ + used_;
        std::memcpy(d, p, n);
        // Both bytes always fit; with LF alone the second is overwritten by the next line.
        d[n] = eol0_;
        d[n + 1] = '\n';
        used_ += n + eolLen_;
    }
    // Writes what is left and waits for it; throws IoError for any failed write (SortCancelled
    // when a stop request ended a wait for room).
    void Finish();

private:
    void PutLineSlow(const char* p, std::size_t n);
    void Hand();  // gives the filled block to the writer thread
    void Loop();
    void CheckError();
    int Put(std::size_t n);  // writes the n bytes of out_: 0 or the errno
    void StartFill();        // the next block's bytes go after the head its place asks for

    int fd_;
    char eol0_;            // '\r', or '\n' when a line ends in LF alone
    std::size_t eolLen_;   // 2 or 1
    int stopFd_;
    std::unique_ptr<DirectStretch> stretch_;
    WriteBehind behind_;
    AlignedBytes fill_, out_;
    char* base_ = nullptr;  // where the filled block's bytes start
    std::size_t room_ = 0;  // and how many fit there
    std::size_t used_ = 0, outUsed_ = 0;
    uint64_t fillAt_ = 0;   // file offset of the filled block's first byte
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false, stop_ = false;
    int error_ = 0;
    uint64_t offset_ = 0;  // file offset of the next block, for early writeback
    std::thread thread_;
    bool threaded_ = false;
};

}  // namespace merva
