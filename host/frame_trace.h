// A trace of the host line for the people who integrate a point-of-sale
// program with the device: one line per frame, written as the bytes pass in
// either direction, so that a slow or refused command stands out.
//
//   14:03:27.512 host>dev cmd 0xc3 (print text) id 444 len 9 | 04 09 00 c3 ...
//   14:03:44.530 dev>host code 53 (printer not answering) id 444 len 5 rtt 17018.2 ms
//                for 0xc3 (print text) | 04 05 00 35 bc 01 00 00 ...
//
// (the second is one line). Each line holds the local time of day with
// milliseconds, the direction, then for a request its command code and name,
// for a reply its result code and meaning, the transaction id ("-" for a
// body too short to carry one), the body length, for a reply the round trip
// from the request it answers, and the whole frame in hexadecimal. An ENQ
// byte, bytes outside any frame ("noise"), an impossible length and a bad
// CRC get lines of their own.
//
// The device answers frames and ENQ bytes one at a time in the order they
// arrive, so a reply answers the waiting request that carries its id, or
// else the oldest thing still waiting for an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "encoding/bytes.h"

namespace host {

class FrameTrace {
 public:
  using Clock = std::chrono::system_clock;
  using TimeSource = std::function<Clock::time_point()>;

  // Writes to out (standard error or a file the caller opened), which must
  // outlive the trace. Each line is flushed as it is written.
  explicit FrameTrace(std::ostream& out);
  // As above with another clock; the times of the lines and the round trips
  // come from it.
  FrameTrace(std::ostream& out, TimeSource now);

  // Raw bytes as they pass, in either direction; frames are reassembled from
  // the stream (a frame split across calls, noise, ENQ bytes are handled).
  // Safe to call from several threads.
  void hostToDevice(std::string_view bytes);
  void deviceToHost(std::string_view bytes);

 private:
  // What the device owes an answer for: a request frame, a damaged frame
  // (answered by a link error) or an ENQ byte.
  struct Awaiting {
    Clock::time_point at;
    bool enq = false;
    bool hasId = false;
    uint32_t id = 0;
    bool hasCommand = false;
    uint8_t command = 0;
  };
  struct Direction {
    bool toDevice;
    Bytes pending;  // bytes of a frame not yet complete
    Bytes noise;    // bytes outside any frame, not yet written
  };

  void take(Direction& d, std::string_view bytes);
  void flushNoise(Direction& d, Clock::time_point now);
  void frame(Direction& d, std::string_view frame, bool crcOk, Clock::time_point now);
  void request(std::string_view body, Awaiting a, std::string& line);
  void reply(std::string_view body, Clock::time_point now, std::string& line);
  void awaitAnswer(const Awaiting& a);
  void write(Clock::time_point now, const Direction& d, const std::string& what,
             std::string_view bytes);

  std::ostream& out_;
  TimeSource now_;
  std::mutex mutex_;  // guards everything below and the writes to out_
  Direction toDevice_{true, {}, {}};
  Direction toHost_{false, {}, {}};
  std::deque<Awaiting> awaiting_;
};

}  // namespace host
