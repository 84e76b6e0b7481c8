/*
 * Ends and restarts a sort: ResetSort calls ReleaseSort, then clears the names, runs and counters
 * that it leaves.
 */
#include "engine/state.h"

#include "engine/merge.h"
#include "engine/output_file.h"
#include "engine/owned_file.h"
#include "engine/records.h"
#include "engine/stream_input.h"
#include "engine/text_stream.h"

namespace merva {

// Defined here, where the included headers complete the types that the unique_ptr members delete.
SortJob::SortJob() = default;
SortJob::~SortJob() = default;

ProgramState::ProgramState() = default;
ProgramState::~ProgramState() = default;

void ProgramState::ReleaseSort() {
    fin.reset();
    stream.reset();
    fint.reset();
    fout.reset();
    SortArray.reset();
    NextArray.reset();
    RA.reset();
    outTarget.reset();
    workFile.reset();
}

void ProgramState::RemoveUncommittedFiles() noexcept {
    // ReleaseSort leaves all three owners null, so this has an effect only when called before it.
    if (workFile) workFile->Remove();
    if (outTarget) outTarget->Discard();
    if (stream) stream->RemoveSpool();
}

void ProgramState::ResetSort() {
    ReleaseSort();
    FreeQueue(Runs);
    TmpOutName.clear();
    IntName.clear();
    EndAdr = NextAdr = DiskAdr = 0;
    TotalRecs = 0;
    OutCount = 0;
    all_done = false;
    S_ArraySize = 0;
    progress->Reset();
}

}  // namespace merva
