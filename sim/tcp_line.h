// The host line over TCP (okta-sim --tcp ADDR): a POS program in a virtual
// machine, or one that opens socket://HOST:PORT, reaches the device with the
// same raw bytes as on host.tty. The bridge is a serial program on the host
// line like any other: while a client is connected it holds host.tty open
// and carries bytes both ways; one client at a time, a second one is told
// so in one line of text and closed.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

class TcpLine {
 public:
  explicit TcpLine(std::string hostTty);
  ~TcpLine();
  TcpLine(const TcpLine&) = delete;
  TcpLine& operator=(const TcpLine&) = delete;

  // Listens on address ("HOST:PORT"; PORT 0 picks a free port) and serves
  // clients in a thread of its own; false with the reason in error. On
  // success `listening` is the address a client connects to.
  bool start(const std::string& address, std::string& listening, std::string& error);

  // The text a second client gets before it is closed.
  static constexpr std::string_view kBusy =
      "okta-sim: the host line is in use by another TCP client\n";

 private:
  void serve();
  // Carries bytes between the client and the host line until either ends
  // or the bridge stops; refuses any other client meanwhile.
  void carry(int client);
  void refuse();

  std::string hostTty_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Splits "HOST:PORT" (PORT 0 to 65535; ":PORT" is 127.0.0.1); false with the
// reason in error.
bool parseTcpAddress(std::string_view address, std::string& host, int& port, std::string& error);

}  // namespace sim
