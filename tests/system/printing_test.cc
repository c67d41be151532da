// Printing on the simulated board: okta-sim on a temporary board, driven
// through its host line, read back from its paper roll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "encoding/cp866.h"
#include "tests/support/sim_process.h"

namespace {

using testing_support::SimProcess;

std::vector<std::string> paperTextLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(text.substr(start, lf - start));
  }
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  const auto all = paperTextLines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

class SimulatedPrinter : public ::testing::Test {
 protected:
  uint8_t request(uint8_t command, const std::string& data) {
    host::Reply reply;
    EXPECT_TRUE(sim.client.request(command, ++id, data, reply)) << sim.output();
    EXPECT_EQ(reply.id, id);
    return reply.code;
  }

  SimProcess sim{OKTA_SIM_BINARY};
  uint32_t id = 100;
};

TEST_F(SimulatedPrinter, CentredDoubleSizeTextReachesThePaperRoll) {
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.readBoardFile("printer"), "ok\n");
  // Spacing 0, centred, large font, double size.
  EXPECT_EQ(request(195, std::string("\x00\x01\x02\x08", 4) + toCp866("ПРИВЕТ")), 0);

  // Narrow paper by default: 17 characters a line, so the device itself
  // centres the 6 letters behind 5 spaces and sends them left-aligned. The
  // reply comes after the printer answered its status request, by which
  // time the line is on paper.
  EXPECT_TRUE(hasLine(sim.readBoardFile("paper.txt"), std::string(5, ' ') + "ПРИВЕТ"))
      << sim.readBoardFile("paper.txt");
  const std::string job = std::string("\x1B\x61\x00\x1B\x33\x01\x1B\x21\x30\x1D\x42\x00", 12) +
                          std::string(5, ' ') + toCp866("ПРИВЕТ") + "\n\x1D\x72\x01";
  EXPECT_NE(sim.readBoardFile("printer.bin").find(job), std::string::npos);
}

TEST_F(SimulatedPrinter, PrinterWithoutPaperPrintsNothing) {
  ASSERT_TRUE(sim.started());
  std::ofstream(sim.board() + "/printer") << "out\n";
  EXPECT_EQ(request(192, ""), 54);
  EXPECT_EQ(request(195, std::string("\x00\x00\x00\x00", 4) + "lost"), 54);
  EXPECT_EQ(sim.readBoardFile("paper.txt").find("lost"), std::string::npos);
  EXPECT_NE(sim.readBoardFile("printer.bin").find("lost\n"), std::string::npos);

  std::ofstream(sim.board() + "/printer") << "ok\n";
  EXPECT_EQ(request(195, std::string("\x00\x00\x00\x00", 4) + "found"), 0);
  EXPECT_TRUE(hasLine(sim.readBoardFile("paper.txt"), "found"));
}

TEST_F(SimulatedPrinter, OktaHostPrinterCommands) {
  ASSERT_TRUE(sim.started());
  sim.client.close();  // the tool opens the line itself
  const std::string tool = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() + " ";
  const std::string out = " >> " + sim.board() + "/tool.out 2>&1";
  const std::string cmd = tool + "print-text --align center --font 2 --double --bold Привет, мир" +
                          out + " && " + tool + "raw-print 41 42 0a" + out + " && " + tool + "cut" +
                          out + " && " + tool + "--json printer-status" + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sim.readBoardFile("tool.out");
  const std::string toolOut = sim.readBoardFile("tool.out");
  EXPECT_EQ(paperTextLines(toolOut).size(), 4u) << toolOut;
  EXPECT_NE(toolOut.find("\"code\":0,\"meaning\":\"ok\""), std::string::npos) << toolOut;

  // "Привет, мир" (11 letters) centred on 17 characters; raw bytes go out as
  // they are; the status request of printer-status comes after the cut.
  const std::string paper = sim.readBoardFile("paper.txt");
  EXPECT_NE(paper.find("   Привет, мир\nAB\n\n--"), std::string::npos) << paper;
  EXPECT_NE(paper.find(" cut "), std::string::npos) << paper;

  // Options the tool does not know and text it cannot send are refused
  // before anything is sent.
  EXPECT_NE(std::system((tool + "print-text --align middle x" + out).c_str()), 0);
  EXPECT_NE(std::system((tool + "print-text 😀" + out).c_str()), 0);
  EXPECT_NE(std::system((tool + "raw-print zz" + out).c_str()), 0);
}

}  // namespace
