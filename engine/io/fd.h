// The one set of loops that read and write through descriptors (a signal's EINTR retried, a
// short transfer continued), and the type that owns one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "engine/base/fd.h"

namespace merva {

// One read at the file's position: the bytes read (0 at the end), or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t n);
// One read at `off`: the bytes read (0 at the end), or -1 with errno set.
ssize_t ReadAt(int fd, void* buf, std::size_t n, uint64_t off);
// Reads until n bytes or the end: the bytes read, or -1 with errno set.
ssize_t ReadFullAt(int fd, void* buf, std::size_t n, uint64_t off);

// Writes all n bytes: 0, or the errno of the failure (ENOSPC for a write that takes nothing).
// With `done`, the bytes that were written are told also on a failure.
int WriteFull(int fd, const void* p, std::size_t n, std::size_t* done = nullptr);
int WriteFullAt(int fd, const void* p, std::size_t n, uint64_t off);

// WriteFull for an output that may block (a pipe, a FIFO, a terminal), opened non-blocking: it
// waits in poll() for room, and also for stopFd to become readable (a stop request), which
// gives ECANCELED. A regular file never waits.
int WriteAll(int fd, const char* p, std::size_t n, int stopFd = -1);

}  // namespace merva
