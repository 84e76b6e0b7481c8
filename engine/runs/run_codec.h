// Compressed runs: a run written as frames, each a whole number of run records compressed on its
// own, so that a reader can begin at any frame and no record is split between two. A frame is
// [stored size u32][raw size u32][bytes]; the stored size's top bit marks a frame kept as it was
// (data that does not shrink costs no decompression).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace merva {

enum class RunCodecKind : uint8_t { None, Lz4, Zstd };

// The codec --compress takes when none is named (see docs/bench/compress.md for why).
inline constexpr RunCodecKind kDefaultRunCodec = RunCodecKind::Lz4;

// Its name on the command line, and back; None for a name that is none of them.
const char* RunCodecName(RunCodecKind kind);
RunCodecKind RunCodecNamed(std::string_view name);

inline constexpr std::size_t kFrameHeader = 2 * sizeof(uint32_t);
// The raw bytes a frame holds at most (unless one record is longer): a frame and its compressed
// form together fit the least read buffer of a merge cursor (64 KiB).
inline constexpr std::size_t kMostFrame = 31u << 10;
inline constexpr std::size_t kLeastFrame = 1u << 10;

// The codec's library could not be loaded: what() says why.
struct RunCodecUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RunCodec {
public:
    // `frame`: the raw bytes of a frame, about (kLeastFrame to kMostFrame). Throws
    // std::bad_alloc when the codec's state cannot be made, RunCodecUnavailable when its library
    // cannot be loaded.
    RunCodec(RunCodecKind kind, std::size_t frame, int level = 0);
    RunCodecKind kind() const { return kind_; }
    std::size_t FrameBytes() const { return frame_; }
    // The most bytes a frame of `raw` bytes takes, header included.
    std::size_t Bound(std::size_t raw) const;
    // Writes raw [src, src + n) as one frame at dst (room for Bound(n)); returns its size.
    // Throws std::bad_alloc when the thread's context cannot be made.
    std::size_t PutFrame(const char* src, std::size_t n, char* dst) const;
    // Reads a frame's header: false when the bytes cannot be one.
    static bool FrameSizes(const char* head, std::size_t* stored, std::size_t* raw);
    // Decompresses a frame's stored bytes (after the header) into exactly `raw` bytes at dst;
    // false when they are not what was written. Throws std::bad_alloc like PutFrame.
    bool TakeFrame(const char* head, char* dst) const;
    // What one thread's codec state takes, compressing and decompressing, made on its first use
    // and kept until the thread ends.
    std::size_t ThreadBytes() const;
    // A writer of frames: one frame's raw bytes, its compressed form and the thread's state.
    std::size_t WriterBytes() const { return frame_ + Bound(frame_) + ThreadBytes(); }

private:
    std::size_t MeasureState() const;
    RunCodecKind kind_;
    std::size_t frame_;
    int level_;
    std::size_t state_;
};

// The frame size for a merge whose cursors get at least `cursorBytes` each: a frame and its
// compressed form fit one cursor's buffer.
std::size_t FrameBytesFor(uint64_t cursorBytes);

}  // namespace merva
