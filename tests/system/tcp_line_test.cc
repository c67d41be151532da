// The host line over TCP (okta-sim --tcp): the same frames as on host.tty,
// one client at a time, and a client that goes away in the middle of a
// frame leaves the line to the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host/client.h"
#include "host/frame_codec.h"
#include "tests/support/sim_process.h"

namespace {

using testing_support::SimProcess;

// A plain TCP connection to 127.0.0.1:port; -1 when refused.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until it closes (or 5 s pass).
std::string readToEnd(int fd) {
  std::string text;
  char buffer[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

class TcpLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.waitForOutput("okta-sim: ready\n"));
    const std::string out = sim.output();
    const std::string marker = "okta-sim: tcp line 127.0.0.1:";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    port = std::stoi(out.substr(at + marker.size()));
    ASSERT_GT(port, 0);
  }

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port); }

  SimProcess sim{OKTA_SIM_BINARY, {"--tcp", "127.0.0.1:0"}};
  int port = 0;
};

TEST_F(TcpLine, CarriesFramesAndRefusesASecondClient) {
  host::Client client;
  client.setLog(nullptr);
  ASSERT_TRUE(client.open(address()));
  host::Reply reply;
  ASSERT_TRUE(client.request(0x33, 0x0A0B0C0D, "", reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.id, 0x0A0B0C0Du);
  EXPECT_EQ(reply.data, Bytes("\x00\x00\x08", 3));

  // A second client is told why and closed; the first goes on.
  const int second = connectTo(port);
  ASSERT_GE(second, 0);
  EXPECT_EQ(readToEnd(second), "okta-sim: the host line is in use by another TCP client\n");
  ::close(second);
  ASSERT_TRUE(client.request(0x33, 2, "", reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.id, 2u);
}

TEST_F(TcpLine, AClientGoneInTheMiddleOfAFrameLeavesTheLineToTheNext) {
  const int first = connectTo(port);
  ASSERT_GE(first, 0);
  const Bytes frame = host::encodeRequest(0x33, 5, "");
  ASSERT_EQ(::write(first, frame.data(), frame.size() / 2), static_cast<ssize_t>(frame.size() / 2));
  ::close(first);

  // The line is free again once the bridge has seen the first one go (a
  // client that comes sooner is refused and tries again).
  host::Client next;
  next.setLog(nullptr);
  host::Reply reply;
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    answered = next.open(address()) && next.request(0x33, 6, "", reply);
    if (!answered) ::usleep(20000);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.id, 6u);
}

}  // namespace
