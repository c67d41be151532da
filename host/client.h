// A host-side connection to the device: opens a serial line in raw mode,
// sends request frames and reads reply frames with a time-out.
#pragma once

#include <string>
#include <string_view>

#include "host/frame_codec.h"

namespace host {

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the line at 115200 baud, 8N1, raw, no flow control.
  bool open(const std::string& ttyPath);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Writes the bytes as they are (frames, noise, ENQ).
  bool send(std::string_view bytes);
  // Sends one request and reads its reply.
  bool request(uint8_t command, uint32_t id, std::string_view parameters, Reply& out,
               int timeoutMs = kDefaultTimeoutMs);
  // Asks for the last reply again.
  bool enq(Reply& out, int timeoutMs = kDefaultTimeoutMs);
  // Reads the next valid reply frame; false when none came in time.
  bool readReply(Reply& out, int timeoutMs = kDefaultTimeoutMs);
  // As readReply, also giving the raw frame body.
  bool readBody(Bytes& body, int timeoutMs = kDefaultTimeoutMs);

  // Long enough for the slowest answer: a print to a silent printer retries
  // its status queries for about 17 s before the device answers 53.
  static constexpr int kDefaultTimeoutMs = 30000;

 private:
  int fd_ = -1;
  FrameReader reader_;
};

}  // namespace host
