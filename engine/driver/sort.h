// The engine's one way in: a settings value goes in, the sort runs, a result value comes out.
// Only the progress counters and the stop request are shared with the caller while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/runtime/control.h"
#include "engine/keys/keys.h"
#include "engine/runs/run_codec.h"

namespace merva {

// What one sort is asked to do. Nothing in it changes while the sort runs.
struct SortConfig {
    std::string input;   // a file name, or "-" for standard input
    std::string output;  // a file name, or "-" for standard output
    std::vector<KeyEntry> keys;  // empty: the whole record, ascending text
    // Keys given as -k arguments must fit a record length derived from the input (code 2, named
    // as the user wrote them in keyArgs, or by their columns); keys from the dialog's rows
    // compare past a record's end as if it were padded.
    bool keysMustFit = false;
    std::vector<std::string> keyArgs;
    // Maximum record length, line end included; 0 derives it from the input once it is open (its
    // first line, or its longest with `longest`), and the keys are then checked against it.
    uint32_t recordLength = 0;
    bool longest = false;
    std::string workDir;  // empty: the output's directory (or the temporary one)
    uint64_t memory = 0;  // bytes; 0 = the automatic budget
    bool lfOnly = false;  // output lines end in LF instead of CR LF
    unsigned threads = 0; // at most this many threads; 0 = every CPU the process may use
    // A share of the memory available (1-100) as the budget when `memory` is 0; 0 = automatic.
    unsigned memoryPercent = 0;
    // More inputs sorted (or merged) together into `output`, after `input`, in this order.
    std::vector<std::string> moreInputs;
    bool unique = false;  // of records equal under the keys only the first in input order
    bool check = false;   // only tell whether `input` is in order (code 4 when not); no output
    bool merge = false;   // the inputs are each in order already: merged, not sorted
    // The runs in the work file are compressed with it (None: written as they are).
    RunCodecKind compress = RunCodecKind::None;
    // False when the output is scratch of the caller's that need not reach the disk.
    bool syncOutput = true;
};

// How a sort ended.
struct SortReport {
    int code = 0;            // 0: the output is in place; else the failure's code
    bool cancelled = false;  // a stop request ended it (code stays 0)
    std::string message;     // the code's message, as the user sees it
    std::string detail;      // the second line that says why, or empty
    bool outputReaderGone = false;  // code 12 because nobody reads the output stream any more
    uint64_t recordsRead = 0;
    uint64_t recordsWritten = 0;
    uint32_t recordLength = 0;  // the record length the sort used
    uint64_t batches = 0;       // batches the input came in: 1 when it was sorted in memory
    uint64_t directBytes = 0;   // output bytes written around the page cache
    // Descriptors of files whose names are already gone (the work file, an uncommitted output):
    // closing a large one gives its blocks back, which can take seconds, so the caller may
    // drop this after it has acted on the result.
    std::shared_ptr<void> remains;
};

// Runs one sort to its end on the calling thread. Never throws: every failure, a stop request
// and running out of memory come back in the report, with every file the sort made removed and
// a file under the output name left as it was.
SortReport DoSortProc(const SortConfig& config, SortControl& control);

}  // namespace merva
