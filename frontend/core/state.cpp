/*
 * Zeroes a sort's counters between runs, keeping settings, keys, errcode and messages.
 */
#include "frontend/core/state.h"

namespace merva {

ProgramState::ProgramState() = default;
ProgramState::~ProgramState() = default;

void ProgramState::ResetSort() {
    TotalRecs = 0;
    OutCount = 0;
    all_done = false;
    progress->Reset();
}

}  // namespace merva
