// Reference data, clock and settings on a simulated board, driven through
// its host line by the client library and by the okta-host tool.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <tuple>

#include "config/cashier.h"
#include "encoding/cp866.h"
#include "host/frame_codec.h"
#include "tests/support/sim_process.h"

namespace {

using testing_support::SimProcess;

Bytes as(uint8_t cashier, uint32_t password, std::string_view parameters) {
  Bytes out(1, static_cast<char>(cashier));
  le::putU32(out, password);
  out += parameters;
  return out;
}

Bytes asService(std::string_view parameters) {
  return as(20, factoryServicePassword(), parameters);
}

// Runs a command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  return testing_support::runCommand(command);
}

TEST(SimulatedConfiguration, ServiceCashierWritesACashierWhoThenLogsIn) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  Cashier c;
  c.number = 5;
  c.rights = 0x0013;
  c.password = 1234;
  c.name = toCp866("Иванова");
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(2, 1, asService(Bytes("\x01") + c.toRecord()), reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.data, c.toRecord());

  ASSERT_TRUE(sim.client.request(1, 2, asService("\x01\x05"), reply));
  EXPECT_EQ(reply.code, 0);
  Cashier shown = c;
  shown.password = 0;  // read back without its password
  EXPECT_EQ(reply.data, shown.toRecord());
  EXPECT_EQ(sim.readBoardFile("nv/CASHIERS").substr(4 * 263, 263), c.toRecord());

  // The new cashier reads a setting with its own password, and is refused a
  // table it has no right to.
  ASSERT_TRUE(sim.client.request(64, 3, as(5, 1234, "\x01"), reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.data, Bytes(1, '\0'));
  ASSERT_TRUE(sim.client.request(64, 4, as(5, 4321, "\x01"), reply));
  EXPECT_EQ(reply.code, 18);
  ASSERT_TRUE(sim.client.request(1, 5, as(5, 1234, "\x01\x14"), reply));
  EXPECT_EQ(reply.code, 16);
}

TEST(SimulatedConfiguration, SetTimeMovesTheBoardClockNotTheComputers) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t target = before + 400u * 86400u;
  Bytes t;
  le::putU32(t, target);
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(4, 1, asService(t), reply));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.data, t);

  ASSERT_TRUE(sim.client.request(3, 2, "", reply));
  ASSERT_EQ(reply.code, 0);
  ASSERT_EQ(reply.data.size(), 4u);
  const uint32_t board = le::getU32(reply.data, 0);
  EXPECT_GE(board, target);
  EXPECT_LT(board, target + 60);  // the seconds this test took, generously

  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LT(after, before + 60);

  // A time before the firmware was built is refused and changes nothing.
  Bytes early;
  le::putU32(early, 1600000000);
  ASSERT_TRUE(sim.client.request(4, 3, asService(early), reply));
  EXPECT_EQ(reply.code, 23);
  ASSERT_TRUE(sim.client.request(3, 4, "", reply));
  EXPECT_GE(le::getU32(reply.data, 0), target);
}

TEST(SimulatedConfiguration, OktaHostEditsRecordsAndSettingsByName) {
  SimProcess sim{OKTA_SIM_BINARY};
  ASSERT_TRUE(sim.started());
  sim.client.close();  // the tool opens the line itself
  const std::string tool = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty();
  const std::string service =
      tool + " --cashier 20 --password " + std::to_string(factoryServicePassword());

  auto [out, status] =
      run(service + " cashier-write 5 --name 'Иванова' --password 1234 --rights 0x0013");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "cashier 5 written: name \"Иванова\", rights 0x0013\n");

  // The device never shows a password.
  std::tie(out, status) = run(service + " --json --id 1 cashier-read 5");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "{\"code\":0,\"meaning\":\"ok\",\"id\":1,\"cashier\":5,\"name\":\"Иванова\",\"rights\":"
            "19,\"usable\":true}\n");

  // Fields not given stay as they were, the password included.
  std::tie(out, status) = run(service + " cashier-write 5 --password 99");
  EXPECT_EQ(out, "cashier 5 written: name \"Иванова\", rights 0x0013\n");
  std::tie(out, status) = run(service + " cashier-write 5 --rights 0x0017");
  EXPECT_EQ(out, "cashier 5 written: name \"Иванова\", rights 0x0017\n");
  std::tie(out, status) = run(tool + " --cashier 5 --password 99 settings-get fr 1");
  EXPECT_EQ(status, 0) << out;

  std::tie(out, status) = run(service + " section-write 3 --name 'Молочный \"А\"'");
  EXPECT_EQ(status, 0);
  std::tie(out, status) = run(service + " --json --id 2 section-read 3");
  EXPECT_EQ(
      out,
      "{\"code\":0,\"meaning\":\"ok\",\"id\":2,\"section\":3,\"name\":\"Молочный \\\"А\\\"\"}\n");

  std::tie(out, status) = run(service + " discount-write 2 --type percent --value 10.5");
  EXPECT_EQ(status, 0);
  std::tie(out, status) = run(service + " discount-read 2");
  EXPECT_EQ(out, "discount 2: percent 10.50%, name \"\"\n");

  std::tie(out, status) = run(service + " settings-set printer 2 0x0102");
  EXPECT_EQ(status, 0);
  std::tie(out, status) = run(service + " --json --id 3 settings-get printer 2");
  EXPECT_EQ(out,
            "{\"code\":0,\"meaning\":\"ok\",\"id\":3,\"settings\":\"printer\",\"parameter\":2,"
            "\"name\":\"print options\","
            "\"value\":258,\"bytes\":\"02010000\"}\n");

  // A refusal shows the device's code and fails the tool.
  std::tie(out, status) = run(tool + " --cashier 5 --password 99 --json cashier-read 1");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("\"code\":16"), std::string::npos) << out;

  std::tie(out, status) = run(service + " clock-set 1600000000");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("code 23"), std::string::npos) << out;
}

}  // namespace
