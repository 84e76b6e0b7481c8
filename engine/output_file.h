// Where the sorted output goes. A plain regular file is written beside its final name and put in
// place only when complete, so the output name holds the old file or the whole result, and the
// input may be the output. Anything else (a descriptor link such as /dev/stdout or
// /proc/self/fd/N, a FIFO, a device) is written directly, at its current position, and never
// truncated, renamed over or deleted.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/direct_output.h"
#include "engine/owned_file.h"
#include "engine/state.h"
#include "engine/text_stream.h"

namespace merva {

class OutputTarget {
public:
    // Follows `name` to what a write would reach, one component and one link at a time, each
    // opened with O_PATH and never by its full name again. A link that another user planted in a
    // sticky, world-writable directory is refused, as the kernel's protected-symlinks rule would
    // refuse it (also where the kernel is not set to). A link into a descriptor directory
    // (/dev/stdout, /proc/self/fd/N) is the descriptor; a dangling link leads to the file it
    // names. Never fails: a name that cannot be resolved keeps its errno for Open to report.
    static std::unique_ptr<OutputTarget> Resolve(const std::string& name);
    // Writes to an already-open descriptor (duplicated here; the caller keeps its own).
    static std::unique_ptr<OutputTarget> OfDescriptor(int fd);
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // A regular file replaced through a temporary one beside it.
    bool Replaces() const { return kind_ == Kind::Replace; }
    // False when the user may not write what the name leads to (its mode or ACL, a read-only
    // file system, or a planted link).
    bool MayWrite() const;
    // Opens where the records go: a new temporary file (its path in *tmpName while it exists),
    // or the direct target. A FIFO waits for its reader while no stop is requested. -1 (errno
    // set) when it cannot be opened; throws SortCancelled on a stop.
    // stopFd (-1 for none) wakes a wait for a FIFO's reader.
    int Open(std::string* tmpName, const std::stop_token& stop, int stopFd = -1);
    // Puts a temporary file in place of the output. Throws IoError.
    void Commit();
    // Removes a temporary file that was not committed.
    void Discard() noexcept {
        if (temp_) temp_->Remove();
    }

private:
    enum class Kind { Replace, Path, Descriptor };
    OutputTarget() = default;
    void Settle(std::shared_ptr<const DirHandle> dir, const std::string& base, bool viaDescriptor);

    Kind kind_ = Kind::Replace;
    int err_ = 0;          // why the name could not be resolved
    bool refused_ = false; // a planted link
    // Replace: the final name in its directory, and what was there.
    std::shared_ptr<const DirHandle> dir_;
    std::string base_;
    bool exists_ = false;
    struct stat st_ {};
    std::unique_ptr<OwnedFile> temp_;
    // Path: the FIFO, device or foreign descriptor, held by an O_PATH descriptor.
    int pathFd_ = -1;
    // Descriptor: our duplicate, until Open hands it over.
    int fd_ = -1;
};

// Settles where the output goes before anything is read, and refuses (code 17) an output the
// user may not write. A name that cannot be resolved fails later, when the output is created.
void PrepareOutput(ProgramState& S);
// The directory whose free space the output takes, and where the work file goes unless one is
// chosen: the output's own directory, or the temporary directory for an output written directly.
std::string OutputDrive(ProgramState& S);

// Opens where the sorted records go (PrepareOutput first if it was not called). nullptr when it
// cannot be created (errno set).
std::unique_ptr<TextWriter> CreateOutput(ProgramState& S, std::size_t block = kBlockSize);

// S.fout's file opened again for direct writes, when it is a temporary file of the sort's and
// about `bytes` are to be written to it; else nullptr.
std::unique_ptr<DirectFile> DirectOutput(ProgramState& S, uint64_t bytes);

// Flushes and fsyncs S.fout and puts the result in place; then OutName is emptied. Throws
// IoError.
void CommitOutput(ProgramState& S);

}  // namespace merva
