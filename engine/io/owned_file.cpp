/*
 * Creates, commits and removes files by name relative to a directory held open, so a rename of
 * that directory does not lead them astray. Create records the new file's device and inode;
 * CommitAs and Remove compare them with what the name leads to before they touch it. An empty
 * name_ means nothing is owned, and Forget brings every path back to that state.
 */
#include "engine/io/owned_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "engine/io/text_stream.h"

namespace merva {

namespace {

std::string RandomSuffix() {
    // 62 characters; the -1 below leaves out the closing NUL. A byte of 200 gives 200 % 62 = 14,
    // the letter O.
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the random source the names only have to differ: exclusive creation still
        // protects against a name that is taken.
        static unsigned counter = 0;
        // The counter makes successive calls differ within a process, the process id between
        // processes.
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 1000003u + ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (5 * i));
    }
    std::string s;
    for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

}  // namespace

std::shared_ptr<const DirHandle> DirHandle::Open(const std::string& path) {
    // An empty path opens the current directory but is stored empty, so PathOf then returns bare
    // names.
    Fd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return nullptr;
    return std::make_shared<const DirHandle>(std::move(fd), path);
}

std::string DirHandle::PathOf(const std::string& name) const {
    if (path_.empty() || path_.back() == '/') return path_ + name;
    return path_ + "/" + name;
}

std::string RealPathOf(int fd) {
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

int OwnedFile::Create(const std::string& prefix, const std::string& fallback) {
    // One object owns at most one file, so an earlier one goes first.
    Remove();
    std::string base = prefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = base + RandomSuffix();
        int fd = ::openat(dir_->fd(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                // Without its identity the file could not be recognised later, so it is removed
                // now; errno is saved because the cleanup calls may change it.
                const int err = errno;
                ::unlinkat(dir_->fd(), name.c_str(), 0);
                ::close(fd);
                errno = err;
                return -1;
            }
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            name_ = name;
            if (shown_) *shown_ = dir_->PathOf(name_);
            return fd;
        }
        // The fallback is taken once: if it is too long as well, the next check returns -1. Only a
        // taken name is retried, with a fresh suffix.
        if (errno == ENAMETOOLONG && !fallback.empty() && base != fallback) {
            base = fallback;
            continue;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool OwnedFile::StillOurs() const {
    struct stat st {};
    // A symbolic link put under the name is compared as itself, not as the file it points to.
    return ::fstatat(dir_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == dev_ && st.st_ino == ino_;
}

void OwnedFile::CommitAs(const std::string& name) {
    if (!StillOurs()) {
        // What is under our name now was written by someone else: it never becomes the output.
        Forget();
        throw IoError(ENOENT);
    }
    // A failed rename throws before Forget, so the file stays owned and the destructor still
    // removes it.
    if (::renameat(dir_->fd(), name_.c_str(), dir_->fd(), name.c_str()) != 0) throw IoError(errno);
    Forget();
}

void OwnedFile::Remove() noexcept {
    if (name_.empty()) return;
    if (StillOurs()) ::unlinkat(dir_->fd(), name_.c_str(), 0);
    Forget();
}

// Gives up the claim without touching the disk. The destructor can get here, so the string behind
// shown_ must outlive this object.
void OwnedFile::Forget() {
    name_.clear();
    if (shown_) shown_->clear();
}

}  // namespace merva
