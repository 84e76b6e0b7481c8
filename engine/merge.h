// Merging the sorted runs of the work file into the output.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/state.h"

namespace merva {

struct RunCursor;

struct MergeState {
    MergeState();
    ~MergeState();
    std::vector<RunCursor*> cursors;
};

}  // namespace merva
