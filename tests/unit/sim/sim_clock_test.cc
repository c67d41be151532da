// The simulated board's clock as a recording and a replay use it: held,
// stepped at each request, set through DIR/rtc by another program between
// requests; the seeded random source that makes a new board's key; and a
// card of a set size, whose free space depends on its files alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "sim/sim_env.h"
#include "tests/support/fake_env.h"

namespace {

constexpr uint32_t kMorning = 1772442000;  // 02.03.2026 09:00:00 UTC

class SimClockTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string rtc() const {
    std::ifstream in(dir_ + "/rtc");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Another program (a replay, a bench) writes the clock file.
  void writeRtc(const std::string& text) const { std::ofstream(dir_ + "/rtc") << text; }
  static int64_t pcTime() { return static_cast<int64_t>(::time(nullptr)); }

  std::string dir_ = testing_support::makeTempDir();
};

TEST_F(SimClockTest, AHeldClockStandsAndTakesAClockFileWrittenBetweenRequests) {
  sim::SimEnv board(dir_);
  board.holdClock(kMorning);
  EXPECT_EQ(board.now(), kMorning);
  EXPECT_EQ(rtc(), "held 1772442000\n");

  writeRtc("held 1772445600\n");
  EXPECT_EQ(board.now(), kMorning) << "the file is taken as a request arrives, not before";
  board.hostBytesArriving();
  EXPECT_EQ(board.now(), kMorning + 3600);

  // An offset in the file lets the clock run again.
  writeRtc("-86400\n");
  board.hostBytesArriving();
  EXPECT_EQ(board.clockMode(), sim::SimEnv::ClockMode::kRunning);
  EXPECT_NEAR(static_cast<double>(board.now()), static_cast<double>(pcTime() - 86400), 1);
}

TEST_F(SimClockTest, ASteppedClockMovesOnlyAsARequestArrives) {
  sim::SimEnv board(dir_);
  board.stepClockAtRequests();
  EXPECT_NEAR(static_cast<double>(board.now()), static_cast<double>(pcTime()), 1);
  EXPECT_EQ(rtc(), "0\n") << "a stepped clock keeps its offset, as a running one";

  writeRtc("-7200\n");
  const uint32_t before = board.now();
  EXPECT_EQ(board.now(), before);
  board.hostBytesArriving();
  EXPECT_EQ(board.clockMode(), sim::SimEnv::ClockMode::kStepped);
  EXPECT_NEAR(static_cast<double>(board.now()), static_cast<double>(pcTime() - 7200), 1);
}

TEST_F(SimClockTest, TheFirmwaresClockCommandSetsAStandingClockWhereItStands) {
  sim::SimEnv board(dir_);
  board.holdClock(kMorning);
  EXPECT_EQ(board.shell("date -s '2026-03-02 10:00:00' && hwclock -w"), 0);
  EXPECT_EQ(board.now(), kMorning + 3600);
  EXPECT_EQ(rtc(), "held 1772445600\n");
  // A new power-on of the board finds it there.
  sim::SimEnv again(dir_);
  EXPECT_EQ(again.now(), kMorning + 3600);
}

TEST(SimClockFileTest, ReadsAnOffsetOrAHeldTimeAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    bool held;
    int64_t value;
  };
  const Case cases[] = {
      {"120\n", true, false, 120},
      {"-86400", true, false, -86400},
      {"held 1772442000\n", true, true, kMorning},
      {"held -1\n", false, false, 0},
      {"held 4294967296", false, false, 0},
      {"held\n", false, false, 0},
      {"noon", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto clock = sim::SimEnv::parseClockFile(c.text);
    ASSERT_EQ(clock.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(clock->held, c.held);
    EXPECT_EQ(clock->value, c.value);
  }
}

TEST(SimRandomTest, ASeededBoardDrawsTheSameBytesForTheSameSeed) {
  const std::string dir = testing_support::makeTempDir();
  auto draw = [&](uint64_t seed) {
    sim::SimEnv board(dir);
    board.seedRandom(seed);
    std::vector<uint8_t> bytes(32);
    board.randomBytes(bytes.data(), bytes.size());
    return bytes;
  };
  EXPECT_EQ(draw(7), draw(7));
  EXPECT_NE(draw(7), draw(8));
}

TEST(SimCardSizeTest, ACardOfASetSizeHasItsSizeLessItsFilesFree) {
  const std::string dir = testing_support::makeTempDir();
  std::filesystem::create_directories(dir + "/mnt/sd/sub");
  std::ofstream(dir + "/mnt/sd/ARCHIVE") << std::string(1000, 'x');
  std::ofstream(dir + "/mnt/sd/sub/f") << std::string(24, 'x');
  sim::SimEnv board(dir);
  board.setCardSize(1 << 20);
  EXPECT_EQ(board.availableBytes(paths::kSdMountPoint), (1u << 20) - 1024);
  board.setCardSize(1000);
  EXPECT_EQ(board.availableBytes(paths::kSdMountPoint), 0u) << "a full card has nothing free";
  // Without a size the card has the PC disk's free space.
  board.setCardSize(0);
  EXPECT_GT(board.availableBytes(paths::kSdMountPoint), 1024u);
}

}  // namespace
