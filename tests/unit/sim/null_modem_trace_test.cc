// The simulated line with a frame trace: what the host and the device write
// to their ends of the null modem arrives unchanged at the other end, and the
// trace shows each frame once, in the direction it went.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include "host/client.h"
#include "host/frame_codec.h"
#include "host/frame_trace.h"
#include "sim/null_modem.h"

namespace {

TEST(NullModem, TracesTheFramesItCarries) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::ostringstream out;
  // Each line gets the same moment, so the lines are exact.
  host::FrameTrace trace(out, [] {
    return host::FrameTrace::Clock::from_time_t(20000L * 86400 + 8 * 3600 + 5 * 60 + 7);
  });
  sim::NullModem modem;
  ASSERT_TRUE(modem.ok());
  modem.setTrace(&trace);
  modem.start();

  host::Client hostEnd;
  host::Client deviceEnd;
  ASSERT_TRUE(hostEnd.open(modem.hostSlave()));
  ASSERT_TRUE(deviceEnd.open(modem.deviceSlave()));
  const Bytes request = host::encodeRequest(0xC0, 21, {});
  ASSERT_TRUE(hostEnd.send(request));
  Bytes body;
  ASSERT_TRUE(deviceEnd.readBody(body, 5000));
  EXPECT_EQ(body, request.substr(3, 5));

  const Bytes reply = host::encodeFrame(Bytes("\x36\x15\x00\x00\x00", 5));
  ASSERT_TRUE(deviceEnd.send(reply));
  host::Reply got;
  ASSERT_TRUE(hostEnd.readReply(got, 5000));
  EXPECT_EQ(got.code, 54);
  EXPECT_EQ(got.id, 21u);
  modem.stop();  // the relay is done with the trace

  EXPECT_EQ(out.str(),
            "08:05:07.000 host>dev cmd 0xc0 (printer status) id 21 len 5 | " +
                toHexLower(request, ' ') +
                "\n"
                "08:05:07.000 dev>host code 54 (printer out of paper) id 21 len 5 rtt 0.0 ms for "
                "0xc0 (printer status) | " +
                toHexLower(reply, ' ') + "\n");
}

// A device without power reads nothing of what the host sent meanwhile,
// neither then nor once it is on again, nor what reached the line before
// its power went and was not read; the trace still shows it all.
TEST(NullModem, LosesWhatIsSentToADeviceWithoutPower) {
  std::ostringstream out;
  host::FrameTrace trace(out);
  sim::NullModem modem;
  ASSERT_TRUE(modem.ok());
  modem.setTrace(&trace);
  modem.start();
  host::Client hostEnd;
  host::Client deviceEnd;
  ASSERT_TRUE(hostEnd.open(modem.hostSlave()));
  ASSERT_TRUE(deviceEnd.open(modem.deviceSlave()));

  // Passed to the device's end, never read there.
  ASSERT_TRUE(hostEnd.send(host::encodeRequest(0x33, 6, {})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay passes it on

  // Sent while off; the device reads nothing while off, its process
  // being gone.
  modem.setDeviceOn(false);
  ASSERT_TRUE(hostEnd.send(host::encodeRequest(0x33, 7, {})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  modem.setDeviceOn(true);
  const Bytes after = host::encodeRequest(0x33, 8, {});
  ASSERT_TRUE(hostEnd.send(after));
  Bytes body;
  ASSERT_TRUE(deviceEnd.readBody(body, 5000));
  EXPECT_EQ(body, after.substr(3, 5));  // the first frame it reads is the new one
  modem.stop();
  for (const char* id : {"id 6 ", "id 7 ", "id 8 "}) {
    EXPECT_NE(out.str().find(id), std::string::npos) << id << " in\n" << out.str();
  }
}

}  // namespace
