#include "frontend/app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/errors.h"
#include "frontend/core/failure.h"
#include "frontend/core/state.h"
#include "frontend/args/cmdline.h"
#include "frontend/dialog/dialog_run.h"
#include "frontend/core/report.h"
#include "frontend/app/unattended.h"

namespace merva {

void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) ::close(got);
    }
}

int RunMervapm(int argc, char** argv) {
    OpenStandardDescriptors();
    // An output whose reader goes away (a pipe or FIFO), or a file that reaches the size limit,
    // is a write error, reported and cleaned up like any other, not a death by SIGPIPE or SIGXFSZ
    // that leaves the work file behind.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    ProgramState S;
    InitQueue(S.Keys);
    S.app_name = argc > 0 ? argv[0] : "mervapm";
    try {
        GetArgs(S, argc, argv);
        FillRestArgs(S, 0);
        CheckKeysAgainstRecLen(S);
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const SortFailure& f) {
        // No dialog exists yet, so in every mode the message goes to standard error.
        PrintFailure(S.G_Msg, S.G_Detail);
        return f.code;
    }
    // With -c and an input name the sort runs at once, without the dialog.
    if (S.CommandLine && !S.InputName.empty()) return RunUnattended(S);
    return StartDialogWin(S);
}

}  // namespace merva
