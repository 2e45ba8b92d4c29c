// What the stream's descriptor can take without waiting: a verdict of "one
// write of these bytes cannot wait" must hold (a non-blocking write of them
// then takes them all), and every state where the room is not known must say
// no.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/output_room.h"

namespace quenvar {
namespace {

// A descriptor to write to, and the other end kept open for its life.
struct Output {
    int fd = -1;
    int other = -1;
    bool socket = false;
    ~Output() {
        if (fd >= 0) ::close(fd);
        if (other >= 0) ::close(other);
    }
};

void makePipe(Output& out) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    out.other = fds[0];
    out.fd = fds[1];
}

void makeSocket(Output& out, int type = SOCK_STREAM) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
    out.other = fds[0];
    out.fd = fds[1];
    out.socket = true;
}

// Where a pipe's and a socket's room can be read; elsewhere every write
// goes the waiting way.
#ifdef __linux__
constexpr bool kRoomKnown = true;
#else
constexpr bool kRoomKnown = false;
#endif

struct RoomCase {
    std::string name;
    std::function<void(Output&)> make;
    std::size_t bytes;
    bool canWait;
    bool drained;
};

class OutputRoomTable : public ::testing::TestWithParam<RoomCase> {};

TEST_P(OutputRoomTable, SaysWhatOneWriteCanTake) {
    const RoomCase& row = GetParam();
    Output out;
    row.make(out);
    ASSERT_GE(out.fd, 0);
    OutputRoom room(out.fd);
    EXPECT_EQ(room.canWait(), row.canWait);
    EXPECT_EQ(room.drainedFor(row.bytes), kRoomKnown && row.drained);
    if (!room.drainedFor(row.bytes)) return;
    // The verdict holds: all of it goes in one write that does not wait.
    const std::vector<char> block(row.bytes, 'x');
    EXPECT_EQ(room.writeNow(block.data(), block.size()), ssize_t(block.size()));
    // And the next look sees what the reader has not taken yet.
    EXPECT_FALSE(room.drainedFor(row.bytes));
}

const std::vector<RoomCase> kRoomCases = {
    {"emptied_pipe", [](Output& o) { makePipe(o); }, 16384, true, true},
    {"emptied_pipe_its_whole_size", [](Output& o) { makePipe(o); }, 65536, true, true},
#ifdef F_SETPIPE_SZ
    {"emptied_pipe_smaller_than_the_block",
     [](Output& o) {
         makePipe(o);
         ::fcntl(o.fd, F_SETPIPE_SZ, 4096);
     },
     16384, true, false},
#endif
    {"pipe_holding_one_unread_byte",
     [](Output& o) {
         makePipe(o);
         [[maybe_unused]] auto n = ::write(o.fd, "x", 1);
     },
     16384, true, false},
    {"drained_local_socket", [](Output& o) { makeSocket(o); }, 32768, true, true},
    {"local_socket_holding_unread_bytes",
     [](Output& o) {
         makeSocket(o);
         [[maybe_unused]] auto n = ::write(o.fd, "xxxxxxxx", 8);
     },
     32768, true, false},
    {"local_socket_with_a_small_send_buffer",
     [](Output& o) {
         makeSocket(o);
         const int size = 4096;
         ::setsockopt(o.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
     },
     32768, true, false},
    {"datagram_socket", [](Output& o) { makeSocket(o, SOCK_DGRAM); }, 4096, true, false},
    {"dev_null", [](Output& o) { o.fd = ::open("/dev/null", O_WRONLY); }, 16384, false, false},
    {"regular_file",
     [](Output& o) {
         std::FILE* file = std::tmpfile();
         o.fd = ::dup(::fileno(file));
         std::fclose(file);
     },
     16384, false, false},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, OutputRoomTable, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& row) { return row.param.name; });

// A reader that goes away leaves an empty pipe: the verdict may be yes, and
// the write then fails at once rather than waiting.
TEST(OutputRoom, AGoneReaderMakesTheWriteFailNotWait) {
    ::signal(SIGPIPE, SIG_IGN);
    Output out;
    makePipe(out);
    ::close(out.other);
    out.other = -1;
    OutputRoom room(out.fd);
    if (!kRoomKnown) GTEST_SKIP() << "no room is read here";
    ASSERT_TRUE(room.drainedFor(4096));
    const std::vector<char> block(4096, 'x');
    EXPECT_EQ(room.writeNow(block.data(), block.size()), -1);
    EXPECT_EQ(errno, EPIPE);
}

#ifdef F_GETPIPE_SZ
// fitsFor() looks at the pipe only when the pages written since its last
// drained look (by any OutputRoom of the process) leave too little room: its
// yes must hold while the reader reads nothing, and it must say no, not
// yes, once the pipe is full.
TEST(OutputRoom, FitsForCountsThePagesWrittenSinceTheLastLook) {
    if (!kRoomKnown) GTEST_SKIP() << "no room is read here";
    Output out;
    makePipe(out);
    OutputRoom room(out.fd);    // the verdicts, as the data thread's
    OutputRoom writer(out.fd);  // the writes, as the block's
    const int size = ::fcntl(out.fd, F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    // Blocks of an odd size: each one may start a page of its own.
    const std::vector<char> block(std::size_t(size) / 4 - 100, 'x');
    int yes = 0;
    while (room.fitsFor(block.size())) {
        ASSERT_EQ(writer.writeNow(block.data(), block.size()), ssize_t(block.size())) << "after " << yes;
        ++yes;
        ASSERT_LE(yes, 8);
    }
    EXPECT_EQ(yes, 4);  // a quarter of the pipe each, counted in pages
    // A plain write counts too: after the reader drains the pipe, the next
    // look finds room, and a waiting write of most of it is counted.
    std::vector<char> taken(static_cast<std::size_t>(size));
    ASSERT_EQ(::read(out.other, taken.data(), taken.size()), ssize_t(4 * block.size()));
    ASSERT_TRUE(room.fitsFor(block.size()));
    const std::vector<char> most(std::size_t(size) - block.size() + 1, 'y');
    ASSERT_EQ(writer.write(most.data(), most.size()), ssize_t(most.size()));
    EXPECT_FALSE(room.fitsFor(block.size()));
}
#endif

#ifdef F_SETPIPE_SZ
// The pipe's size is read once, not at every look: a reader that shrinks its
// pipe after that must still never make a write wait, and the next looks,
// by any OutputRoom of the process, see the new size.
TEST(OutputRoom, APipeShrunkAfterTheFirstLookTakesWhatFitsAndIsSeen) {
    Output out;
    makePipe(out);
    OutputRoom room(out.fd);
    OutputRoom other(out.fd);  // as the data thread's beside the block's
    ASSERT_TRUE(room.drainedFor(16384));
    ASSERT_TRUE(other.drainedFor(16384));
    ASSERT_EQ(::fcntl(out.other, F_SETPIPE_SZ, 4096), 4096);
    const std::vector<char> block(16384, 'x');
    EXPECT_EQ(room.writeNow(block.data(), block.size()), 4096);  // would wait for ever with a blocking write
    std::vector<char> taken(4096);
    ASSERT_EQ(::read(out.other, taken.data(), taken.size()), 4096);
    EXPECT_FALSE(room.drainedFor(16384));
    EXPECT_FALSE(other.drainedFor(16384));
    EXPECT_TRUE(other.drainedFor(4096));
}
#endif

}  // namespace
}  // namespace quenvar
