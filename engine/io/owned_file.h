// The files a sort makes for itself (the work file, the temporary output) and the directories
// they live in. A directory is held by descriptor from the moment the sort settles on it, so its
// files are created, renamed and removed in it even when it is renamed or moved meanwhile; and
// a file is removed by its owner's destructor unless it was committed, so a failure, a cancel,
// an exception or a signal all leave nothing behind by one and the same unwinding.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "engine/io/fd.h"

namespace merva {

// A directory held open (O_PATH), and the name it was opened by, for messages and state names.
class DirHandle {
public:
    // nullptr when it cannot be opened (errno set).
    static std::shared_ptr<const DirHandle> Open(const std::string& path);
    DirHandle(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // dir/name as a path, for the state's names.
    std::string PathOf(const std::string& name) const;

private:
    Fd fd_;
    std::string path_;
};

// Where a descriptor leads now, read back from /proc/self/fd (empty when it cannot be read).
std::string RealPathOf(int fd);

// A file this sort created under a name of its own in a held directory.
class OwnedFile {
public:
    // `shown` (may be null) is set to the file's path while it exists and emptied when it goes.
    OwnedFile(std::shared_ptr<const DirHandle> dir, std::string* shown = nullptr)
        : dir_(std::move(dir)), shown_(shown) {}
    ~OwnedFile() { Remove(); }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    // Creates <prefix> followed by six random letters and digits, exclusively and with mode 0600
    // (so no link planted under that name is followed); a prefix too long for the file system is
    // shortened to `fallback`. Returns the read-write descriptor, or -1 (errno set).
    int Create(const std::string& prefix, const std::string& fallback = "");
    // Puts the file in place of `name` in the same directory; from then on it is not ours to
    // remove. Throws IoError (ENOENT when our name no longer leads to the file we made).
    void CommitAs(const std::string& name);
    // Removes the file if it exists and is still ours: a file someone else put under our name
    // meanwhile is left alone.
    void Remove() noexcept;
    bool exists() const { return !name_.empty(); }
    const DirHandle& dir() const { return *dir_; }

private:
    void Forget();
    bool StillOurs() const;
    std::shared_ptr<const DirHandle> dir_;
    std::string* shown_;
    std::string name_;  // within dir_; empty while there is no file
    dev_t dev_ = 0;     // the file we made, told apart from one put under its name later
    ino_t ino_ = 0;
};

}  // namespace merva
