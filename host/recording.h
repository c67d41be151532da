// A recorded conversation with the device: what `okta-sim --record FILE`
// writes and `okta-host replay FILE` plays again. Plain text, one event a
// line, in the order the events happened:
//
//   # okta-sim recording ...                 a comment (okta-sim writes a head
//                                            of them; a person may add more)
//   zone UTC                                 the time zone of the device's times
//   seed 8127361                             the seed of the new board's random
//                                            source (its device key comes from it)
//   clock 1772442000 02.03.2026 09:00:00     the board clock from here on, in
//                                            seconds since 1970 (the local time
//                                            after it is for the reader)
//   printer out                              the printer's state from here on
//                                            (ok, near-end, out, off)
//   card out                                 the SD card taken out (in: put back)
//   paper | ДОБРО ПОЖАЛОВАТЬ                 a line that reached the paper, as
//                                            the board's paper.txt shows it
//   09:00:03.120 host>dev cmd 0x33 (version) id 1 len 5 | 04 05 00 33 01 00 00 00 e1 1c
//   09:00:03.137 dev>host code 0 (ok) id 1 len 8 rtt 16.9 ms for 0x33 (version) | 04 08 00 ...
//
// The frame lines are the frame trace's (host/frame_trace.h); of them only
// the direction and the bytes after " | " count, and the time of day at the
// start says when the frame passed (the conversation's own duration). The
// clock, printer and card lines come before the first request they apply
// to, and only when they change. The board starts new: a replay starts a
// new board with the first clock line as its clock, the seed as its random
// source and a card of that size, so the device key, and with it every
// fiscal sign, and the free space the device reports come out the same.
// Nothing in a reply but its CRC (which the line checks) is left out of
// the comparison.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace host {

struct RecordedEvent {
  enum class Kind { kClock, kPrinter, kCard, kPaper, kToDevice, kFromDevice };
  Kind kind = Kind::kClock;
  size_t line = 0;     // in the file, from 1
  uint32_t clock = 0;  // kClock
  std::string text;    // kPrinter: the state; kCard: "in" or "out"; kPaper: the line
  Bytes bytes;         // kToDevice, kFromDevice: the bytes as they passed
  // kToDevice, kFromDevice: the trace's time of day in milliseconds since
  // midnight; -1 when the line has none.
  int64_t timeOfDayMs = -1;
};

struct Recording {
  std::string zone;  // empty: not given
  bool hasSeed = false;
  uint64_t seed = 0;
  uint64_t cardSize = 0;  // 0: not given
  std::vector<RecordedEvent> events;

  // The first clock line's time; false without one.
  bool startClock(uint32_t& out) const;
  // From the first frame's time of day to the last one's, milliseconds
  // (across one midnight at most); 0 when the frames carry no times.
  int64_t durationMs() const;
};

// Reads a recording; false with "LINE: what is wrong" in error.
bool parseRecording(std::istream& in, Recording& out, std::string& error);

// The lines okta-sim writes, without the newline.
std::string clockLine(uint32_t boardTime);
std::string paperLine(const std::string& text);
inline constexpr const char* kPaperPrefix = "paper |";

}  // namespace host
