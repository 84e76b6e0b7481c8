// An output whose reader has gone: a pipe or FIFO nobody reads any more, or a socket shut for
// writing. Unattended, the program then does what filters do when the rest of a pipeline no
// longer wants their output (`| head`); in the dialog it stays an output error the user is shown.
#pragma once

namespace merva {

// Whether the output fd writes to has lost its reader.
bool OutputReaderGone(int fd);

}  // namespace merva
