// okta-host replay names the first place where the device answers or prints
// otherwise than a recording says: a recording of a refused and resent
// receipt (tests/replays/paper_out.txt) with one thing changed is played on
// a new board, and the message must name the changed line of the file and,
// for a reply, the byte (a reply's CRC alone is no difference). The recordings as they are pass
// under ctest (replay_*), so each failure below comes from its change alone.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "host/recording.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using ReplayLines = std::vector<std::string>;

// The index of the first line holding all the words; fails the test when
// there is none.
size_t replayFind(const ReplayLines& lines, std::vector<std::string> words) {
  for (size_t i = 0; i < lines.size(); ++i) {
    bool all = true;
    for (const std::string& w : words) all = all && lines[i].find(w) != std::string::npos;
    if (all) return i;
  }
  ADD_FAILURE() << "the recording has no line with " << words.front();
  return 0;
}

// Byte `at` of a frame line's bytes (after " | ") set to `value`; the byte
// it had.
unsigned replaySetByte(std::string& line, size_t at, unsigned value) {
  const size_t pos = line.find(" | ") + 3 + 3 * at;
  const unsigned old = std::stoul(line.substr(pos, 2), nullptr, 16);
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value);
  line.replace(pos, 2, text);
  return old;
}

std::string replayHex(unsigned b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

struct ReplayEdit {
  const char* name;
  // Changes the recording and gives the message the replay must print
  // (after "FILE:"); empty when the change is no difference.
  std::function<std::string(ReplayLines&)> change;
};

const ReplayEdit kReplayEdits[] = {
    {"DataByteOfAReply",
     [](ReplayLines& lines) {
       // The receipt's close answers its number, fiscal sign and time;
       // a byte of the fiscal sign changed.
       const size_t i = replayFind(lines, {"dev>host code 0", "for 0x16 (close receipt)"});
       const unsigned had = replaySetByte(lines[i], 12, 0);
       replaySetByte(lines[i], 12, had ^ 0xff);
       return std::to_string(i + 1) + ": reply byte 12: " + replayHex(had) +
              " where the recording has " + replayHex(had ^ 0xff);
     }},
    {"ResultCode",
     [](ReplayLines& lines) {
       const size_t i = replayFind(lines, {"dev>host code 54", "for 0x15 (open receipt)"});
       replaySetByte(lines[i], 3, 0);
       return std::to_string(i + 1) + ": reply byte 3: result code 54 (printer out of paper) " +
              "where the recording has 0 (ok)";
     }},
    {"PaperLine",
     [](ReplayLines& lines) {
       const size_t i = replayFind(lines, {"paper | ПРОДАЖА ЧЕК 1"});
       const std::string had = lines[i].substr(8);
       lines[i].replace(lines[i].find("ЧЕК 1"), 9, "ЧЕК 2");
       return std::to_string(i + 1) + ": paper line \"" + had + "\" where the recording has \"" +
              lines[i].substr(8) + "\"";
     }},
    {"PaperLineNeverPrinted",
     [](ReplayLines& lines) {
       lines.push_back("paper | ОДНА СТРОКА ЛИШНЯЯ");
       return std::to_string(lines.size()) +
              ": the paper line \"ОДНА СТРОКА ЛИШНЯЯ\" was not printed";
     }},
    {"PrinterStateLeftOut",
     [](ReplayLines& lines) {
       // Without "printer out" the printer has paper: the receipt opens.
       lines.erase(lines.begin() + static_cast<long>(replayFind(lines, {"printer out"})));
       const size_t i = replayFind(lines, {"dev>host code 54", "for 0x15 (open receipt)"});
       return std::to_string(i + 1) + ": reply byte 3: result code 0 (ok) where the " +
              "recording has 54 (printer out of paper)";
     }},
    {"AnotherSeed",
     [](ReplayLines& lines) {
       // Another device key: the registration's fiscal sign differs.
       lines[replayFind(lines, {"seed "})] = "seed 1";
       const size_t i = replayFind(lines, {"dev>host code 0", "(close fiscalization doc)"});
       return std::to_string(i + 1) + ": reply byte ";
     }},
    {"StaleCrcOfAnEditedReplyIsNoDifference",
     [](ReplayLines& lines) {
       // The line checks a reply's CRC; the recording's is not compared, so
       // that a person may edit a reply's bytes without computing it.
       const size_t i = replayFind(lines, {"dev>host code 0", "for 0x16 (close receipt)"});
       const size_t crc = (lines[i].size() - lines[i].find(" | ") - 3 + 1) / 3 - 1;
       replaySetByte(lines[i], crc, replaySetByte(lines[i], crc, 0) ^ 0xff);
       return std::string();
     }},
    {"AnotherClock",
     [](ReplayLines& lines) {
       // The registration an hour later: its time in the reply differs.
       size_t i = replayFind(lines, {"(open fiscalization doc)"});
       while (!lines[i].starts_with("clock ")) --i;
       lines[i] = "clock " + std::to_string(std::stoul(lines[i].substr(6)) + 3600);
       const size_t reply = replayFind(lines, {"dev>host code 0", "(close fiscalization doc)"});
       return std::to_string(reply + 1) + ": reply byte ";
     }},
};

// Plays paper_out.txt with one edit on a new board; the message the replay
// must print, the file played, and what okta-host printed with its status.
struct ReplayRun {
  std::string expected;
  std::string file;
  std::string output;
  int status = -1;
};

ReplayRun replayWithEdit(const ReplayEdit& edit, const std::string& options = "") {
  const std::string original = std::string(testing_support::replaysDir()) + "/paper_out.txt";
  std::ifstream in(original);
  EXPECT_TRUE(in) << original;
  ReplayLines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  ReplayRun run;
  run.expected = edit.change(lines);
  const std::string dir = testing_support::makeTempDir();
  run.file = dir + "/changed.txt";
  {
    std::ofstream out(run.file);
    for (const std::string& line : lines) out << line << "\n";
  }
  std::tie(run.output, run.status) = testing_support::runCommand(
      std::string(OKTA_HOST_BINARY) + " --timeout 5000 " + options + " replay " + run.file +
      " --board " + dir + "/board --sim '" + OKTA_SIM_BINARY + "' 2>&1");
  return run;
}

class ReplayDifference : public testing::TestWithParam<ReplayEdit> {};

TEST_P(ReplayDifference, IsNamedWithItsPlaceInTheFile) {
  const auto [expected, changed, output, status] = replayWithEdit(GetParam());
  if (expected.empty()) {
    EXPECT_EQ(status, 0) << output;
    return;
  }
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find(changed + ":" + expected), std::string::npos)
      << "expected " << changed << ":" << expected << "\ngot " << output;
}

INSTANTIATE_TEST_SUITE_P(OneChange, ReplayDifference, testing::ValuesIn(kReplayEdits),
                         [](const testing::TestParamInfo<ReplayEdit>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReplayDifferenceJson, IsOneObjectWithTheDifference) {
  const ReplayEdit& edit = kReplayEdits[1];  // a changed result code
  ASSERT_EQ(std::string(edit.name), "ResultCode");
  const ReplayRun run = replayWithEdit(edit, "--json");
  EXPECT_EQ(run.status, 1) << run.output;
  const auto answer = nlohmann::json::parse(run.output, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << run.output;
  EXPECT_TRUE(answer["code"].is_null());
  EXPECT_EQ(answer["meaning"], "differs from the recording");
  EXPECT_EQ(answer["same"], false);
  EXPECT_TRUE(answer["difference"].get<std::string>().starts_with(run.file + ":" + run.expected))
      << answer["difference"];
  EXPECT_GT(answer["requests"], 0);
}

// A command line that cannot be played is refused before anything starts,
// with one line that says why; nothing is written beside a line that is not
// a simulated board's.
TEST(ReplayUsage, IsRefusedWithWhy) {
  const std::string recording = std::string(testing_support::replaysDir()) + "/paper_out.txt";
  const std::string dir = testing_support::makeTempDir();
  std::ofstream(dir + "/used") << "x";
  std::ofstream(dir + "/bad.txt") << "zone UTC\nclock noon\n";
  const struct {
    std::string args;
    const char* why;
  } cases[] = {
      {recording, "give --board DIR"},
      {recording + " --board " + dir + "/b --port " + dir + "/host.tty", "one of them"},
      {recording + " --port tcp://127.0.0.1:5", "not a TCP address"},
      {recording + " --port " + dir + "/host.tty", "is not a simulated board's host line"},
      {recording + " --board " + dir, "is not empty"},
      {dir + "/missing.txt --board " + dir + "/b", "cannot read"},
      {dir + "/bad.txt --board " + dir + "/b", "bad.txt:2: clock needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [output, status] =
        testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " replay " + c.args + " 2>&1");
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find(c.why), std::string::npos) << output;
  }
  EXPECT_FALSE(std::ifstream(dir + "/rtc")) << "a clock was set beside a line of no board";
}

// A device that stops in the middle (a power cut at a write of the
// registration) is named at once, with why: the time-out's message ("no
// reply within ...") would come only after the reply's whole time-out.
TEST(ReplayDeviceGone, IsNamedAtOnceWithWhy) {
  const std::string file = std::string(testing_support::replaysDir()) + "/paper_out.txt";
  const std::string dir = testing_support::makeTempDir();
  const auto [output, status] = testing_support::runCommand(
      std::string(OKTA_HOST_BINARY) + " replay " + file + " --board " + dir + "/board --sim '" +
      OKTA_SIM_BINARY + " --cut-power-at-write 40' 2>&1");
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("no reply: okta-sim ended with status 137"), std::string::npos) << output;
  EXPECT_NE(output.find("power cut at write 40"), std::string::npos) << output;
}

// The same recording played to an okta-sim that was started by hand as the
// file's head says: it matches from the first request on, and the board's
// clock and printer are as they were afterwards.
TEST(ReplayOnARunningDevice, MatchesAndPutsTheBoardBack) {
  const std::string file = std::string(testing_support::replaysDir()) + "/paper_out.txt";
  std::ifstream in(file);
  host::Recording recording;
  std::string error;
  ASSERT_TRUE(host::parseRecording(in, recording, error)) << error;
  uint32_t clock = 0;
  ASSERT_TRUE(recording.startClock(clock));
  ::setenv("TZ", recording.zone.c_str(), 1);
  testing_support::SimProcess sim(
      OKTA_SIM_BINARY,
      {"--clock", std::to_string(clock), "--hold-clock", "--random-seed",
       std::to_string(recording.seed), "--card-size", std::to_string(recording.cardSize)});
  ASSERT_TRUE(sim.waitForOutput("okta-sim: ready")) << sim.errors();
  // A bench's own clock and printer, which the replay sets for each request
  // as recorded and puts back at the end.
  std::ofstream(sim.board() + "/rtc") << "-5\n";
  std::ofstream(sim.board() + "/printer") << "near-end\n";

  const auto [output, status] = testing_support::runCommand(
      std::string(OKTA_HOST_BINARY) + " replay " + file + " --port " + sim.hostTty() + " 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("answered and printed as recorded"), std::string::npos) << output;
  EXPECT_EQ(sim.readBoardFile("rtc"), "-5\n");
  EXPECT_EQ(sim.readBoardFile("printer"), "near-end\n");
}

}  // namespace
