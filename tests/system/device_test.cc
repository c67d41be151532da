// The device's identity on a simulated board: factory number, model data,
// device key, status report, and the EEPROM service modes.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "host/frame_codec.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"

namespace {

using testing_support::SimProcess;

// Relative to the board directory, as readBoardFile and the fopen below expect.
const std::string kEepromFile = "sys/bus/i2c/devices/0-0050/eeprom";

// Command 63's parameters: the service cashier's byte, the factory service password as a
// little-endian u32, then the number's text.
Bytes setSerialRequest(std::string_view number) {
  Bytes out(1, '\x14');  // the service cashier, 20
  le::putU32(out, factoryServicePassword());
  out += number;
  return out;
}

// Runs a command; its standard output and exit status.
std::pair<std::string, int> runLine(const std::string& command) {
  return testing_support::runCommand(command);
}

// Each line without its newline; a last line without one is still kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DeviceIdentity, FreshBoardGetsItsFactoryNumberOnceAndKeepsIt) {
  // The board is given by the test, so SimProcess does not own it and the test removes the
  // directory itself at the end.
  const std::string dir = testing_support::makeTempDir();
  const std::string board = dir + "/board";
  Bytes key;
  {
    SimProcess sim{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(sim.started());
    host::Reply reply;
    // Before a factory number is set, commands 0x31 and 0x30 are refused with 13 and 0x44 with 38.
    ASSERT_TRUE(sim.client.request(0x31, 1, "", reply));
    EXPECT_EQ(reply.code, 13);
    ASSERT_TRUE(sim.client.request(0x44, 2, Bytes("\x0A\x2B", 2), reply));
    EXPECT_EQ(reply.code, 38);
    ASSERT_TRUE(sim.client.request(0x30, 3, "", reply));
    EXPECT_EQ(reply.code, 13);

    // The key made at this first start is in the EEPROM.
    ASSERT_TRUE(sim.client.request(0x32, 4, "", reply));
    ASSERT_EQ(reply.code, 0);
    // Bytes 11 to 26 of the 27-byte reply, 16 bytes, must equal the last 16 bytes of the 4096-byte
    // EEPROM, from offset 4080.
    ASSERT_EQ(reply.data.size(), 27u);
    key = reply.data.substr(11);
    EXPECT_EQ(sim.readBoardFile(kEepromFile).substr(4080), key);

    ASSERT_TRUE(sim.client.request(63, 5, setSerialRequest("0123456789"), reply));
    EXPECT_EQ(reply.code, 0);
    // The reply carries the request's id back.
    EXPECT_EQ(reply.id, 5u);
    ASSERT_TRUE(sim.client.request(63, 6, setSerialRequest("1111111111"), reply));
    // A second number is refused with 24 once one is set.
    EXPECT_EQ(reply.code, 24);

    ASSERT_TRUE(sim.client.request(0x31, 7, "", reply));
    EXPECT_EQ(reply.code, 0);
    // The reply is the first 44 bytes of the EEPROM image; its first 12 are two fixed bytes and
    // then the ten digits.
    EXPECT_EQ(reply.data, sim.readBoardFile(kEepromFile).substr(0, 44));
    EXPECT_EQ(reply.data.substr(0, 12), Bytes("\x13\x82", 2) + "0123456789");

    ASSERT_TRUE(sim.client.request(0x30, 8, "", reply));
    EXPECT_EQ(reply.code, 0);
    ASSERT_EQ(reply.data.size(), 31u);
    EXPECT_EQ(reply.data.substr(0, 10), "0123456789");
    // Byte 13 of the 31-byte reply, three bytes after the ten-character number, holds 50.
    EXPECT_EQ(reply.data[10 + 3], 50);  // the fiscalization limit
  }
  {
    // The next start reads the same number and key back.
    SimProcess sim{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(sim.started());
    host::Reply reply;
    ASSERT_TRUE(sim.client.request(0x31, 1, "", reply));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.data.substr(2, 10), "0123456789");
    ASSERT_TRUE(sim.client.request(0x32, 2, "", reply));
    EXPECT_EQ(reply.data.substr(11), key);
  }
  testing_support::removeTree(dir);
}

TEST(DeviceIdentity, OktaHostSetsAndShowsTheFactoryNumber) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  sim.client.close();  // the tool opens the line itself
  const std::string tool = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty();
  // With no factory number yet, the tool's model command exits with 1.
  EXPECT_EQ(runLine(tool + " model").second, 1);
  auto [set, setStatus] =
      runLine(tool + " --json --cashier 20 --password " + std::to_string(factoryServicePassword()) +
              " set-serial 0123456789");
  EXPECT_EQ(setStatus, 0) << set;
  auto [model, modelStatus] = runLine(tool + " --json --id 4 model");
  EXPECT_EQ(modelStatus, 0);
  EXPECT_EQ(model,
            "{\"code\":0,\"meaning\":\"ok\",\"id\":4,\"modelCode\":33299,\"serial\":\"0123456789\","
            "\"name\":\"ОКТА-80-Ф\"}\n");
  auto [status, statusStatus] = runLine(tool + " status");
  EXPECT_EQ(statusStatus, 0);
  EXPECT_NE(status.find("serial                0123456789\n"), std::string::npos) << status;
  EXPECT_NE(status.find("fiscalizationLimit    50\n"), std::string::npos) << status;
}

TEST(DeviceServiceModes, DumpPrintsTheEepromAndEraseClearsIt) {
  const std::string dir = testing_support::makeTempDir();
  const std::string board = dir + "/board";
  {
    // This process stops at the end of its block, before the command-line modes open the same
    // board.
    SimProcess sim{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(sim.started());
    host::Reply reply;
    ASSERT_TRUE(sim.client.request(63, 1, setSerialRequest("0123456789"), reply));
    ASSERT_EQ(reply.code, 0);
  }
  // The modes run through the shell, as a plain program with no host line to wait for.
  const std::string sim = std::string(OKTA_SIM_BINARY) + " --board " + board;
  auto [dump, dumpStatus] = runLine(sim + " -d");
  EXPECT_EQ(dumpStatus, 0);
  const auto dumped = lines(dump);
  // 64 lines of 8 groups, each of 16 hex digits and two spaces, give 8 × 18 = 144 characters a
  // line and 64 × 64 = 4096 bytes in all.
  ASSERT_EQ(dumped.size(), 64u) << dump;
  EXPECT_EQ(dumped[0].substr(0, 36), "1382303132333435  363738398E8A9280  ");
  for (const auto& line : dumped) EXPECT_EQ(line.size(), 8u * 18u) << line;

  auto [erase, eraseStatus] = runLine(sim + " -c");
  EXPECT_EQ(eraseStatus, 0);
  const auto erased = lines(erase);
  ASSERT_EQ(erased.size(), 64u);
  // Every line of the erase output holds only F and spaces.
  for (const auto& line : erased) EXPECT_EQ(line.find_first_not_of("F "), std::string::npos);
  {
    std::FILE* f = std::fopen((board + "/" + kEepromFile).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The buffer exceeds 4096 bytes, so a longer file fails the size comparison.
    std::string image(5000, '\0');
    image.resize(std::fread(image.data(), 1, image.size(), f));
    std::fclose(f);
    EXPECT_EQ(image, std::string(4096, '\xFF'));
  }
  {
    // A device erased like this starts without a factory number.
    SimProcess again{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(again.started());
    host::Reply reply;
    ASSERT_TRUE(again.client.request(0x31, 1, "", reply));
    // The erased board is refused with 13, as on a fresh one.
    EXPECT_EQ(reply.code, 13);
  }
  testing_support::removeTree(dir);
}

}  // namespace
