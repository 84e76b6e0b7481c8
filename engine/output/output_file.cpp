#include "engine/output/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/system/probes.h"
#include "engine/io/reader_gone.h"
#include "engine/input/stream_input.h"

namespace merva {

namespace {

mode_t ProcessUmask() {
    // umask() cannot be read without setting it, which would race with other threads.
    std::string status;
    if (sysinfo::ReadTextFile("/proc/self/status", status)) {
        const auto at = status.find("\nUmask:");
        if (at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
    }
    return 022;
}

// A path's directory and last component ("" when it ends in '/').
std::pair<std::string, std::string> Split(const std::string& path) {
    return {DirName(path, "."), BaseName(path)};
}

bool AllDigits(const std::string& s, std::size_t from = 0, std::size_t to = std::string::npos) {
    to = std::min(to, s.size());
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A process's descriptor directory: /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd. Its entries
// are links to open descriptors, not to names. *pid is set.
bool IsDescriptorDir(const std::string& real, long* pid) {
    const std::string proc = "/proc/";
    if (real.compare(0, proc.size(), proc) != 0) return false;
    const auto end = real.find('/', proc.size());
    if (end == std::string::npos || !AllDigits(real, proc.size(), end)) return false;
    const std::string rest = real.substr(end);
    bool ok = rest == "/fd";
    const std::string task = "/task/";
    if (!ok && rest.compare(0, task.size(), task) == 0 && rest.size() > task.size() + 3 &&
        rest.compare(rest.size() - 3, 3, "/fd") == 0)
        ok = AllDigits(rest, task.size(), rest.size() - 3);
    if (ok) *pid = std::strtol(real.c_str() + proc.size(), nullptr, 10);
    return ok;
}

// The kernel's protected-symlinks rule: in a sticky, world-writable directory only a link of
// our own or of the directory's owner is followed.
bool Planted(int dirFd, const struct stat& link) {
    struct stat d {};
    if (::fstat(dirFd, &d) != 0) return true;
    if (!(d.st_mode & S_ISVTX) || !(d.st_mode & S_IWOTH)) return false;
    return link.st_uid != ::geteuid() && link.st_uid != d.st_uid;
}

std::string ReadLinkAt(int dirFd, const std::string& name, int* err) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        *err = n < 0 ? errno : ENOENT;
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// Opens a directory component by component, following links as the kernel does but under the
// protected-symlinks rule even where the kernel is not set to enforce it. nullptr with *err set.
std::shared_ptr<const DirHandle> OpenDirectory(const std::string& path, int* hops, int* err) {
    auto fail = [&](int e) {
        *err = e;
        return std::shared_ptr<const DirHandle>();
    };
    std::vector<std::string> ahead;  // components still to walk, the next one last
    auto push = [&ahead](const std::string& p) {
        const std::vector<std::string> parts = PathComponents(p);
        ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
    };
    Fd cur(::open(path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return fail(errno);
    push(path);
    while (!ahead.empty()) {
        const std::string c = std::move(ahead.back());
        ahead.pop_back();
        if (c == ".") continue;
        struct stat st {};
        if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            if (Planted(cur.get(), st)) return fail(EACCES);
            if (++*hops > 40) return fail(ELOOP);
            const std::string target = ReadLinkAt(cur.get(), c, err);
            if (target.empty()) return fail(*err);
            if (target[0] == '/') {
                Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!root) return fail(errno);
                cur = std::move(root);
            }
            push(target);
            continue;
        }
        Fd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(errno);
        cur = std::move(next);
    }
    return std::make_shared<const DirHandle>(std::move(cur), path);
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A FIFO opens for writing only once it has a reader. Waiting for one in open() could not be
// cancelled, so a signal would find the sort deaf; we retry instead, waiting on the stop channel
// between tries. The descriptor stays non-blocking: writes wait in poll() (see WriteAll).
int OpenFifo(const std::string& path, const std::stop_token& stop, int stopFd) {
    for (;;) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO) return fd;
        if (stop.stop_requested()) throw SortCancelled();
        pollfd wake{stopFd, POLLIN, 0};
        if (::poll(&wake, 1, 10) < 0 && errno != EINTR) return -1;
    }
}

std::string TempDirectory() {
    const char* t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}

}  // namespace

std::unique_ptr<OutputTarget> OutputTarget::Resolve(const std::string& name) {
    std::unique_ptr<OutputTarget> t(new OutputTarget);
    std::string cur = name;
    int hops = 0;
    while (hops <= 40) {
        auto [dirPath, base] = Split(cur);
        if (base.empty() || base == "." || base == "..") {
            t->err_ = EISDIR;
            return t;
        }
        auto dir = OpenDirectory(dirPath, &hops, &t->err_);
        if (!dir) {
            t->refused_ = t->err_ == EACCES;
            return t;
        }
        std::string real = RealPathOf(dir->fd());
        if (real.empty()) real = dirPath;
        long pid = 0;
        if (IsDescriptorDir(real, &pid)) {
            // /dev/stdout, /dev/fd/N, /proc/self/fd/N: the descriptor itself, with its position
            // and its append mode, not a new opening of whatever it names.
            if (pid == ::getpid() && AllDigits(base) && base.size() < 9) {
                t->kind_ = Kind::Descriptor;
                t->fd_.reset(::fcntl(std::atoi(base.c_str()), F_DUPFD_CLOEXEC, 0));
                if (!t->fd_) t->err_ = errno == EBADF ? ENOENT : errno;
                return t;
            }
            t->Settle(std::move(dir), base, true);
            // Nothing can be made in a descriptor directory (/dev/fd/0.SRT).
            t->noPlace_ = t->err_ != 0;
            return t;
        }
        struct stat ls {};
        if (::fstatat(dir->fd(), base.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(ls.st_mode)) {
            t->Settle(std::move(dir), base, false);
            return t;
        }
        if (Planted(dir->fd(), ls)) {
            t->err_ = EACCES;
            t->refused_ = true;
            return t;
        }
        const std::string next = ReadLinkAt(dir->fd(), base, &t->err_);
        if (next.empty()) return t;
        cur = next[0] == '/' ? next : (real == "/" ? "" : real) + "/" + next;
        ++hops;
    }
    t->err_ = ELOOP;
    return t;
}

// The last component is not a link we follow ourselves: what it is decides how it is written.
void OutputTarget::Settle(std::shared_ptr<const DirHandle> dir, const std::string& base,
                          bool viaDescriptor) {
    // Only a descriptor's link is left for the kernel to follow.
    Fd pfd(::openat(dir->fd(), base.c_str(), O_PATH | O_CLOEXEC | (viaDescriptor ? 0 : O_NOFOLLOW)));
    if (!pfd) {
        if (errno != ENOENT || viaDescriptor) {
            err_ = errno;
            return;
        }
        dir_ = std::move(dir);
        base_ = base;
        return;
    }
    struct stat st {};
    if (::fstat(pfd.get(), &st) != 0) {
        err_ = errno;
        return;
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        err_ = S_ISDIR(st.st_mode) ? EISDIR : ELOOP;  // a link appeared after we looked
        return;
    }
    if (S_ISREG(st.st_mode) && !viaDescriptor) {
        dir_ = std::move(dir);
        base_ = base;
        exists_ = true;
        st_ = st;
        return;
    }
    kind_ = Kind::Path;
    pathFd_ = std::move(pfd);
    st_ = st;
}

std::unique_ptr<OutputTarget> OutputTarget::OfDescriptor(int fd) {
    std::unique_ptr<OutputTarget> t(new OutputTarget);
    t->kind_ = Kind::Descriptor;
    t->fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!t->fd_) t->err_ = errno;
    return t;
}

OutputTarget::~OutputTarget() {
    temp_.reset();
}

bool OutputTarget::MayWrite() const {
    if (refused_) return false;
    if (err_ != 0) return true;  // not known yet: creating the output will tell
    switch (kind_) {
        case Kind::Replace:
            return !exists_ ||
                   ::faccessat(dir_->fd(), base_.c_str(), W_OK, AT_EACCESS) == 0;
        case Kind::Path:
            return ::faccessat(AT_FDCWD, ProcPath(pathFd_.get()).c_str(), W_OK, AT_EACCESS) == 0;
        case Kind::Descriptor: {
            const int mode = ::fcntl(fd_.get(), F_GETFL) & O_ACCMODE;
            return mode == O_WRONLY || mode == O_RDWR;
        }
    }
    return false;
}

int OutputTarget::Open(std::string* tmpName, const std::stop_token& stop, int stopFd) {
    if (err_ != 0) {
        errno = err_;
        return -1;
    }
    switch (kind_) {
        case Kind::Descriptor: {
            Fd fd = std::move(fd_);
            if (!fd) {
                errno = EBADF;
                return -1;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                // A pipe is opened anew, non-blocking, so that writes can wait in poll(): the
                // file description the rest of the pipeline shares keeps its flags.
                const int own = ::open(ProcPath(fd.get()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (own >= 0) return own;
            }
            return fd.release();
        }
        case Kind::Path: {
            const std::string path = ProcPath(pathFd_.get());
            if (S_ISFIFO(st_.st_mode)) return OpenFifo(path, stop, stopFd);
            // A regular file behind another process's descriptor: added to, never overwritten.
            // A device, like a FIFO, may keep a write waiting: non-blocking, it waits in poll().
            const int mode = S_ISREG(st_.st_mode) ? O_APPEND : O_NONBLOCK;
            return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | mode);
        }
        case Kind::Replace: break;
    }
    temp_ = std::make_unique<OwnedFile>(dir_, tmpName);
    int fd = temp_->Create(base_ + ".MERVA___.", ".MERVA___.");
    if (fd < 0) return -1;
    if (exists_) {
        if (::fchown(fd, st_.st_uid, st_.st_gid) != 0) {
            // Only the owner's group may be kept by an ordinary user; the mode still is.
        }
        ::fchmod(fd, st_.st_mode & 07777);
    } else {
        ::fchmod(fd, 0666 & ~ProcessUmask());
    }
    return fd;
}

void OutputTarget::Commit() {
    if (!temp_ || !temp_->exists()) return;
    // The directory is not synced: whether a crash keeps the old or the new name, both are
    // complete files.
    temp_->CommitAs(base_);
}

bool OutputTarget::Is(const struct stat& st) const {
    struct stat here {};
    switch (kind_) {
        case Kind::Descriptor:
            if (!fd_ || ::fstat(fd_.get(), &here) != 0) return false;
            break;
        case Kind::Path:
            if (!pathFd_ || ::fstat(pathFd_.get(), &here) != 0) return false;
            break;
        case Kind::Replace:
            return false;
    }
    return here.st_dev == st.st_dev && here.st_ino == st.st_ino;
}

SortOutput::SortOutput(std::string name, bool lfOnly)
    : name_(std::move(name)), lfOnly_(lfOnly),
      target_(name_ == kStdName ? OutputTarget::OfDescriptor(STDOUT_FILENO)
                                : OutputTarget::Resolve(name_)) {}

SortOutput::~SortOutput() {
    writer_.reset();
    target_->Discard();
}

void SortOutput::Prepare() const {
    if (const int err = target_->NoPlace()) Fail(kCreateOutputOnePass, FileDetail(name_, err));
    if (!target_->MayWrite()) Fail(kCreateOutputOnePass, FileDetail(name_, EACCES));
}

std::string SortOutput::Drive() const {
    if (InPlace()) return TempDirectory();
    return GetDiskDrive(name_);
}

bool SortOutput::Create(std::size_t block, const SortControl& ctl) {
    const int fd = target_->Open(&tmpName_, ctl.stop, ctl.stopFd);
    if (fd < 0) return false;
    writer_ = std::make_unique<TextWriter>(fd, true, block);
    writer_->EndLinesWithLf(lfOnly_);
    writer_->StopWith(ctl.stopFd);
    writer_->BoundDirty(dirtyStep_);
    return true;
}

std::unique_ptr<DirectFile> SortOutput::Direct(uint64_t bytes) {
    if (dirtyStep_ == 0 || bytes < kDirectFrom || !writer_ || tmpName_.empty() ||
        !target_->Replaces())
        return nullptr;
    return DirectFile::Open(writer_->fd());
}

void SortOutput::Commit(const SortControl& ctl) {
    if (sync_)
        writer_->Sync();
    else
        writer_->Flush();
    writer_->Close();
    writer_.reset();
    // The one moment that decides: a stop that came during the sync still keeps the old file.
    if (ctl.Stopped()) throw SortCancelled();
    target_->Commit();
}

bool SortOutput::ReaderGone() const { return writer_ && OutputReaderGone(writer_->fd()); }

}  // namespace merva
