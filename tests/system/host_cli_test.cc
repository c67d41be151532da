// okta-host as an integrator meets it: one exit status for every outcome
// (0 done, 1 refused by the device, 2 usage, 3 line), usage errors that name
// the argument in one line and send nothing, commands that need a cashier
// refused before they go out, one JSON object for every outcome with
// --json, and a board without a running simulated device named as such.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/cashier.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using nlohmann::json;
using testing_support::SimProcess;

class HostCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.started());
    sim.client.close();  // the tool opens the line itself
  }
  // okta-host on the board's line; its standard output (with standard error
  // when both is set) and exit status.
  std::pair<std::string, int> host(const std::string& arguments, bool both = true) {
    return testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() +
                                       " " + arguments + (both ? " 2>&1" : " 2>/dev/null"));
  }

  SimProcess sim{OKTA_SIM_BINARY};
};

struct UsageCase {
  const char* arguments;
  const char* message;  // the one line that names what is wrong
};

const UsageCase kUsageErrors[] = {
    {"print-text --align middle x",
     "print-text: --align: 'middle' is not one of left, center, right"},
    {"print-text --font 9 x", "print-text: --font: '9' is not a number from 0 to 3"},
    {"print-text 'ab😀'",
     "print-text: the character \"😀\" (U+1F600) at position 3 of \"ab😀\" cannot be printed in code "
     "page 866"},
    {"--cashier 5 --password 1 settings-get fr 2",
     "settings-get: parameter: '2' is not a parameter of fr (fr has only parameter 1)"},
    {"--cashier 5 --password 1 settings-get paper 1",
     "settings-get: group: 'paper' is not one of fr, printer"},
    {"--cashier 5 --password 1 settings-set printer 1 300",
     "settings-set: value: '300' is not a number from 0 to 255"},
    {"--id x5 version", "--id: 'x5' is not a number from 0 to 4294967295"},
    {"version now", "version: The following argument was not expected: now"},
    {"verison",
     "unknown command or option: The following argument was not expected: verison (okta-host "
     "--help lists them)"},
    {"--cashier 5 --password 1 receipt --item 'Хлеб;45.50' --cash",
     "receipt: no value after --cash (receipt --help tells what it takes)"},
    {"--cashier 5 --password 1 discount-write 2 --type bonus",
     "discount-write: --type: 'bonus' is not one of sum, percent, none"},
    // A command that needs a cashier goes nowhere without one: the device
    // would answer 16, 18 or 19 instead of saying what is missing.
    {"receipt --item 'Хлеб;45.50'",
     "receipt: needs the cashier's number and password: add --cashier N --password P"},
    {"--cashier 5 x-report", "x-report: needs the cashier's password: add --password P"},
    {"--password 1234 settings-get fr 1",
     "settings-get: needs the cashier's number: add --cashier N"},
};

TEST_F(HostCli, UsageErrorsNameTheArgumentInOneLineAndSendNothing) {
  for (const auto& c : kUsageErrors) {
    auto [out, status] = host(c.arguments);
    EXPECT_EQ(status, 2) << c.arguments << "\n" << out;
    EXPECT_EQ(out, std::string(c.message) + "\n") << c.arguments;

    // With --json the same error is one JSON object on standard output.
    auto [jsonOut, jsonStatus] = host(std::string("--json ") + c.arguments, false);
    EXPECT_EQ(jsonStatus, 2) << c.arguments;
    const json reply = json::parse(jsonOut, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.arguments << "\n" << jsonOut;
    EXPECT_TRUE(reply["code"].is_null()) << jsonOut;
    EXPECT_EQ(reply["exit"], 2) << jsonOut;
    EXPECT_EQ(reply["error"], "usage") << jsonOut;
    EXPECT_EQ(reply["message"], c.message) << jsonOut;
  }
  // Nothing reached the device: no line was printed, no document opened.
  EXPECT_EQ(sim.readBoardFile("paper.txt").find("x\n"), std::string::npos);
  auto [state, stateStatus] = host("--json doc-state", false);
  EXPECT_EQ(json::parse(state, nullptr, false).value("open", true), false) << state;

  // Without --port the tool cannot know where to send.
  auto [noPort, noPortStatus] =
      testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " version 2>&1");
  EXPECT_EQ(noPortStatus, 2);
  EXPECT_EQ(noPort,
            "version: --port is missing: give the serial line, e.g. --port board/host.tty\n");
}

TEST_F(HostCli, DeviceAnswersGiveZeroOrOneWithTheMeaningForNamedCommandsAndRaw) {
  EXPECT_EQ(host("version"), std::make_pair(std::string("version 0.0.8\n"), 0));
  std::ofstream(sim.board() + "/printer") << "out\n";
  EXPECT_EQ(host("--id 3 printer-status"),
            std::make_pair(std::string("code 54 (printer out of paper) id 0x00000003\n"), 1));
  auto [out, status] = host("--json printer-status", false);
  EXPECT_EQ(status, 1);
  const json reply = json::parse(out, nullptr, false);
  EXPECT_EQ(reply["code"], 54) << out;
  EXPECT_EQ(reply["meaning"], "printer out of paper") << out;
  // raw gives the device's answer the same exit status as a named command.
  EXPECT_EQ(host("--id 7 raw 05 07 00 00 00"),
            std::make_pair(std::string("code 10 (command not served) id 0x00000007\n"), 1));
  EXPECT_EQ(host("--id 7 raw 33 07 00 00 00"),
            std::make_pair(std::string("code 0 (ok) id 0x00000007 data 00 00 08\n"), 0));
  EXPECT_EQ(host("raw zz").second, 2);
}

// One command line of the JSON shape table and the answer it must get.
struct JsonCase {
  const char* arguments;    // after --json --id
  std::optional<int> code;  // empty: no answer, "code" is null
  const char* meaning;
  bool service = false;  // as the service cashier
};

// In order on one fresh board: commands that leave the device as it was
// (print-text only adds a line to the roll) and setting its factory number
// once. Between them every path that writes JSON: the plain reply, decoded
// fields, records, the clock, settings, document and report refusals, and
// mistakes that never reach the device.
const JsonCase kJsonCases[] = {
    {"model", 13, "model data not valid"},  // no factory number yet
    {"set-serial 0123456789", 0, "ok", true},
    {"version", 0, "ok"},
    {"model", 0, "ok"},
    {"status", 0, "ok"},
    {"device-key", 0, "ok"},
    {"cycle", 0, "ok"},
    {"reg-field 11018", 38, "no registration data"},
    {"printer-status", 0, "ok"},
    {"print-text hello", 0, "ok"},
    {"enq", 0, "ok"},  // repeats the reply to print-text, which had the same id
    {"clock", 0, "ok"},
    {"counters cycle", 0, "ok"},
    {"cashier-read 1", 0, "ok", true},
    {"settings-get fr 1", 0, "ok", true},
    {"raw 33 0d 0c 0b 0a", 0, "ok"},  // the id is the body's own
    {"raw 05 0d 0c 0b 0a", 10, "command not served"},
    {"doc-state", 29, "no document open"},
    {"cancel", 29, "no document open"},
    {"--cashier 7 --password 1 x-report", 18, "authorization failed"},
    {"--cashier 7 --password 1 cashier-read 1", 16, "no rights"},
    {"print-text --align middle x", std::nullopt, "usage error"},
    {"verison", std::nullopt, "usage error"},
    {"--cashier 7 x-report", std::nullopt, "usage error"},
};

TEST_F(HostCli, EveryJsonAnswerBeginsWithCodeMeaningAndTheRequestsId) {
  constexpr uint32_t kId = 0x0A0B0C0D;  // the raw bodies above carry it too
  const std::string service =
      "--cashier 20 --password " + std::to_string(factoryServicePassword()) + " ";
  for (const auto& c : kJsonCases) {
    auto [out, status] =
        host("--json --id " + std::to_string(kId) + " " + (c.service ? service : "") + c.arguments,
             false);
    const auto answer = nlohmann::ordered_json::parse(out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.arguments << "\n" << out;
    ASSERT_GE(answer.size(), 3u) << out;
    auto member = answer.items().begin();
    EXPECT_EQ(member.key(), "code") << out;
    EXPECT_EQ((++member).key(), "meaning") << out;
    EXPECT_EQ((++member).key(), "id") << out;
    // A second "meaning" among the command's own fields would be read in
    // its place by some parsers.
    EXPECT_EQ(out.find("\"meaning\""), out.rfind("\"meaning\"")) << out;

    if (c.code) {
      EXPECT_TRUE(answer["code"].is_number_unsigned()) << out;
      EXPECT_EQ(answer["code"], *c.code) << c.arguments << "\n" << out;
      EXPECT_EQ(status, *c.code == 0 ? 0 : 1) << out;
    } else {
      EXPECT_TRUE(answer["code"].is_null()) << out;
      EXPECT_EQ(status, 2) << out;
    }
    EXPECT_EQ(answer["meaning"], std::string(c.meaning)) << c.arguments << "\n" << out;
    EXPECT_TRUE(answer["id"].is_number_unsigned()) << out;
    EXPECT_EQ(answer["id"], kId) << c.arguments << "\n" << out;
  }
}

TEST_F(HostCli, TraceFileShowsTheRequestAndItsReply) {
  const std::string trace = sim.board() + "/trace.txt";
  EXPECT_EQ(host("--trace-file " + trace + " --id 9 version").second, 0);
  std::ifstream in(trace);
  std::string request, reply, more;
  ASSERT_TRUE(std::getline(in, request));
  ASSERT_TRUE(std::getline(in, reply));
  EXPECT_FALSE(std::getline(in, more)) << more;
  EXPECT_NE(request.find("0x33"), std::string::npos) << request;
  EXPECT_NE(request.find("id 9"), std::string::npos) << request;
  EXPECT_NE(reply.find("code 0"), std::string::npos) << reply;
  EXPECT_NE(reply.find("id 9"), std::string::npos) << reply;
}

// A board directory of a test's own.
std::string tempBoard() {
  char dir[] = "/tmp/okta-host-cli-XXXXXX";
  return ::mkdtemp(dir) ? dir : "";
}

TEST(HostCliWithoutDevice, BoardWithoutSimulatedDeviceIsNamedAsSuch) {
  const std::string board = tempBoard();
  ASSERT_FALSE(board.empty());
  for (const bool json : {false, true}) {
    auto [out, status] = testing_support::runCommand(std::string(OKTA_HOST_BINARY) +
                                                     (json ? " --json --id 12" : "") + " --port " +
                                                     board + "/host.tty version 2>&1");
    EXPECT_EQ(status, 3) << out;
    const std::string message =
        "no simulated device is running on " + board + " (start one with make run)";
    if (json) {
      const nlohmann::json reply = nlohmann::json::parse(out, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << out;
      EXPECT_TRUE(reply["code"].is_null());
      EXPECT_EQ(reply["meaning"], "line error");
      EXPECT_EQ(reply["id"], 12);  // the request's, though it never went out
      EXPECT_EQ(reply["exit"], 3);
      EXPECT_EQ(reply["error"], "line");
      EXPECT_EQ(reply["message"], message);
    } else {
      EXPECT_EQ(out, message + "\n");
    }
  }
  // A line that is not a board's and cannot be opened is a plain line error.
  auto [out, status] = testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " +
                                                   board + "/ttyUSB9 version 2>&1");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "cannot open " + board + "/ttyUSB9: No such file or directory\n");
  ::rmdir(board.c_str());
}

TEST(HostCliWithoutDevice, StaleHostLineOfAStoppedBoardGetsNoFrames) {
  // What a killed okta-sim leaves: host.tty still pointing at a pty that
  // another program now holds, and its pid file with nobody holding the lock.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string board = tempBoard();
  ASSERT_FALSE(board.empty());
  ASSERT_EQ(::symlink(::ptsname(master), (board + "/host.tty").c_str()), 0);
  std::ofstream(board + "/okta-sim.pid") << "999999\n";

  auto [out, status] = testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " +
                                                   board + "/host.tty version 2>&1");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "no simulated device is running on " + board + " (start one with make run)\n");
  pollfd p{master, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "okta-host wrote to a stranger's terminal";

  // While an okta-sim holds the lock, the line is its own and is used.
  const int lock = ::open((board + "/okta-sim.pid").c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::tie(out, status) = testing_support::runCommand(
      std::string(OKTA_HOST_BINARY) + " --timeout 100 --port " + board + "/host.tty version 2>&1");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "no reply from the device\n");
  char frame[16];
  EXPECT_GT(::read(master, frame, sizeof frame), 0);  // the version request
  EXPECT_EQ(frame[0], 0x04);

  ::close(lock);
  ::close(master);
  ::unlink((board + "/host.tty").c_str());
  ::unlink((board + "/okta-sim.pid").c_str());
  ::rmdir(board.c_str());
}

}  // namespace
