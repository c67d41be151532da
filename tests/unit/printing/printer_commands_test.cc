// Commands 192, 195, 196 and 197 through the core worker's dispatch table,
// with a scripted printer on a pty.
#include "printing/printer_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_worker.h"
#include "core/fr_status.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"

namespace {

using testing_support::FakeEnv;
using testing_support::PrinterPty;

const std::string kQuery = "\x1D\x72\x01";
// Both constants are built with explicit lengths because they contain zero bytes, which would
// otherwise end the string early; every print is expected to start with kSettings and end with
// kQuery.
const std::string kSettings =
    std::string("\x1D\x64\x00", 3) + std::string("\x1D\x50\x00\x00", 4) + "\x1B\x74\x07";

class PrinterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status bits are shared state, so each test clears them before checking any it expects to
    // be set.
    FrStatus::reset();
    // A no-op sleeper keeps the printer's retry waits from slowing the tests.
    worker.printer().setSleeper([](unsigned) {});
    worker.printer().ensureOpen();
  }

  CoreApiResult run(uint32_t command, const std::string& data) {
    // Every command goes through the worker's dispatch table with the same transaction id, 7.
    return worker.dispatch(CoreTransaction(command, 7, data));
  }

  FakeEnv board;
  PrinterPty printer;
  CoreWorker worker;
};

TEST_F(PrinterCommands, PrintTextCentredBoldSmallFontWithoutCut) {
  // Centring shows up as 19 spaces of padding before the text, while the alignment byte in the
  // prefix stays 0.
  EXPECT_EQ(run(195, std::string("\x00\x01\x00\x01", 4) + "HELLO").code(), 0u);
  const std::string prefix("\x1B\x61\x00\x1B\x33\x01\x1B\x21\x09\x1D\x42\x00", 12);
  EXPECT_EQ(toHexLower(printer.received(), ' '),
            toHexLower(kSettings + prefix + std::string(19, ' ') + "HELLO\n" + kQuery, ' '));
}

TEST_F(PrinterCommands, PrintTextFormatFromTheFourBytes) {
  // The paper width is set before the job runs, because the expected spacing and layout depend on
  // it.
  LineFormat::setDefaultPaperWidth(80);
  // Spacing 9 -> 3 (71 dots), right, large font, bold + reverse + double, cut.
  EXPECT_EQ(run(195, std::string("\x09\x02\x07\x1F", 4) + "A\nB").code(), 0u);
  const std::string prefix("\x1B\x61\x02\x1B\x33\x47\x1B\x21\x38\x1D\x42\x01", 12);
  EXPECT_EQ(toHexLower(printer.received(), ' '),
            toHexLower(kSettings + prefix + "A\nB\n" + "\x1B\x33\xFF\x0A\x1B\x69" + kQuery, ' '));

  // cut starts true so the check shows that textJob clears it for this format.
  bool cut = true;
  // With no text after the four format bytes, the job still holds one empty line.
  const PrintJob job = printer_commands::textJob(std::string("\x00\x07\x04\x02", 4), cut);
  EXPECT_FALSE(cut);
  EXPECT_EQ(job.format().attributes(), 0x11);  // left; the 0x10 flag is kept
  EXPECT_EQ(job.format().fontSelector(), 0);
  ASSERT_EQ(job.lines().size(), 1u);
  EXPECT_EQ(job.lines()[0], "");
}

TEST_F(PrinterCommands, PrintTextOnEmptyPrinterAnswers54) {
  // A reply of 0x0F means the paper is out, yet the text is still sent before code 54 comes back.
  printer.answer(0x0F);
  EXPECT_EQ(run(195, std::string("\x00\x00\x00\x00", 4) + "x").code(), 54u);
  EXPECT_NE(printer.received().find("x\n"), std::string::npos);
}

TEST_F(PrinterCommands, ShortRequestsAnswer22AndSendNothing) {
  // Requests that are too short are refused with 22, while 192 accepts empty data, so a single
  // query is all the printer receives.
  EXPECT_EQ(run(195, std::string("\x00\x01\x00", 3)).code(), 22u);
  EXPECT_EQ(run(196, "").code(), 22u);
  EXPECT_EQ(run(192, "").code(), 0u);
  EXPECT_EQ(printer.received(), kQuery);
}

TEST_F(PrinterCommands, RawBytesGoOutUnchanged) {
  EXPECT_EQ(run(196, "\x1B\x40").code(), 0u);
  EXPECT_EQ(run(197, "ignored").code(), 0u);
  EXPECT_EQ(run(192, "ignored").code(), 0u);  // the query's round trip orders the check
  EXPECT_EQ(printer.received(), std::string("\x1B\x40") + "\x1B\x33\xFF\x0A\x1B\x69" + kQuery);
}

TEST_F(PrinterCommands, StatusOfASwitchedOffPrinter) {
  // A silent printer is asked five times; waitForQueries allows up to 5000 ms for the fifth query
  // to arrive.
  printer.silence();
  EXPECT_EQ(run(192, "").code(), 53u);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
  EXPECT_TRUE(printer.waitForQueries(5, 5000));
  EXPECT_EQ(printer.queries(), 5);
}

TEST_F(PrinterCommands, StatusReportsPaperState) {
  printer.answer(0x03);
  EXPECT_EQ(run(192, "").code(), 0u);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPaperNearEnd));
  printer.answer(0x0C);
  EXPECT_EQ(run(192, "").code(), 54u);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPaperOut));
}

TEST_F(PrinterCommands, ClosedLineIsOpenedFirst) {
  // The command finds the line closed and opens it again before sending its query.
  worker.printer().port()->close();
  EXPECT_EQ(run(192, "").code(), 0u);
  worker.printer().port()->close();
  EXPECT_EQ(run(197, "").code(), 0u);
  EXPECT_EQ(run(192, "").code(), 0u);
  EXPECT_EQ(printer.received(), kQuery + "\x1B\x33\xFF\x0A\x1B\x69" + kQuery);
}

TEST(PrinterCommandsWithoutLine, Answer53) {
  // Without a port every command answers 53, and this test has no fixture, so it clears the status
  // itself.
  FrStatus::reset();
  PrinterPort port = PrinterPort::withoutPort();
  EXPECT_EQ(printer_commands::status(port, CoreTransaction(192, 1, "")).code(), 53u);
  EXPECT_EQ(printer_commands::printText(port, CoreTransaction(195, 1, std::string(4, '\0'))).code(),
            53u);
  EXPECT_EQ(printer_commands::rawBytes(port, CoreTransaction(196, 1, "x")).code(), 53u);
  EXPECT_EQ(printer_commands::feedAndCut(port, CoreTransaction(197, 1, "")).code(), 53u);
}

}  // namespace
