// Where the sorted output goes. A plain regular file is written beside its final name and put in
// place only when complete, so the output name holds the old file or the whole result, and the
// input may be the output. Anything else (a descriptor link such as /dev/stdout or
// /proc/self/fd/N, a FIFO, a device) is written directly, at its current position, and never
// truncated, renamed over or deleted.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/io/direct_output.h"
#include "engine/io/owned_file.h"
#include "engine/runtime/control.h"
#include "engine/io/text_stream.h"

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
    // Why the output can never be created (errno), or 0.
    int NoPlace() const { return noPlace_ ? err_ : 0; }
    // Opens where the records go: a new temporary file (its path in *tmpName while it exists),
    // or the direct target. A FIFO waits for its reader while no stop is requested. -1 (errno
    // set) when it cannot be opened; throws SortCancelled on a stop.
    // stopFd (-1 for none) wakes a wait for a FIFO's reader.
    int Open(std::string* tmpName, const std::stop_token& stop, int stopFd = -1);
    // Puts a temporary file in place of the output. Throws IoError.
    void Commit();
    // Whether what a write reaches (a descriptor, or a file reached by a name) is the file st
    // describes; false for a temporary output, which is always a new file.
    bool Is(const struct stat& st) const;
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
    bool noPlace_ = false; // and it never will be: no file can be created where it points
    bool refused_ = false; // a planted link
    // Replace: the final name in its directory, and what was there.
    std::shared_ptr<const DirHandle> dir_;
    std::string base_;
    bool exists_ = false;
    struct stat st_ {};
    std::unique_ptr<OwnedFile> temp_;
    // Path: the FIFO, device or foreign descriptor, held by an O_PATH descriptor.
    Fd pathFd_;
    // Descriptor: our duplicate, until Open hands it over.
    Fd fd_;
};

// The output of one sort: where it goes, the writer while it is written, and the decision that
// puts it in place.
class SortOutput {
public:
    // "-" is standard output, written where it stands; any other name is followed to what it
    // leads to, once, here.
    SortOutput(std::string name, bool lfOnly);
    ~SortOutput();  // removes a temporary output that was not committed
    SortOutput(const SortOutput&) = delete;
    SortOutput& operator=(const SortOutput&) = delete;

    // Refuses (code 17) an output the user may not write, before anything is read. A name that
    // cannot be resolved fails later, when the output is created.
    void Prepare() const;
    // Written where it stands (a descriptor, a FIFO, a device): it takes no room on a disk the
    // sort checks, and it is never renamed over.
    bool InPlace() const { return !target_->Replaces(); }
    // Whether what the output is written into is the file st describes.
    bool Is(const struct stat& st) const { return target_->Is(st); }
    // The directory whose free space the output takes, and where the work file goes unless one
    // is chosen: the output's own directory, or the temporary directory for an output written
    // in place.
    std::string Drive() const;
    // Opens where the sorted records go; false (errno set) when it cannot. A FIFO waits for its
    // reader while no stop is requested.
    bool Create(std::size_t block, const SortControl& ctl);
    TextWriter& Writer() const { return *writer_; }
    // Written to a temporary file beside its name, renamed over it when complete.
    bool Temporary() const { return !tmpName_.empty(); }
    // What its writers leave dirty through the page cache: a WriteBehind step, nonzero in a
    // memory group (0: their writeback started as they go, none waited for). Call before
    // Create. In a group the page cache an output dirties is the group's own memory, which
    // reclaim cannot free before the disk has it, so there a large output goes around it.
    void BoundDirty(uint64_t step) { dirtyStep_ = step; }
    uint64_t DirtyStep() const { return dirtyStep_; }
    // The output opened again for direct writes, when it is in a memory group, is a temporary
    // file of the sort's and about `bytes` are to be written to it; else nullptr.
    std::unique_ptr<DirectFile> Direct(uint64_t bytes);
    // Flushes and fsyncs what was written and puts the result in place. Throws IoError; a stop
    // request seen after the sync removes the temporary file and throws SortCancelled, so an
    // interrupted sort never replaces the output.
    void Commit(const SortControl& ctl);
    // The output is scratch of the caller's (an input sorted into a work file): Commit flushes
    // it without waiting for the disk.
    void SkipSync() { sync_ = false; }
    // Removes a temporary output that was not committed (its descriptor stays open).
    void Discard() noexcept { target_->Discard(); }
    // Whether nobody reads the output stream any more (a pipe, FIFO or socket).
    bool ReaderGone() const;
    const std::string& Name() const { return name_; }
    bool LfOnly() const { return lfOnly_; }

private:
    std::string name_;
    bool lfOnly_;
    std::string tmpName_;  // the temporary output while it exists; target_ empties it as it goes
    std::unique_ptr<OutputTarget> target_;
    std::unique_ptr<TextWriter> writer_;
    bool sync_ = true;
    uint64_t dirtyStep_ = 0;
};

}  // namespace merva
