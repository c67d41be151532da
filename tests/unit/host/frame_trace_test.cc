// The frame trace: byte streams in both directions, cut and mixed as a line
// delivers them, and the exact lines they give under a fixed clock.
#include "host/frame_trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_codec.h"

namespace {

using host::FrameTrace;

// Builds request frames through the codec itself, so the expected hex in each case matches what
// the trace is given byte for byte.
Bytes request(uint8_t command, uint32_t id, std::string_view parameters = {}) {
  return host::encodeRequest(command, id, parameters);
}

// The body is the code byte, the id as four little-endian bytes, then the data. For example, code
// 0 with three data bytes gives a body of 1 + 4 + 3 = 8, the "len 8" in the expected lines.
Bytes replyFrame(uint8_t code, uint32_t id, std::string_view data = {}) {
  Bytes body(1, static_cast<char>(code));
  le::putU32(body, id);
  body.append(data);
  return host::encodeFrame(body);
}

// Gives the lower-case, space-separated hex that follows "| " at the end of every trace line.
std::string hexOf(std::string_view bytes) {
  return toHexLower(bytes, ' ');
}

// Bytes passing one way at a moment, in microseconds after 12:00:00 UTC.
struct Step {
  // Tells which of the trace's two entry points receives these bytes.
  bool toDevice;
  Bytes bytes;
  // Offset from the fixed noon in run(). The clock is set to it before the bytes are fed.
  long atUs;
};

// A name for failure messages, the bytes fed in order, and the exact lines the trace must print.
struct TraceCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

// Splits on newlines without keeping them, so a final newline adds no empty entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FrameTraceTest : public ::testing::Test {
 protected:
  // The expected times are written as UTC noon, so local time is forced to UTC. setenv changes the
  // whole process, which is why each test needs a process of its own.
  void SetUp() override {
    // The lines show local time; each test runs in a process of its own.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  std::vector<std::string> run(const std::vector<Step>& steps) {
    std::ostringstream out;
    // 20000 whole days after the epoch plus 12 hours, so the time of day is always 12:00:00
    // whatever the date.
    const auto noon = FrameTrace::Clock::from_time_t(20000L * 86400 + 12 * 3600);
    FrameTrace::Clock::time_point now = noon;
    // The clock captures now by reference, so each assignment in the loop changes what the trace
    // reads as the current time.
    FrameTrace trace(out, [&] { return now; });
    for (const Step& s : steps) {
      // A frame cut across steps is stamped at the step that completes it. For example, 5000 us
      // gives "12:00:00.005".
      now = noon + std::chrono::microseconds(s.atUs);
      if (s.toDevice) {
        trace.hostToDevice(s.bytes);
      } else {
        trace.deviceToHost(s.bytes);
      }
    }
    return linesOf(out.str());
  }
};

TEST_F(FrameTraceTest, StreamsGiveOneLinePerFrame) {
  const Bytes version = request(0x33, 555);
  const Bytes versionReply = replyFrame(0, 555, Bytes("\x00\x00\x08", 3));
  const Bytes print = request(0xC3, 444, Bytes("\x00\x00\x00\x00x", 5));
  const Bytes late = replyFrame(53, 444);
  const Bytes unserved = request(5, 77);
  const Bytes unservedReply = replyFrame(10, 77);
  const Bytes shortBody = host::encodeFrame("\x33");
  const Bytes assigned = replyFrame(0, 0x12345678, Bytes("\x00\x00\x08", 3));
  // Flipping the low bit of the final byte keeps the length at 5 but makes the trace report "bad
  // CRC" instead of a command.
  Bytes badCrc = request(0x33, 9);
  badCrc.back() ^= 0x01;
  const Bytes crcError = replyFrame(9, 0);
  const Bytes lengthError = replyFrame(11, 0);
  // Two parameter bytes after the command and the id give "len 7" (1 + 4 + 2).
  const Bytes tape = request(58, 9, "\x01\x02");
  const Bytes tooLong = host::encodeFrame("\x0b");

  // In the late-reply case, the reply to id 555 completes at 17.012 s and its request went out at
  // 1 s. That gives the rtt of 16012.0 ms, timed from its own request and not from the most recent
  // one.
  const std::vector<TraceCase> cases = {
      {"a request and its reply",
       {{true, version, 0}, {false, versionReply, 10600}},
       {"12:00:00.000 host>dev cmd 0x33 (version) id 555 len 5 | " + hexOf(version),
        "12:00:00.010 dev>host code 0 (ok) id 555 len 8 rtt 10.6 ms for 0x33 (version) | " +
            hexOf(versionReply)}},
      {"noise, then a frame cut in two; the line's time is when it completes",
       {{true, "ab" + print.substr(0, 4), 0}, {true, print.substr(4), 5000}},
       {"12:00:00.000 host>dev noise len 2 | 61 62",
        "12:00:00.005 host>dev cmd 0xc3 (print text) id 444 len 10 | " + hexOf(print)}},
      {"ENQ bytes are answered in turn by the repeat of the last reply",
       {{true, unserved, 0},
        {false, unservedReply, 20000},
        {true, "\x05\x05", 100000},
        {false, unservedReply, 110000},
        {false, unservedReply, 120000}},
       {"12:00:00.000 host>dev cmd 0x05 (unknown) id 77 len 5 | " + hexOf(unserved),
        "12:00:00.020 dev>host code 10 (command not served) id 77 len 5 rtt 20.0 ms for 0x05 "
        "(unknown) | " +
            hexOf(unservedReply),
        "12:00:00.100 host>dev ENQ | 05", "12:00:00.100 host>dev ENQ | 05",
        "12:00:00.110 dev>host code 10 (command not served) id 77 len 5 rtt 10.0 ms for ENQ | " +
            hexOf(unservedReply),
        "12:00:00.120 dev>host code 10 (command not served) id 77 len 5 rtt 20.0 ms for ENQ | " +
            hexOf(unservedReply)}},
      {"a late reply is timed from its own request, found by id",
       {{true, print, 0},
        {true, version, 1000000},
        {false, late, 17000000},
        {false, versionReply.substr(0, 6), 17011000},
        {false, versionReply.substr(6), 17012000}},
       {"12:00:00.000 host>dev cmd 0xc3 (print text) id 444 len 10 | " + hexOf(print),
        "12:00:01.000 host>dev cmd 0x33 (version) id 555 len 5 | " + hexOf(version),
        "12:00:17.000 dev>host code 53 (printer not answering) id 444 len 5 rtt 17000.0 ms for "
        "0xc3 (print text) | " +
            hexOf(late),
        "12:00:17.012 dev>host code 0 (ok) id 555 len 8 rtt 16012.0 ms for 0x33 (version) | " +
            hexOf(versionReply)}},
      {"a reply to a request from before the trace began has no round trip",
       {{true, version, 0}, {false, late, 5000}, {false, versionReply, 10000}},
       {"12:00:00.000 host>dev cmd 0x33 (version) id 555 len 5 | " + hexOf(version),
        "12:00:00.005 dev>host code 53 (printer not answering) id 444 len 5 | " + hexOf(late),
        "12:00:00.010 dev>host code 0 (ok) id 555 len 8 rtt 10.0 ms for 0x33 (version) | " +
            hexOf(versionReply)}},
      {"a body without an id: the device assigns one",
       {{true, shortBody, 0}, {false, assigned, 10000}},
       {"12:00:00.000 host>dev cmd 0x33 (version) id - len 1 | " + hexOf(shortBody),
        "12:00:00.010 dev>host code 0 (ok) id 305419896 len 8 rtt 10.0 ms for 0x33 (version) | " +
            hexOf(assigned)}},
      {"damaged frames and the link errors that answer them",
       {{true, badCrc, 0},
        {false, crcError, 20000},
        {true, Bytes("\x04\x01\x04", 3), 30000},
        {false, lengthError, 50000}},
       {"12:00:00.000 host>dev bad CRC len 5 | " + hexOf(badCrc),
        "12:00:00.020 dev>host code 9 (CRC mismatch) id 0 len 5 rtt 20.0 ms for a damaged frame "
        "| " +
            hexOf(crcError),
        "12:00:00.030 host>dev bad length 1025 | 04 01 04",
        "12:00:00.050 dev>host code 11 (bad frame length) id 0 len 5 rtt 20.0 ms for a damaged "
        "frame | " +
            hexOf(lengthError)}},
      {"a reply too long to send is the code alone",
       {{true, tape, 0}, {false, tooLong, 30000}},
       {"12:00:00.000 host>dev cmd 0x3a (control tape) id 9 len 7 | " + hexOf(tape),
        "12:00:00.030 dev>host code 11 (bad frame length) id - len 1 rtt 30.0 ms for 0x3a "
        "(control tape) | " +
            hexOf(tooLong)}},
  };
  // Each case gets a new trace and clock from run(), so no request or last reply carries over from
  // the case before.
  for (const TraceCase& c : cases) {
    EXPECT_EQ(run(c.steps), c.lines) << c.name;
  }
}

// Reads a line of the trace piece by piece (std::regex draws a false
// "maybe uninitialized" from GCC 12 under the sanitizers).
class LineReader {
 public:
  explicit LineReader(std::string_view line) : rest_(line) {}
  // Consumes only on a match. A failed literal leaves the position unchanged, which isReplyLine
  // relies on for the optional rtt part.
  bool literal(std::string_view text) {
    if (rest_.substr(0, text.size()) != text) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // Consumes every leading digit, even when there are fewer than least. The result only tells
  // whether at least least of them were there.
  bool digits(size_t least = 1) {
    size_t n = 0;
    while (n < rest_.size() && std::isdigit(static_cast<unsigned char>(rest_[n]))) ++n;
    rest_.remove_prefix(n);
    return n >= least;
  }
  // "HH:MM:SS.mmm"
  bool time() {
    // Each field must have exactly its width, so "1:00:00.000" and "12:00:00.00" both fail.
    return exactDigits(2) && literal(":") && exactDigits(2) && literal(":") && exactDigits(2) &&
           literal(".") && exactDigits(3);
  }
  // n times " xx" in lower-case hex, then the end of the line.
  bool hexBytesToEnd(int n) {
    // Each byte takes three characters: a space and two hex digits.
    for (int i = 0; i < n; ++i) {
      if (rest_.size() < 3 || rest_[0] != ' ' || !isHex(rest_[1]) || !isHex(rest_[2])) return false;
      rest_.remove_prefix(3);
    }
    // Anything left after the n bytes, even one character, makes the line fail.
    return rest_.empty();
  }

 private:
  // Checks all n characters before removing any, so a failure consumes nothing.
  bool exactDigits(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (i >= rest_.size() || !std::isdigit(static_cast<unsigned char>(rest_[i]))) return false;
    }
    rest_.remove_prefix(n);
    return true;
  }
  // Upper-case hex digits are rejected, which holds the trace to lower-case output.
  static bool isHex(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  }
  std::string_view rest_;
};

// "HH:MM:SS.mmm host>dev cmd 0x33 (version) id N len 5 | 04 05 00 33 xx xx xx xx xx xx"
bool isRequestLine(std::string_view line) {
  // The fixed prefix covers four bytes and six more must follow, so only a whole ten-byte version
  // request passes.
  LineReader r(line);
  return r.time() && r.literal(" host>dev cmd 0x33 (version) id ") && r.digits() &&
         r.literal(" len 5 | 04 05 00 33") && r.hexBytesToEnd(6);
}

// "HH:MM:SS.mmm dev>host code 0 (ok) id N len 8[ rtt D.D ms for 0x33 (version)] | 04 08 00 00 xx…"
bool isReplyLine(std::string_view line) {
  LineReader r(line);
  // The id is any run of digits, since the ids run from 1 to 300.
  if (!r.time() || !r.literal(" dev>host code 0 (ok) id ") || !r.digits() || !r.literal(" len 8")) {
    return false;
  }
  // The two threads race, so a reply can complete before the request with its id has been traced.
  // As the earlier case shows, such a reply has no round trip, so the rtt part is optional here.
  if (r.literal(" rtt ") &&
      !(r.digits() && r.literal(".") && r.digits() && r.literal(" ms for 0x33 (version)"))) {
    return false;
  }
  // Four fixed bytes plus nine more make the thirteen-byte reply with three data bytes.
  return r.literal(" | 04 08 00 00") && r.hexBytesToEnd(9);
}

// Both directions fed at once from two threads, in pieces of every size:
// every frame gives exactly one whole line.
TEST_F(FrameTraceTest, TwoThreadsFeedingAtOnceGiveWholeLines) {
  std::ostringstream out;
  FrameTrace trace(out);
  constexpr int kFrames = 300;
  // Each thread builds its own stream of frames with ids 1 to 300 and then feeds it in pieces.
  auto feed = [&](bool toDevice) {
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
      stream += toDevice ? request(0x33, static_cast<uint32_t>(i + 1))
                         : replyFrame(0, static_cast<uint32_t>(i + 1), Bytes("\x00\x00\x08", 3));
    }
    // Piece sizes cycle 1, 2, …, 13, 1, …, so frame boundaries fall at every offset. substr
    // shortens the last piece when fewer bytes remain.
    for (size_t pos = 0, piece = 1; pos < stream.size(); pos += piece, piece = piece % 13 + 1) {
      const std::string_view part = std::string_view(stream).substr(pos, piece);
      if (toDevice) {
        trace.hostToDevice(part);
      } else {
        trace.deviceToHost(part);
      }
    }
  };
  // Both threads call the same trace object at the same time, one per direction.
  std::thread host(feed, true);
  std::thread device(feed, false);
  host.join();
  device.join();

  int requests = 0, replies = 0;
  for (const std::string& line : linesOf(out.str())) {
    if (isRequestLine(line)) {
      ++requests;
    } else if (isReplyLine(line)) {
      ++replies;
    } else {
      // A line merged from both directions or cut in two matches neither form and fails here.
      ADD_FAILURE() << "malformed line: " << line;
    }
  }
  // Exact counts catch frames that produced no line or two lines.
  EXPECT_EQ(requests, kFrames);
  EXPECT_EQ(replies, kFrames);
}

}  // namespace
