/*
 * Builds a table of pipe, socket, file and device descriptors with the answer expected for each,
 * then checks OutputReaderGone against it and closes them in one loop.
 */
#include "engine/io/reader_gone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "engine/base/errors.h"
#include "engine/io/text_stream.h"
#include "engine/runs/work_file.h"
#include "tests/test_util.h"

namespace merva {
namespace {

// Output ends whose reader is there or gone, as the writer sees them.
TEST(OutputReaderGone, OnlyWhenNobodyCanReadAnyMore) {
    test::TempDir dir;
    struct End {
        const char* name;
        int fd;
        bool gone;
    };
    std::vector<End> ends;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The read end p[0] stays open until the loop is over; closed earlier, this pipe would count
    // as gone too.
    ends.push_back({"pipe with its reader", p[1], false});
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    ::close(q[0]);
    ends.push_back({"pipe without a reader", q[1], true});
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    ::close(s[0]);
    ends.push_back({"socket whose peer closed", s[1], true});
    // Neither a regular file nor a device is a FIFO or socket, so the answer is false without a
    // poll.
    ends.push_back({"regular file", ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), false});
    ends.push_back({"device", ::open("/dev/null", O_WRONLY | O_CLOEXEC), false});
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        ASSERT_GE(e.fd, 0);
        EXPECT_EQ(OutputReaderGone(e.fd), e.gone);
        ::close(e.fd);
    }
    ::close(p[0]);
    // A negative descriptor is answered before fstat.
    EXPECT_FALSE(OutputReaderGone(-1));
}

}  // namespace
}  // namespace merva
