/*
 * Trims the keys, then starts the sort on a worker and waits in Join, while a signal asks that
 * worker to stop through the watcher's callback; S.errcode carries the result.
 */
#include "frontend/unattended.h"

#include <cstdio>

#include "frontend/mervapm.h"
#include "frontend/report.h"
#include "frontend/signals.h"
#include "frontend/sort_runner.h"

namespace merva {

void KeysAsRows(ProgramState& S) {
    std::vector<KEYENTRY> keys = S.Keys.ToVector();
    if (keys.size() > static_cast<std::size_t>(ids::kKeyRows))
        std::fputs("mervapm: warning: only the first eight keys are used\n", stderr);
    FreeQueue(S.Keys);
    for (std::size_t i = 0; i < keys.size() && i < static_cast<std::size_t>(ids::kKeyRows); ++i) {
        // Skipped rows still count towards the eight: of ten keys with the second empty, seven
        // remain.
        if (keys[i].Len == 0) continue;  // an empty row is no key
        auto body = std::make_unique<KEYENTRY>(keys[i]);
        if (!Enque(S.Keys, body)) {
            std::fputs("mervapm: Memory Error: Key Entry\n", stderr);
            S.errcode = 36;
            return;
        }
    }
}

int RunUnattended(ProgramState& S) {
    KeysAsRows(S);
    if (S.errcode != 0) return S.errcode;
    SortRunner runner;
    // Declared after runner, so destroyed first, while the runner its callback uses still exists.
    SignalWatcher signals([&runner](int) { runner.RequestStop(); });
    SortOutcome outcome = SortOutcome::Cancelled;
    if (signals.Pending() == 0) {
        if (!runner.Start(S, [&outcome](SortOutcome o) { outcome = o; })) {
            PrintFailure(S.G_Msg);
            return S.errcode;
        }
        // After Join, the outcome written on the worker thread can be read without a lock.
        runner.Join();
        if (outcome == SortOutcome::Failed) PrintFailure(S.G_Msg);
    }
    signals.Finish();
    return S.errcode;
}

}  // namespace merva
