#include "frontend/app/unattended.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <utility>

#include "engine/base/errors.h"
#include "frontend/mervapm.h"
#include "frontend/core/progress_line.h"
#include "frontend/core/report.h"
#include "frontend/core/signals.h"
#include "frontend/core/sort_runner.h"

namespace merva {

namespace {

// What filters do when the rest of a pipeline no longer wants their output (`| head`): end by
// SIGPIPE, quietly, once the sort's files are gone. SIGPIPE was held back so that the write
// failed and the sort could clean up first.
[[noreturn]] void EndBySigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    std::terminate();  // not reached: the default action ends the process
}

}  // namespace

int RunUnattended(ProgramState& S) {
    if (S.Keys.Count > ids::kKeyRows)
        std::fputs("mervapm: warning: only the first eight keys are used\n", stderr);
    SortRunner runner;
    std::optional<SignalWatcher> signals;
    try {
        // Before any thread of the sort's, so they inherit the blocked signals. A sort that could
        // not be interrupted cleanly is not started.
        signals.emplace([&runner](int) { runner.RequestStop(); });
    } catch (const std::exception&) {
        PrintFailure(ErrMsg(kThreadStart));
        return kThreadStart;
    }
    S.progress = &runner.progress();
    SortReport report;
    {
        ProgressLine line(S);
        SortConfig config = ConfigOf(S);
        config.keysMustFit = true;
        // This thread has nothing else to do meanwhile: the watcher stops the sort through the
        // runner as it would stop a worker.
        runner.Run(std::move(config), [&report](const SortReport& r) { report = r; }, S.probes);
    }
    S.progress = &S.ownProgress;
    KeepReport(S, report);
    if (report.code != 0) {
        // A caller that ignores SIGPIPE (`trap '' PIPE`) asks for the write error instead.
        if (report.outputReaderGone && !PipeSignalIgnored()) EndBySigpipe();
        PrintFailure(S.G_Msg, S.G_Detail);
    } else if (!report.cancelled) {
        S.all_done = true;
    }
    // Ends the process by the signal that stopped the sort, if one did; once the output is in
    // place the sort has succeeded, and a signal after that says nothing.
    signals->Finish(report.code != 0 || report.cancelled);
    return S.errcode;
}

}  // namespace merva
