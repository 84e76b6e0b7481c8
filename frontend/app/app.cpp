#include "frontend/app/app.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "engine/base/errors.h"
#include "frontend/core/failure.h"
#include "frontend/core/state.h"
#include "frontend/args/cmdline.h"
#include "frontend/args/show_keys.h"
#include "frontend/dialog/dialog_run.h"
#include "frontend/core/report.h"
#include "frontend/app/display_probe.h"
#include "frontend/app/unattended.h"
#include "frontend/core/signals.h"

namespace merva {

ClosedAtStart OpenStandardDescriptors() {
    ClosedAtStart closed{};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed[static_cast<std::size_t>(fd)] = true;
        // open() takes the lowest free number, which is this one.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) ::close(got);
    }
    return closed;
}

void CheckStandardNames(ProgramState& S, const ClosedAtStart& closed) {
    if (closed[0] && S.InputName == kStdName) Fail(S, kOpenInput, FileDetail(kStdName, EBADF));
    const bool outStd = S.OutName == kStdName || (S.OutName.empty() && S.InputName == kStdName);
    if (closed[1] && outStd) {
        // Nothing of ours is under that name, and no file is to be touched.
        Fail(S, kCreateOutputOnePass, FileDetail(kStdName, EBADF));
    }
}

void SetUpTheHeap() {
    // What a sort's budget grants goes back to the system when it is let go: left to itself, the
    // heap raises its mapping threshold to the size of every large block freed and keeps such
    // blocks for reuse, in an arena per thread, so the batches' buffers would add up.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Under an address-space limit every thread's own heap arena would reserve 64 MiB of it,
    // which the budget does not see: with a few threads the window could then not be mapped
    // (code 10). One arena for all threads costs the sort nothing; its hot paths do not allocate.
    const auto limited = [](int resource) {
        struct rlimit r {};
        return ::getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
    };
    if (limited(RLIMIT_AS) || limited(RLIMIT_DATA)) ::mallopt(M_ARENA_MAX, 1);
}

int RunMervapm(int argc, char** argv) {
    const ClosedAtStart closed = OpenStandardDescriptors();
    SetUpTheHeap();
    HoldPipeSignal();
    // A file that reaches the size limit is a write error, reported and cleaned up like any
    // other, not a death by SIGXFSZ that leaves the work file behind.
    ::signal(SIGXFSZ, SIG_IGN);
    ProgramState S;
    InitQueue(S.Keys);
    S.app_name = argc > 0 ? argv[0] : "mervapm";
    try {
        GetArgs(S, argc, argv);
        CheckStandardNames(S, closed);
        FillRestArgs(S, 0);
        CheckKeysAgainstRecLen(S);
        if (S.ShowKeys) return ShowKeys(S, stdout);
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const SortFailure& f) {
        // No dialog exists yet, so in every mode the message goes to standard error.
        PrintFailure(S.G_Msg, S.G_Detail);
        return f.code;
    }
    // With -c and an input name the sort runs at once, without the dialog.
    if (S.CommandLine && !S.InputName.empty()) return RunUnattended(S);
    // The dialog's toolkit aborts when it finds no display it can use: the connection is tried
    // first, without the toolkit, and a display that cannot be reached is no display (code 3).
    if (HaveDisplay()) {
        const DisplayProbe probe = ProbeDisplay();
        if (!probe.ok) {
            PrintFailure(ErrMsg(kNoDisplay), probe.why);
            return kNoDisplay;
        }
    }
    return StartDialogWin(S);
}

}  // namespace merva
