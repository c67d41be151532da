// The printer port against a scripted printer on a real pty.
#include "printing/printer_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fr_status.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"

namespace {

using testing_support::FakeEnv;
using testing_support::PrinterPty;

const std::string kStatusQuery = "\x1D\x72\x01";
const std::string kPortSettings =
    std::string("\x1D\x64\x00", 3) + std::string("\x1D\x50\x00\x00", 4) + "\x1B\x74\x07";
const std::string kClearAndReset =
    std::string("\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08", 10) + "\x1B\x40";
const std::string kNoAutoStatus = std::string("\x1D\x61\x00", 3);

constexpr uint16_t kPrinterBits =
    FrStatus::kPrinterNotAnswering | FrStatus::kPaperNearEnd | FrStatus::kPaperOut;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class PrinterPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrStatus::reset();
    port.setSleeper([this](unsigned ms) { sleeps.push_back(ms); });
  }

  FakeEnv board;
  PrinterPty printer;
  PrinterPort port{std::string(paths::kPrinterTty)};
  std::vector<unsigned> sleeps;
};

struct StatusCase {
  uint8_t reply;
  int code;
  uint16_t bits;  // printer bits afterwards
};

class StatusReply : public PrinterPortTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReply, GivesCodeAndPrinterBits) {
  const auto& p = GetParam();
  // Earlier states are overwritten, other bits are left alone.
  FrStatus::setBits(kPrinterBits | FrStatus::kCycleOpen);
  printer.answer(p.reply);
  port.ensureOpen();
  EXPECT_EQ(port.queryStatus(), p.code);
  EXPECT_EQ(FrStatus::bits(), p.bits | FrStatus::kCycleOpen);
  EXPECT_EQ(printer.received(), kStatusQuery);
}

INSTANTIATE_TEST_SUITE_P(
    SensorValues, StatusReply,
    ::testing::Values(StatusCase{0x00, 0, 0},
                      StatusCase{0x0F, 54, FrStatus::kPaperNearEnd | FrStatus::kPaperOut},
                      StatusCase{0x03, 0, FrStatus::kPaperNearEnd},
                      StatusCase{0x04, 0, 0},  // one paper-end bit alone means nothing
                      StatusCase{0x0C, 54, FrStatus::kPaperOut}, StatusCase{0xF1, 0, 0}));

TEST_F(PrinterPortTest, SilentPrinterIsAskedFiveTimesThenNotAnswering) {
  printer.silence();
  port.ensureOpen();
  EXPECT_EQ(port.queryStatus(), 53);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
  ASSERT_TRUE(printer.waitForQueries(5, 5000));
  EXPECT_EQ(printer.received(), repeat(kStatusQuery, 5));
  EXPECT_EQ(sleeps, std::vector<unsigned>(5, 100));
}

TEST_F(PrinterPortTest, ClosedLineFailsAtOnce) {
  // The read on a line that was never opened fails: no retries.
  EXPECT_EQ(port.queryStatus(), 53);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PrinterPortTest, PrintSendsSettingsBytesAndQuery) {
  port.ensureOpen();
  EXPECT_EQ(port.print("\x1B\x40"), 0);
  EXPECT_EQ(toHexLower(printer.received(), ' '), "1d 64 00 1d 50 00 00 1b 74 07 1b 40 1d 72 01");
}

TEST_F(PrinterPortTest, PrintOnEmptyPrinterIsSentThenReinitialises) {
  printer.answer(0x0F);
  port.ensureOpen();
  EXPECT_EQ(port.print("text\n"), 54);
  // The print went out, then initialize polled ten times without success and
  // sent no settings.
  EXPECT_EQ(printer.received(),
            kPortSettings + "text\n" + kStatusQuery + kClearAndReset + repeat(kStatusQuery, 10));
  std::vector<unsigned> expected = {500};
  expected.insert(expected.end(), 9, 200);
  EXPECT_EQ(sleeps, expected);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPaperOut));
}

TEST_F(PrinterPortTest, InitializeSettlesOnceThePrinterAnswers) {
  printer.answerSequence({0x0F, 0x0F, 0x00});
  port.ensureOpen();
  EXPECT_EQ(port.initialize(), 0);
  EXPECT_EQ(sleeps, (std::vector<unsigned>{500, 200, 200}));
  EXPECT_EQ(port.queryStatus(), 0);  // its round trip orders the check
  EXPECT_EQ(printer.received(), kClearAndReset + repeat(kStatusQuery, 3) + kPortSettings +
                                    kNoAutoStatus + kStatusQuery);
  EXPECT_EQ(FrStatus::bits() & kPrinterBits, 0);
}

TEST_F(PrinterPortTest, InitializeOpensAClosedLine) {
  EXPECT_EQ(port.initialize(), 0);
  EXPECT_TRUE(port.port()->isOpen());
  EXPECT_EQ(port.queryStatus(), 0);
  EXPECT_EQ(printer.received(),
            kClearAndReset + kStatusQuery + kPortSettings + kNoAutoStatus + kStatusQuery);
}

TEST_F(PrinterPortTest, CutAndRawWritesSendTheirBytesOnly) {
  port.ensureOpen();
  EXPECT_EQ(port.cut(), 0);
  EXPECT_EQ(port.writeRaw(""), 0);
  EXPECT_EQ(port.writeRaw("\x1B\x40"), 0);
  EXPECT_EQ(port.applySettings(), 0);
  // A status round trip makes sure everything before it has arrived.
  EXPECT_EQ(port.queryStatus(), 0);
  EXPECT_EQ(printer.received(),
            std::string("\x1B\x33\xFF\x0A\x1B\x69") + "\x1B\x40" + kPortSettings + kStatusQuery);
}

// A byte waiting on the line before the query, a late answer to an earlier
// one, is read away: the answer is the query's own.
TEST_F(PrinterPortTest, StaleByteOnTheLineIsNotTakenAsTheAnswer) {
  printer.answer(0x00);
  port.ensureOpen();
  printer.sendUnasked("\x0F");
  ASSERT_TRUE(port.port()->waitReadable(1000));
  EXPECT_EQ(port.queryStatus(), 0);
  EXPECT_EQ(FrStatus::bits() & kPrinterBits, 0);
  // The answer was taken, and nothing else is left on the line.
  EXPECT_FALSE(port.port()->waitReadable(50));
}

// A job far longer than the line sends in one read time-out (200 ms at
// 57600 baud is about 1.1 KB), behind a stale byte: the query follows the
// whole job and its answer is the printer's.
TEST_F(PrinterPortTest, LargeJobIsFollowedByItsQueryAndGetsTheRealAnswer) {
  printer.answer(0x03);
  port.ensureOpen();
  printer.sendUnasked("\x0F");
  ASSERT_TRUE(port.port()->waitReadable(1000));
  std::string job;
  for (int i = 0; job.size() < 8192; ++i) job += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(port.print(job), 0);
  EXPECT_EQ(FrStatus::bits() & kPrinterBits, FrStatus::kPaperNearEnd);
  EXPECT_EQ(printer.received(), kPortSettings + job + kStatusQuery);
  EXPECT_TRUE(sleeps.empty());
}

TEST(PrinterPortWithoutLine, EveryOperationAnswers53) {
  FrStatus::reset();
  PrinterPort port = PrinterPort::withoutPort();
  EXPECT_FALSE(port.hasPort());
  port.ensureOpen();
  EXPECT_EQ(port.initialize(), 53);
  EXPECT_EQ(port.applySettings(), 53);
  EXPECT_EQ(port.print("x"), 53);
  EXPECT_EQ(port.cut(), 53);
  EXPECT_EQ(port.writeRaw(""), 53);
  EXPECT_EQ(port.writeRaw("x"), 53);
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
  EXPECT_EQ(port.queryStatus(), 53);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
}

}  // namespace
