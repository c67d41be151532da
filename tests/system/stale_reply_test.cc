// A request that timed out is answered late by the device; the next request,
// from another run of okta-host, must get its own reply and not that one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::runCommand;
using testing_support::SimProcess;

TEST(StaleReply, TheNextRequestGetsItsOwnReplyNotTheLateOne) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  // The core answers once the start (and its greeting on paper) is over.
  host::Reply ready;
  ASSERT_TRUE(sim.client.request(192, 1, "", ready));
  sim.client.close();  // the tool opens the line itself
  // A printer that is switched off: the print is answered with 53 only after
  // the device has given up asking it for its status, long after 1 s.
  std::ofstream(sim.board() + "/printer") << "off\n";

  const std::string tool = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty();
  const std::string errors = sim.board() + "/tool.err";
  const auto timedOut = runCommand(tool + " --id 444 --timeout 1000 print-text x 2>/dev/null");
  EXPECT_NE(timedOut.second, 0) << timedOut.first;

  const auto next = runCommand(tool + " --id 555 --json version 2>" + errors);
  EXPECT_EQ(next.second, 0) << next.first << sim.output();
  const auto answer = nlohmann::json::parse(next.first, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << next.first;
  EXPECT_EQ(answer["code"], 0) << next.first;
  EXPECT_EQ(answer["version"], "0.0.8") << next.first;
  // The late reply did reach the second run, which said what it skipped.
  EXPECT_NE(sim.readBoardFile("tool.err").find("code 53 (printer not answering) id 444"),
            std::string::npos)
      << sim.readBoardFile("tool.err");
}

}  // namespace
