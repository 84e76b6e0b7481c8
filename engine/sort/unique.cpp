#include "engine/sort/unique.h"

namespace merva {

uint64_t DropEqualNeighbours(SortArea& A, const KeyEncoder& enc) {
    if (A.count < 2) return A.count;
    SortEntry* e = A.entries();
    uint64_t kept = 1;
    for (uint64_t i = 1; i < A.count; ++i) {
        const SortEntry& last = e[kept - 1];
        if (SameUnderKeys(enc, last.prefix, A.RecordAt(last.ref), e[i].prefix, A.RecordAt(e[i].ref)))
            continue;
        e[kept++] = e[i];
    }
    A.count = kept;
    return kept;
}

}  // namespace merva
