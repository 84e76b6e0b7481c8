/*
 * Runs one sort from a caller's configuration and reports how it ended. The settings are copied
 * into a fresh ProgramState, which the one-argument DoSortProc works on; failures and cancellation
 * are caught and become fields of the report. Uncommitted files are then removed and the counts
 * copied out, whatever the outcome, before the state itself moves into the report.
 */
#include "engine/sort.h"

#include <exception>
#include <new>

#include "engine/driver.h"
#include "engine/errors.h"
#include "engine/reader_gone.h"

namespace merva {

namespace {

// Holds a finished sort's state until its owner lets it go.
struct Remains {
    std::unique_ptr<ProgramState> state;
};

}  // namespace

SortReport DoSortProc(const SortConfig& config, SortControl& control) {
    SortReport report;
    auto S = std::make_unique<ProgramState>();
    try {
        S->InputName = config.input;
        S->OutName = config.output;
        S->RecLen = config.recordLength;
        S->Longest = config.longest;
        S->workdisk = config.workDir;
        S->MemOption = config.memory;
        S->LfOnly = config.lfOnly;
        // The caller decides what a reader gone away means for the process.
        S->CommandLine = false;
        S->probes = control.probes;
        S->stop = control.stop;
        S->stopFd = control.stopFd;
        // Points into the caller's control, while the state lives on in the report after this
        // call.
        S->progress = &control.progress;
        S->KeyArgs = config.keyArgs;
        for (const KeyEntry& k : config.keys) {
            auto body = std::make_unique<KeyEntry>(k);
            if (!Enque(S->Keys, body)) throw std::bad_alloc();
        }
        // Two levels are needed because a handler's own throw is not caught by its sibling
        // handlers: a SortFailure leaving Fail below reaches the outer try, where the report is
        // filled. The two sort exceptions are rethrown first so that the general handler cannot
        // relabel them.
        try {
            try {
                DoSortProc(*S);
            } catch (const SortFailure&) {
                throw;
            } catch (const SortCancelled&) {
                throw;
            } catch (const std::bad_alloc&) {
                Fail(*S, kSortBuffer);
            } catch (const std::exception& e) {
                Fail(*S, kThreadStart, e.what());
            }
        } catch (const SortFailure&) {
            report.code = S->errcode;
            report.message = S->G_Msg;
            report.detail = S->G_Detail;
            report.outputReaderGone = report.code == kOutputIo && OutputReaderGone(*S);
        } catch (const SortCancelled&) {
            report.cancelled = true;
        }
    } catch (...) {
        report.code = kThreadStart;
        report.message = ErrMsg(kThreadStart);
    }
    S->RemoveUncommittedFiles();
    report.recordsRead = S->TotalRecs;
    report.recordsWritten = S->OutCount;
    report.recordLength = S->RecLen;
    report.batches = S->BatchesRead;
    report.directBytes = S->DirectBytes;
    auto remains = std::make_shared<Remains>();
    // S is null from here on, so the cleanup and the figures above must come first.
    remains->state = std::move(S);
    report.remains = std::move(remains);
    return report;
}

}  // namespace merva
