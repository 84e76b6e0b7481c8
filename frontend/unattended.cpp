#include "frontend/unattended.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <stop_token>
#include <thread>

#include "engine/errors.h"
#include "engine/parallel.h"
#include "engine/stop_channel.h"
#include "frontend/mervapm.h"
#include "frontend/progress_line.h"
#include "frontend/report.h"
#include "frontend/signals.h"

namespace merva {

namespace {

// What filters do when the rest of a pipeline no longer wants their output (`| head`): end by
// SIGPIPE, quietly, once the sort's files are gone. SIGPIPE was ignored so that the write failed
// and the sort could clean up first.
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

SortConfig ConfigOf(const ProgramState& S) {
    SortConfig c;
    c.input = S.InputName;
    c.output = S.OutName;
    // The eight key rows are what reaches the sort, from the dialog and the command line alike.
    std::size_t i = 0;
    S.Keys.ForEach([&](const KeyEntry& k) {
        if (i < static_cast<std::size_t>(ids::kKeyRows)) {
            c.keys.push_back(k);
            c.keyArgs.push_back(i < S.KeyArgs.size() ? S.KeyArgs[i] : std::string());
        }
        ++i;
    });
    c.recordLength = S.RecLen;
    c.longest = S.Longest;
    c.workDir = S.workdisk;
    c.memory = S.MemOption;
    c.lfOnly = S.LfOnly;
    return c;
}

int RunUnattended(ProgramState& S) {
    if (S.Keys.Count > ids::kKeyRows)
        std::fputs("mervapm: warning: only the first eight keys are used\n", stderr);
    const SortConfig config = ConfigOf(S);
    SortControl control;
    std::stop_source stop;
    control.stop = stop.get_token();
    control.probes = S.probes;
    std::optional<SignalWatcher> signals;
    std::optional<StopChannel> channel;
    try {
        // Before any thread of the sort's, so they inherit the blocked signals. A sort that could
        // not be interrupted cleanly is not started.
        signals.emplace([&stop](int) { stop.request_stop(); });
        channel.emplace(control.stop);
    } catch (const std::exception&) {
        PrintFailure(ErrMsg(kThreadStart));
        return kThreadStart;
    }
    control.stopFd = channel->fd();
    S.progress = &control.progress;
    SortReport report;
    {
        ProgressLine line(S);
        // On a thread of its own, as in the dialog: the sort's stack and its failures are the
        // same whichever way it was started.
        std::jthread worker;
        if (!TryStartThread(worker, "worker", [&] { report = DoSortProc(config, control); })) {
            report.code = kThreadStart;
            report.message = ErrMsg(kThreadStart);
        }
    }
    S.progress = &S.ownProgress;
    S.TotalRecs = report.recordsRead;
    S.OutCount = report.recordsWritten;
    if (report.code != 0) {
        S.errcode = report.code;
        S.G_Msg = report.message;
        S.G_Detail = report.detail;
        if (report.outputReaderGone && !report.cancelled) EndBySigpipe();
        PrintFailure(S.G_Msg, S.G_Detail);
    } else if (!report.cancelled) {
        S.RecLen = report.recordLength;
        S.all_done = true;
    }
    signals->Finish();  // ends the process by the signal that stopped the sort, if one did
    return S.errcode;
}

}  // namespace merva
