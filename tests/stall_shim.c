/* Preloaded into the program by tests: makes fsync() and renameat() take as long as a slow disk
 * would, so a signal can be sent inside the output's final sync or just after its rename. Each
 * stalled call first creates the file its *_MARK variable names, so the test knows it is there.
 *   MERVA_STALL_FSYNC_MS, MERVA_STALL_FSYNC_MARK: before fsync() does its work
 *   MERVA_STALL_RENAME_MS, MERVA_STALL_RENAME_MARK: after renameat() has done its work */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void Stall(const char* msVar, const char* markVar) {
    const char* ms = getenv(msVar);
    if (!ms || !*ms) return;
    const char* mark = getenv(markVar);
    if (mark && *mark) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    long n = atol(ms);
    struct timespec t = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    Stall("MERVA_STALL_FSYNC_MS", "MERVA_STALL_FSYNC_MARK");
    return real(fd);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    int r = real(olddirfd, oldpath, newdirfd, newpath);
    if (r == 0) Stall("MERVA_STALL_RENAME_MS", "MERVA_STALL_RENAME_MARK");
    return r;
}
