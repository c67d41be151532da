// A host-side connection to the device: opens a serial line in raw mode,
// sends request frames and reads reply frames with a time-out.
//
// A request gets only its own reply. Whatever is left on the line when it
// is sent (say, the late reply to a request that timed out) is discarded
// first, and a reply that arrives for another transaction id is reported
// as stale and skipped while the time-out runs.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "host/frame_codec.h"

namespace host {

class FrameTrace;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the line at 115200 baud, 8N1, raw, no flow control; or, for
  // "tcp://HOST:PORT", connects to a device's host line served over TCP
  // (okta-sim --tcp). False with errno set when it cannot.
  bool open(const std::string& ttyPath);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Where discarded input and stale replies are reported, one line each;
  // standard error unless set, nullptr for nowhere.
  void setLog(std::ostream* log) { log_ = log; }
  // Every byte sent and read also passes through the trace; nullptr: none.
  void setTrace(FrameTrace* trace) { trace_ = trace; }

  // Writes the bytes as they are (frames, noise, ENQ).
  bool send(std::string_view bytes);
  // Sends one request and reads its reply: the reply with the request's id,
  // or a link error (code 8, 9, 11 or 12 with id 0: the device could not
  // read the frame), or a reply body too long to carry an id. With id 0 the
  // device assigns one, so any reply with a non-zero id is taken: only a
  // request with an id of its own can tell a late reply from its answer.
  bool request(uint8_t command, uint32_t id, std::string_view parameters, Reply& out,
               int timeoutMs = kDefaultTimeoutMs);
  // As request, for a request body given whole (command code, then the id
  // when the body has at least 5 bytes, then the parameters); a body shorter
  // than 5 bytes leaves the id to the device.
  bool requestBody(std::string_view body, Reply& out, int timeoutMs = kDefaultTimeoutMs);
  // Asks for the last reply again; whatever reply comes is the answer.
  bool enq(Reply& out, int timeoutMs = kDefaultTimeoutMs);
  // Reads the next valid reply frame; false when none came in time.
  bool readReply(Reply& out, int timeoutMs = kDefaultTimeoutMs);
  // As readReply, also giving the raw frame body.
  bool readBody(Bytes& body, int timeoutMs = kDefaultTimeoutMs);

  // Long enough for the slowest answer: a print to a silent printer retries
  // its status queries for about 17 s before the device answers 53.
  static constexpr int kDefaultTimeoutMs = 30000;

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Drops what the line and the reader hold, reporting the frames in it.
  void discardInput(const char* before);
  bool readBodyUntil(Bytes& body, Deadline deadline);
  // Reads replies until one answers a request with this id (hasId false:
  // the body carried none).
  bool readAnswer(bool hasId, uint32_t id, Reply& out, Deadline deadline);

  int fd_ = -1;
  FrameReader reader_;
  std::ostream* log_;
  FrameTrace* trace_ = nullptr;
};

}  // namespace host
