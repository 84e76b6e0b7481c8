#include "engine/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/probes.h"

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

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a write to `name` would replace: links are followed, also a dangling one.
std::string ResolveTarget(const std::string& name) {
    std::string cur = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return cur;
        std::string next(buf.data(), static_cast<std::size_t>(n));
        cur = next[0] == '/' ? next : DirOf(cur) + "/" + next;
    }
    return cur;
}

int MakeTemp(std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) path.assign(buf.data());
    return fd;
}

// A FIFO opens for writing only once it has a reader. Waiting for one in open() could not be
// cancelled, so a signal would find the sort deaf; we retry instead, waiting on the stop channel
// between tries. The descriptor stays non-blocking: writes wait in poll() (see WriteAll).
int OpenFifo(ProgramState& S, const std::string& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO) return fd;
        if (S.stop.stop_requested()) throw SortCancelled();
        pollfd stop{S.stopFd, POLLIN, 0};
        if (::poll(&stop, 1, 10) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

std::unique_ptr<TextWriter> CreateOutput(ProgramState& S, std::size_t block) {
    S.TmpOutName.clear();
    const std::string target = ResolveTarget(S.OutName);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        // A device, like a FIFO, may keep a write waiting: non-blocking, it waits in poll().
        int fd = S_ISFIFO(st.st_mode)
                     ? OpenFifo(S, target)
                     : ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return nullptr;
        auto out = std::make_unique<TextWriter>(fd, true, block);
        out->StopWith(S.stopFd);
        return out;
    }
    std::string tmp = target + ".MERVA___.XXXXXX";
    int fd = MakeTemp(tmp);
    if (fd < 0 && errno == ENAMETOOLONG) {
        tmp = DirOf(target) + "/.MERVA___.XXXXXX";
        fd = MakeTemp(tmp);
    }
    if (fd < 0) return nullptr;
    S.TmpOutName = tmp;
    if (exists) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the owner's group may be kept by an ordinary user; the mode still is.
        }
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        ::fchmod(fd, 0666 & ~ProcessUmask());
    }
    return std::make_unique<TextWriter>(fd, true, block);
}

void CommitOutput(ProgramState& S) {
    S.fout->Sync();
    S.fout->Close();
    S.fout.reset();
    if (!S.TmpOutName.empty()) {
        const std::string target = ResolveTarget(S.OutName);
        if (::rename(S.TmpOutName.c_str(), target.c_str()) != 0) throw IoError(errno);
        // The directory is not synced: whether a crash keeps the old or the new name, both are
        // complete files.
        S.TmpOutName.clear();
    }
    S.OutName.clear();
}

}  // namespace merva
