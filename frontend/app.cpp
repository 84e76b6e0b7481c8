#include "frontend/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "engine/errors.h"
#include "frontend/cmdline.h"
#include "frontend/dialog_run.h"
#include "frontend/display_probe.h"
#include "frontend/report.h"
#include "frontend/signals.h"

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

int RunMervapm(int argc, char** argv) {
    const ClosedAtStart closed = OpenStandardDescriptors();
    HoldPipeSignal();
    // A file that reaches the size limit is a write error, reported and cleaned up like any
    // other, not a death by SIGXFSZ that leaves the work file behind.
    ::signal(SIGXFSZ, SIG_IGN);
    ProgramState S;
    InitQueue(S.Keys);
    InitQueue(S.Runs);
    S.app_name = argc > 0 ? argv[0] : "mervapm";
    try {
        GetArgs(S, argc, argv);
        CheckStandardNames(S, closed);
        FillRestArgs(S, 0);
        CheckKeysAgainstRecLen(S);
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const SortFailure& f) {
        // No dialog exists yet, so in every mode the message goes to standard error.
        PrintFailure(S.G_Msg, S.G_Detail);
        return f.code;
    }
    // The dialog's toolkit aborts when it finds no display it can use: the connection is tried
    // first, without the toolkit, and a display that cannot be reached is no display (code 3).
    const bool windowed = !(S.CommandLine && !S.InputName.empty());
    if (windowed && HaveDisplay()) {
        const DisplayProbe probe = ProbeDisplay();
        if (!probe.ok) {
            PrintFailure(ErrMsg(kNoDisplay), probe.why);
            return kNoDisplay;
        }
    }
    // Both modes run the dialog's procedure: with -c and an input name without a window.
    return StartDialogWin(S);
}

}  // namespace merva
