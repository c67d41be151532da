// The whole device on a simulated board, driven through its host line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "host/frame_codec.h"
#include "tests/support/sim_process.h"

namespace {

using testing_support::SimProcess;

class SimulatedDevice : public ::testing::Test {
 protected:
  SimProcess sim{OKTA_SIM_BINARY};
};

TEST_F(SimulatedDevice, AnswersVersionEnqAndUnservedCommands) {
  ASSERT_TRUE(sim.started());
  host::Reply reply;
  ASSERT_TRUE(sim.client.enq(reply));
  EXPECT_EQ(reply.code, 17);  // nothing was answered yet

  ASSERT_TRUE(sim.client.request(0x33, 0x01020304, "", reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.id, 0x01020304u);
  EXPECT_EQ(reply.data, Bytes("\x00\x00\x08", 3));

  // Code 5 travels through the queue to the core, which does not serve it.
  ASSERT_TRUE(sim.client.request(0x05, 77, "", reply));
  EXPECT_EQ(reply.code, 10);
  EXPECT_EQ(reply.id, 77u);

  host::Reply again;
  ASSERT_TRUE(sim.client.enq(again));
  EXPECT_EQ(again.code, 10);
  EXPECT_EQ(again.id, 77u);
}

TEST_F(SimulatedDevice, ReportsFramingErrorsAndKeepsServing) {
  ASSERT_TRUE(sim.started());
  Bytes bad = host::encodeRequest(0x33, 9, "");
  bad.back() ^= 0x01;  // damage the CRC
  ASSERT_TRUE(sim.client.send(bad));
  host::Reply reply;
  ASSERT_TRUE(sim.client.readReply(reply));
  EXPECT_EQ(reply.code, 9);
  EXPECT_EQ(reply.id, 0u);

  ASSERT_TRUE(sim.client.send(Bytes("\x04\x01\x04", 3)));  // length 1025
  ASSERT_TRUE(sim.client.readReply(reply));
  EXPECT_EQ(reply.code, 11);
  EXPECT_TRUE(sim.waitForOutput("read 117 0104 1025"));

  ASSERT_TRUE(sim.client.request(0x33, 10, "", reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.id, 10u);
}

TEST(SimulatedDeviceTool, OktaHostTalksToTheBoard) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  sim.client.close();  // the tool opens the line itself
  const std::string out = sim.board() + "/tool.out";
  const std::string cmd = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() +
                          " version > " + out + " && " + OKTA_HOST_BINARY + " --port " +
                          sim.hostTty() + " --json --id 5 raw 05 05 00 00 00 >> " + out;
  // The device answers raw's frame with code 10: exit status 1, as for any
  // command the device refuses.
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(sim.readBoardFile("tool.out"),
            "version 0.0.8\n"
            "{\"code\":10,\"meaning\":\"command not served\",\"id\":5,\"data\":\"\"}\n");
}

}  // namespace

namespace {

TEST(SimulatedDeviceModes, LinkOnlyModeAnswersDirectCommandsAndBlocksOnQueuedOnes) {
  testing_support::SimProcess sim{OKTA_SIM_BINARY, {"-s"}};
  ASSERT_TRUE(sim.started());
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(0x33, 1, "", reply));
  EXPECT_EQ(reply.code, 0);
  // Nothing consumes the queue: command 1 is never answered.
  EXPECT_FALSE(sim.client.request(0x01, 2, "", reply, 500));
}

TEST(SimulatedDeviceModes, UnknownFirstArgumentRunsTheDeviceNormally) {
  testing_support::SimProcess sim{OKTA_SIM_BINARY, {"--sevrice"}};
  ASSERT_TRUE(sim.started());
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(0x05, 3, "", reply));
  EXPECT_EQ(reply.code, 10);
  EXPECT_EQ(reply.id, 3u);
}

}  // namespace
