// Reading a recorded conversation (host/recording.h): the events in order
// with their lines, the paper's text exactly as printed, and a mistake
// named by its line.
#include "host/recording.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Kind = host::RecordedEvent::Kind;

// Parses the text through a string stream, clearing the error first so any message comes from this
// parse. A failed parse marks the test failed without stopping it, and the partly filled recording
// is still returned.
host::Recording readRecordingText(const std::string& text, std::string& error) {
  std::istringstream in(text);
  host::Recording recording;
  error.clear();
  EXPECT_TRUE(host::parseRecording(in, recording, error)) << error;
  return recording;
}

TEST(RecordingTest, ReadsEveryKindOfLineInOrderWithItsLineNumber) {
  std::string error;
  const host::Recording r = readRecordingText(
      "# a comment\n"
      "zone Europe/Moscow\n"
      "seed 42\n"
      "card-size 4096\n"
      "clock 1772442000 02.03.2026 09:00:00\n"
      "paper |    centred\n"
      "paper |\n"
      "\n"
      "printer out\n"
      "card out\n"
      "23:59:59.900 host>dev cmd 0x33 (version) id 1 len 5 | 04 05 00 33 01 00 00 00 e1 1c\n"
      "00:00:00.150 dev>host code 0 (ok) id 1 len 8 rtt 16.9 ms for 0x33 (version) | 04 08 00 "
      "00 01 00 00 00 00 00 08 1b 92\n",
      error);
  EXPECT_EQ(r.zone, "Europe/Moscow");
  EXPECT_TRUE(r.hasSeed);
  EXPECT_EQ(r.seed, 42u);
  EXPECT_EQ(r.cardSize, 4096u);
  ASSERT_EQ(r.events.size(), 7u);
  EXPECT_EQ(r.events[0].kind, Kind::kClock);
  EXPECT_EQ(r.events[0].clock, 1772442000u);
  EXPECT_EQ(r.events[0].line, 5u);
  // A centred line keeps its padding; a bare "paper |" is an empty line.
  EXPECT_EQ(r.events[1].text, "   centred");
  EXPECT_EQ(r.events[2].kind, Kind::kPaper);
  EXPECT_EQ(r.events[2].text, "");
  EXPECT_EQ(r.events[3].kind, Kind::kPrinter);
  EXPECT_EQ(r.events[3].text, "out");
  EXPECT_EQ(r.events[4].kind, Kind::kCard);
  EXPECT_EQ(r.events[5].kind, Kind::kToDevice);
  EXPECT_EQ(r.events[5].line, 11u);
  // The hex after "|" becomes raw bytes. The expected string is built with an explicit length of
  // 10 because it holds zero bytes.
  EXPECT_EQ(r.events[5].bytes, std::string("\x04\x05\x00\x33\x01\x00\x00\x00\xe1\x1c", 10));
  EXPECT_EQ(r.events[6].kind, Kind::kFromDevice);
  // Thirteen hex pairs follow the "|": 3 header bytes, 8 body bytes and 2 CRC bytes.
  EXPECT_EQ(r.events[6].bytes.size(), 13u);
  uint32_t start = 0;
  EXPECT_TRUE(r.startClock(start));
  EXPECT_EQ(start, 1772442000u);
  // Only the time of day is recorded, so the span wraps: 150 ms after midnight minus 23:59:59.900
  // is 86400150 − 86399900 = 250 ms.
  EXPECT_EQ(r.durationMs(), 250) << "across midnight";
  // What okta-sim writes reads back the same.
  EXPECT_EQ(host::paperLine("  x"), "paper |   x");
}

TEST(RecordingTest, AMistakeIsNamedByItsLine) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"clock soon", "clock needs"},
      {"printer wet", "printer is one of"},
      {"card maybe", "card is in or out"},
      {"seed x", "seed needs"},
      {"card-size 0", "card-size needs"},
      {"10:00:00.000 host>dev cmd 0x33 | 04 zz", "not hexadecimal"},
      {"10:00:00.000 host>dev cmd 0x33", "missing"},
      {"hello there", "not a recording line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in(std::string("# head\nzone UTC\n") + c.line + "\n");
    host::Recording r;
    std::string error;
    EXPECT_FALSE(host::parseRecording(in, r, error));
    EXPECT_TRUE(error.starts_with("3: ")) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
