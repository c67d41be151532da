// The host link on a real pty: the test plays the host on the master end,
// builds frames byte by byte and reads back the exact reply frames.
#include "link/host_link.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include "tests/support/test_util.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/core_worker.h"
#include "host/frame_codec.h"
#include "platform/paths.h"
#include "sim/pty.h"
#include "tests/support/fake_env.h"
#include "tests/support/thread_sleeps.h"

namespace {

using namespace std::chrono_literals;

using testing_support::hex;

class HostLinkTest : public ::testing::Test {
 protected:
  // The fake clock is fixed at 1700000000, which shows up in every "<<" log line. The host tty
  // path under the fake root is a symlink to the pty's slave end, which needs /dev to exist first.
  // Stdout is captured before the link starts, so all its log lines are caught.
  void SetUp() override {
    resetSharedQueueForTests();
    board.setNow(1700000000);
    std::string dev = board.path("/dev");
    ::mkdir(dev.c_str(), 0755);
    ASSERT_TRUE(sim::replaceSymlink(pty.slavePath(), board.path(paths::kHostTty)));
    ::testing::internal::CaptureStdout();
    runner = std::thread([this] {
      linkThread = testing_support::currentThreadId();
      link.run();
    });
  }

  void TearDown() override {
    // The stop request alone does not end a blocked read. A version request wakes it, and the loop
    // then sees the stop.
    link.requestStop();
    send(host::encodeRequest(0x33, 1, ""));  // wakes the read; the loop then stops
    runner.join();
    // Only tests that called startCore have a core thread to stop.
    if (core.joinable()) {
      coreStop = true;
      core.join();
    }
    ::testing::internal::GetCapturedStdout();
  }

  void startCore() {
    // A CoreWorker serves the shared queue every 5 ms until coreStop is set.
    core = std::thread([this] {
      CoreWorker worker;
      while (!coreStop) {
        worker.runOnce();
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // Reads exactly n bytes from the line, or what came within 3 s.
  Bytes receive(size_t n) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pty.master(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      ssize_t got = ::read(pty.master(), buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.append(buf, size_t(got));
    }
    return out;
  }

  // Reads one reply frame and returns its body.
  Bytes replyBody() {
    // A reply frame is a start byte, a little-endian U16 length, the body, and a U16 CRC. The CRC
    // covers the two length bytes and the body. An empty result means not even the 3-byte head
    // arrived.
    Bytes head = receive(3);
    if (head.size() != 3) return {};
    size_t length = le::getU16(head, 1);
    Bytes rest = receive(length + 2);
    EXPECT_EQ(crc16(head.substr(1) + rest.substr(0, length)), le::getU16(rest, length));
    return rest.substr(0, length);
  }

  std::string log() {
    // Returns what was printed since the last call and restarts the capture, so each check sees
    // only new lines.
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }

  testing_support::FakeEnv board;
  sim::Pty pty;
  HostLink link{std::string(paths::kHostTty)};
  std::thread runner;
  std::atomic<pid_t> linkThread{0};
  std::thread core;
  std::atomic<bool> coreStop{false};
};

TEST_F(HostLinkTest, EnqBeforeAnyReplyRepeatsTheInitialLastReply) {
  send("\x05");
  // Before anything is answered, the link already holds a stored 5-byte reply body, which ENQ
  // (0x05) resends.
  EXPECT_EQ(receive(10), hex("04 05 00 11 00 00 00 00 62 26"));
}

TEST_F(HostLinkTest, EnqAfterAReplyRepeatsItExactly) {
  send(host::encodeRequest(0x33, 1, ""));
  // The version reply is 13 bytes: 3 head bytes, an 8-byte body and 2 CRC bytes.
  Bytes reply = receive(13);
  ASSERT_EQ(reply.size(), 13u);
  send("\x05\x05\x05");
  EXPECT_EQ(receive(39), reply + reply + reply);
  // Each ENQ is logged as a received byte in hex with the clock time.
  EXPECT_EQ(log(), "<< 5 1700000000\n<< 5 1700000000\n<< 5 1700000000\n");
}

TEST_F(HostLinkTest, NoiseBeforeTheStartByteIsLoggedAndSkipped) {
  // The stray bytes 0x41 and 0x42 are logged one by one, and the frame after them is answered
  // normally with id 2.
  send("AB" + host::encodeRequest(0x33, 2, ""));
  EXPECT_EQ(replyBody(), hex("00 02 00 00 00 00 00 08"));
  EXPECT_EQ(log(), "<< 41 1700000000\n<< 42 1700000000\n");
}

TEST_F(HostLinkTest, VersionFrameGetsItsExactReply) {
  // A body of command 0x33 and the 4-byte little-endian id 1 is the same frame encodeRequest(0x33,
  // 1, "") builds.
  send(host::encodeFrame(hex("33 01 00 00 00")));
  EXPECT_EQ(replyBody(), hex("00 01 00 00 00 00 00 08"));
}

TEST_F(HostLinkTest, ShortBodiesCarryTheCommandAloneAndGetAnAssignedId) {
  // Bodies shorter than command plus 4 id bytes are read as the command alone. The reply then
  // carries a nonzero id chosen by the link.
  for (const char* body : {"33", "33 AA", "33 AA BB CC"}) {
    send(host::encodeFrame(hex(body)));
    Bytes reply = replyBody();
    ASSERT_EQ(reply.size(), 8u) << body;
    EXPECT_EQ(reply[0], 0);
    EXPECT_NE(le::getU32(reply, 1), 0u) << body;
    EXPECT_EQ(reply.substr(5), hex("00 00 08"));
  }
}

TEST_F(HostLinkTest, LengthAbove1024IsRefusedAndLogged) {
  // The length field 01 04 is 0x0401 = 1025, which is over 1024. The frame is refused with code
  // 0x0B and a zero id, and the log shows the length bytes and their value.
  send(hex("04 01 04"));
  EXPECT_EQ(replyBody(), hex("0B 00 00 00 00"));
  EXPECT_EQ(log(), "read 117 0104 1025\n");
}

TEST_F(HostLinkTest, WrongCrcGivesCode9WithoutLogLine) {
  Bytes frame = host::encodeRequest(0x33, 3, "");
  // Flips one bit in the first CRC byte.
  frame[frame.size() - 2] ^= 0x10;
  send(frame);
  EXPECT_EQ(replyBody(), hex("09 00 00 00 00"));
  EXPECT_EQ(log(), "");
}

TEST_F(HostLinkTest, ZeroLengthFrameIsAFramingError) {
  send(host::encodeFrame(""));
  EXPECT_EQ(replyBody(), hex("0B 00 00 00 00"));
  // Its CRC bytes were taken with it: the next frame is served normally.
  send(host::encodeRequest(0x33, 4, ""));
  EXPECT_EQ(replyBody(), hex("00 04 00 00 00 00 00 08"));
  EXPECT_EQ(log(), "read 117 0000 0\n");
}

// The pause of 30 ms is shorter than the 100 ms inter-byte time-out, so both writes form one frame
// and nothing is logged.
TEST_F(HostLinkTest, FrameSplitIntoTwoWritesIsServedAsOne) {
  Bytes frame = host::encodeRequest(0x33, 5, "");
  send(frame.substr(0, 4));
  std::this_thread::sleep_for(30ms);
  send(frame.substr(4));
  EXPECT_EQ(replyBody(), hex("00 05 00 00 00 00 00 08"));
  EXPECT_EQ(log(), "");
}

TEST_F(HostLinkTest, FrameThatStopsHalfwayIsRefusedAfterTheLinePausesAndLogged) {
  // The length is 10, but only two body bytes follow before the line goes quiet. The frame is
  // refused after the pause, and the log shows the length and the bytes that did arrive.
  send(hex("04 0A 00 33 01"));
  EXPECT_EQ(replyBody(), hex("0B 00 00 00 00"));
  EXPECT_EQ(log(), "read 124  10 3301\n");
}

TEST_F(HostLinkTest, SilentLineKeepsTheLinkAsleepUntilTheNextFrame) {
  send(host::encodeRequest(0x33, 3, ""));
  ASSERT_EQ(replyBody().substr(1, 4), hex("03 00 00 00"));
  // Half a second of silence: a read that woke on a time-out (even the
  // inter-byte one of 100 ms) would have woken five times or more.
  const long sleepsBefore = testing_support::voluntarySwitches(linkThread);
  std::this_thread::sleep_for(500ms);
  const long sleepsAfter = testing_support::voluntarySwitches(linkThread);
  ASSERT_GE(sleepsBefore, 0);
  // Going to sleep once, when the count was read just before it did.
  EXPECT_LE(sleepsAfter - sleepsBefore, 2);
  send(host::encodeRequest(0x33, 4, ""));
  EXPECT_EQ(replyBody().substr(1, 4), hex("04 00 00 00"));
}

TEST_F(HostLinkTest, CommandsTheCoreDoesNotServeGetCode10WithTheirId) {
  startCore();
  // This command is neither answered by the link nor served by the core. The reply is code 0x0A
  // with the id echoed little-endian: 0xA1B2C3D4 becomes D4 C3 B2 A1.
  send(host::encodeRequest(0x05, 0xA1B2C3D4, ""));
  EXPECT_EQ(replyBody(), hex("0A D4 C3 B2 A1"));
}

TEST(HostLinkReply, ReplyLongerThan4096BytesBecomesTheSingleByte11) {
  Crc16Table crc;
  // The body is 1 code byte + 4 id bytes + data, so 4092 data bytes make a 4097-byte body that is
  // still sent whole.
  CoreApiResult fits(0, Bytes(4092, 'x'));
  fits.setId(7);
  Bytes frame = HostLink::encodeReply(fits, crc);
  EXPECT_EQ(le::getU16(frame, 1), 4097u);
  EXPECT_EQ(frame.size(), 3u + 4097u + 2u);

  // With 4093 bytes the body would be 4098. It is replaced by a one-byte body 0x0B, whose CRC
  // covers the length bytes 01 00 and that byte.
  CoreApiResult tooLong(0, Bytes(4093, 'x'));
  tooLong.setId(7);
  frame = HostLink::encodeReply(tooLong, crc);
  EXPECT_EQ(frame.substr(0, 4), hex("04 01 00 0B"));
  EXPECT_EQ(le::getU16(frame, 4), crc16(hex("01 00 0B")));
}

}  // namespace
