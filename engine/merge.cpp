#include "engine/merge.h"

namespace merva {

struct RunCursor {};

MergeState::MergeState() = default;
MergeState::~MergeState() {
    for (auto* c : cursors) delete c;
}

}  // namespace merva
