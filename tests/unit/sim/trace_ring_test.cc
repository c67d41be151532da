// The panel's trace of the host line: the frame trace's own lines, taken
// apart into what the panel shows (command or result with its name, round
// trip), the newest 300 kept, and every line passed on unchanged to the
// trace's usual output.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "host/frame_codec.h"
#include "host/frame_trace.h"
#include "host/link_names.h"
#include "sim/trace_ring.h"

namespace {

using host::FrameTrace;

// A trace into a ring whose clock moves on by 12.5 ms at each reading.
struct RingedTrace {
  std::ostringstream also;
  sim::TraceRing ring{&also};
  std::ostream out{&ring};
  FrameTrace::Clock::time_point now = FrameTrace::Clock::from_time_t(1797400000);
  FrameTrace trace{out, [this] {
                     now += std::chrono::microseconds(12500);
                     return now;
                   }};
};

TEST(TraceRing, TakesRequestsRepliesAndOddBytesApart) {
  RingedTrace t;
  const Bytes request = host::encodeRequest(0xC3, 444, "abc");
  t.trace.hostToDevice(request);
  t.trace.deviceToHost(host::encodeFrame(Bytes("\x35\xbc\x01\x00\x00", 5)));
  t.trace.hostToDevice(std::string(1, host::kEnq));
  t.trace.hostToDevice("\x01\x02");
  t.trace.hostToDevice(host::encodeRequest(0x30, 445, ""));  // ends the noise

  const sim::TraceRing::Since got = t.ring.since(0);
  ASSERT_EQ(got.entries.size(), 5u) << t.also.str();
  EXPECT_EQ(got.next, 5u);

  const sim::TraceEntry& req = got.entries[0];
  EXPECT_EQ(req.number, 0u);
  EXPECT_TRUE(req.toDevice);
  EXPECT_EQ(req.kind, "request");
  EXPECT_EQ(req.code, 0xC3);
  EXPECT_EQ(req.name, host::commandName(0xC3));
  EXPECT_FALSE(req.rttMs);
  EXPECT_EQ(req.time.size(), 12u);  // hh:mm:ss.mmm

  const sim::TraceEntry& rep = got.entries[1];
  EXPECT_FALSE(rep.toDevice);
  EXPECT_EQ(rep.kind, "reply");
  EXPECT_EQ(rep.code, 53);
  EXPECT_EQ(rep.name, host::codeMeaning(53));
  ASSERT_TRUE(rep.rttMs);
  EXPECT_DOUBLE_EQ(*rep.rttMs, 12.5);
  EXPECT_EQ(rep.forCommand, std::string("0xc3 (") + host::commandName(0xC3) + ")");

  for (size_t i : {2, 3}) {
    EXPECT_EQ(got.entries[i].kind, "other") << got.entries[i].line;
    EXPECT_EQ(got.entries[i].code, -1) << got.entries[i].line;
  }
  EXPECT_EQ(got.entries[2].what, "ENQ");
  EXPECT_EQ(got.entries[3].what, "noise len 2");

  // The trace's usual output gets the very lines.
  std::string lines;
  for (const sim::TraceEntry& e : got.entries) lines += e.line + "\n";
  EXPECT_EQ(t.also.str(), lines);
}

TEST(TraceRing, KeepsTheNewestFramesNumberedOnFromTheFirst) {
  RingedTrace t;
  const size_t sent = sim::TraceRing::kKept + 5;
  for (size_t i = 0; i < sent; ++i) {
    t.trace.hostToDevice(host::encodeRequest(0x33, static_cast<uint32_t>(1000 + i), ""));
  }
  const sim::TraceRing::Since all = t.ring.since(0);
  EXPECT_EQ(all.next, sent);
  ASSERT_EQ(all.entries.size(), sim::TraceRing::kKept);
  EXPECT_EQ(all.entries.front().number, 5u);
  EXPECT_NE(all.entries.front().line.find(" id 1005 "), std::string::npos);
  EXPECT_EQ(all.entries.back().number, sent - 1);

  const sim::TraceRing::Since newest = t.ring.since(sent - 2);
  ASSERT_EQ(newest.entries.size(), 2u);
  EXPECT_EQ(newest.entries[0].number, sent - 2);
  EXPECT_TRUE(t.ring.since(sent).entries.empty());
}

TEST(TraceRing, TakesNoLineThatIsNotTheTraces) {
  for (const char* line :
       {"", "12:00:00.000", "12:00:00.000 sideways cmd 0x33 (version) | 00", "okta-sim: ready"}) {
    EXPECT_FALSE(sim::TraceEntry::parse(line)) << line;
  }
  // A damaged code is shown as the line it is, not as a command.
  const auto odd = sim::TraceEntry::parse("12:00:00.000 host>dev cmd 0xzz (x) id 1 len 5 | 00");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, "other");
}

}  // namespace
