// The output is written beside its final name and put in place only when complete, so the
// output name holds a whole result or nothing, and the input may be the output.
#pragma once

#include <memory>

#include "engine/state.h"
#include "engine/text_stream.h"

namespace merva {

// Opens where the sorted records go: a new temporary file next to the (link-resolved) output
// (S.TmpOutName), or the output itself when it exists and is not a regular file (a device, a
// FIFO). nullptr when it cannot be created (errno set).
std::unique_ptr<TextWriter> CreateOutput(ProgramState& S, std::size_t block = kBlockSize);

// Flushes and fsyncs S.fout and renames the temporary file over the output; then OutName and
// TmpOutName are emptied so no later clean-up can touch the result. Throws IoError.
void CommitOutput(ProgramState& S);

}  // namespace merva
