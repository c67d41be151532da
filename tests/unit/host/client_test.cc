// The host client against a scripted device on a real pty: a request takes
// only its own reply, whatever else is on the line before or after it is
// sent, and ENQ takes whatever reply comes.
#include "host/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_codec.h"
#include "host/frame_trace.h"
#include "sim/pty.h"

namespace {

Bytes reply(uint8_t code, uint32_t id, std::string_view data = {}) {
  Bytes body(1, static_cast<char>(code));
  le::putU32(body, id);
  body.append(data);
  return host::encodeFrame(body);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The device's end of the line: waits for one request frame (or an ENQ
// byte), keeps its body, then writes the scripted answer.
class ScriptedDevice {
 public:
  ScriptedDevice() { EXPECT_TRUE(pty_.ok()); }
  ~ScriptedDevice() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& path() const { return pty_.slavePath(); }
  // Bytes on the line before the client sends anything.
  void leave(std::string_view bytes) { writeAll(pty_.master(), bytes); }

  void answerNextWith(Bytes answer) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      host::FrameReader reader;
      for (;;) {
        pollfd p{pty_.master(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        char chunk[512];
        ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
        if (n <= 0) continue;
        if (n == 1 && chunk[0] == host::kEnq) {
          received_ = "ENQ";
          break;
        }
        reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
        if (reader.next(received_) == host::FrameReader::Status::Frame) break;
      }
      writeAll(pty_.master(), answer);
    });
  }
  // The body of the request the device got ("ENQ" for an ENQ byte).
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  sim::Pty pty_;
  std::thread thread_;
  std::string received_;
};

struct Exchange {
  std::string name;
  uint32_t id;
  Bytes answer;  // what the device writes after the request
  bool answered;
  uint8_t code;    // of the reply taken
  bool hasId;      // of the reply taken
  uint32_t gotId;  // of the reply taken
  int staleLines;  // lines in the client's log
};

TEST(Client, TakesOnlyTheReplyThatAnswersItsRequest) {
  const Bytes version = reply(0, 555, Bytes("\x00\x00\x08", 3));
  const std::vector<Exchange> cases = {
      {"the late reply of another request is skipped", 555, reply(53, 444) + version, true, 0, true,
       555, 1},
      {"an id-0 reply other than a link error is skipped", 555, reply(17, 0) + version, true, 0,
       true, 555, 1},
      {"a link error answers our frame", 555, reply(9, 0), true, 9, true, 0, 0},
      {"the code alone (a reply too long) answers our frame", 555, host::encodeFrame("\x0b"), true,
       11, false, 0, 0},
      {"with id 0 the device's id is taken", 0, reply(0, 0x12345678), true, 0, true, 0x12345678, 0},
      {"with id 0 an id-0 reply other than a link error is skipped", 0,
       reply(17, 0) + reply(0, 0x12345678), true, 0, true, 0x12345678, 1},
      {"only stale replies: the time-out", 555, reply(53, 444) + reply(53, 444), false, 0, false, 0,
       2},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    host::Client client;
    std::ostringstream log;
    client.setLog(&log);
    ASSERT_TRUE(client.open(device.path()));
    device.answerNextWith(c.answer);
    host::Reply got;
    EXPECT_EQ(client.request(0x33, c.id, "", got, 500), c.answered);
    Bytes sent(1, '\x33');
    le::putU32(sent, c.id);
    EXPECT_EQ(device.received(), sent);
    if (c.answered) {
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.hasId, c.hasId);
      EXPECT_EQ(got.id, c.gotId);
    }
    const std::string text = log.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.staleLines) << text;
    if (c.staleLines > 0) {
      EXPECT_NE(text.find("stale reply skipped: code "), std::string::npos);
    }
  }
}

// A reply that reached the line before the request was sent is dropped
// (read and reported when it has already arrived, flushed otherwise), and a
// later request on the same client does not see it either.
TEST(Client, DropsWhatWasLeftOnTheLineBeforeSending) {
  ScriptedDevice device;
  host::Client client;
  std::ostringstream log;
  client.setLog(&log);
  std::ostringstream traced;
  host::FrameTrace trace(traced);
  client.setTrace(&trace);
  ASSERT_TRUE(client.open(device.path()));

  device.leave(reply(53, 444) + reply(54, 0));
  // Give the pty time to deliver the leftovers, so that they are on the
  // line (not on their way) when the request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device.answerNextWith(reply(0, 555, Bytes("\x00\x00\x08", 3)));
  host::Reply got;
  ASSERT_TRUE(client.request(0x33, 555, "", got, 2000));
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.id, 555u);
  EXPECT_NE(log.str().find("discarded a reply left on the line before the request id 555: code "
                           "53 (printer not answering) id 444"),
            std::string::npos)
      << log.str();
  // The trace shows what was dropped as well as the exchange itself.
  EXPECT_NE(traced.str().find("dev>host code 53 (printer not answering) id 444"),
            std::string::npos);
  EXPECT_NE(traced.str().find("dev>host code 0 (ok) id 555 len 8 rtt"), std::string::npos)
      << traced.str();
}

// ENQ asks for the last reply, whatever its id; a whole body given to
// requestBody is sent as it is, and its id (when it has one) is matched.
TEST(Client, EnqAndWholeBodies) {
  ScriptedDevice device;
  host::Client client;
  std::ostringstream log;
  client.setLog(&log);
  ASSERT_TRUE(client.open(device.path()));

  device.answerNextWith(reply(10, 77));
  host::Reply got;
  ASSERT_TRUE(client.enq(got, 2000));
  EXPECT_EQ(device.received(), "ENQ");
  EXPECT_EQ(got.code, 10);
  EXPECT_EQ(got.id, 77u);

  device.answerNextWith(reply(53, 444) + reply(10, 5));
  ASSERT_TRUE(client.requestBody(Bytes("\x05\x05\x00\x00\x00", 5), got, 2000));
  EXPECT_EQ(device.received(), Bytes("\x05\x05\x00\x00\x00", 5));
  EXPECT_EQ(got.code, 10);
  EXPECT_EQ(got.id, 5u);

  // A command code alone: the device assigns the id.
  device.answerNextWith(reply(0, 0x0BADF00D, Bytes("\x00\x00\x08", 3)));
  ASSERT_TRUE(client.requestBody("\x33", got, 2000));
  EXPECT_EQ(device.received(), "\x33");
  EXPECT_EQ(got.id, 0x0BADF00Du);
  EXPECT_NE(log.str().find("stale reply skipped: code 53 (printer not answering) id 444 while "
                           "waiting for the request id 5"),
            std::string::npos)
      << log.str();
}

}  // namespace
