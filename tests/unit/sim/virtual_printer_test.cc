// The simulated printer on its pty, driven by the firmware's printer port.
#include "sim/virtual_printer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/fr_status.h"
#include "encoding/cp866.h"
#include "platform/paths.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "printing/printer_port.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;

// Each test gets a fake board with /dev, a started VirtualPrinter rooted at the board, and a
// PrinterPort opened on the printer tty. The printer's state, paper and raw bytes are then read
// back as files under the board root.
class VirtualPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FrStatus is reached through static calls, so its bits outlive a test. Resetting them here
    // keeps a bit left by an earlier test out of the status checks.
    FrStatus::reset();
    board.makeDirectory("/dev");
    std::string error;
    // start must succeed before the port can open the printer tty below.
    ASSERT_TRUE(printer.start(error)) << error;
    // A sleeper that returns at once replaces the port's sleeps, so no test spends time waiting on
    // them.
    port.setSleeper([](unsigned) {});
    port.ensureOpen();
  }

  std::string file(const std::string& name) { return board.readFile("/" + name); }
  void setState(const std::string& state) { board.writeFile("/printer", state); }

  // Renders a real job the way the firmware's print path would: the UTF-8 text is converted to
  // CP866 and laid out centred at double width on 80-column paper.
  Bytes job(const std::string& utf8) {
    LineFormat format;
    format.setPaperWidth(80);
    format.setAttributes(LineFormat::kCentred | LineFormat::kDouble);
    PrintJob job(format);
    job.addText(toCp866(utf8));
    return job.render(false);
  }

  FakeEnv board;
  sim::VirtualPrinter printer{board.root()};
  PrinterPort port{std::string(paths::kPrinterTty)};
};

// The job's text lands centred on the paper, 13 spaces before its six letters. printer.bin holds
// the fixed 10-byte prefix, then the job bytes, then the 3-byte status request, in the order they
// were sent.
TEST_F(VirtualPrinterTest, PrintsOnPaperAndKeepsEveryByte) {
  EXPECT_EQ(file("printer"), "ok\n");  // a new board's printer is ready
  const Bytes bytes = job("Привет");
  EXPECT_EQ(port.print(bytes), 0);
  // The answer to the status request comes after the paper is written.
  EXPECT_EQ(file("paper.txt"), std::string(13, ' ') + "Привет\n");
  EXPECT_EQ(file("printer.bin"),
            std::string("\x1D\x64\x00\x1D\x50\x00\x00\x1B\x74\x07", 10) + bytes + "\x1D\x72\x01");
  // One status request means one answer. The byte count equals printer.bin's size, so every
  // received byte is kept in the file.
  EXPECT_EQ(printer.answers(), 1u);
  EXPECT_EQ(printer.bytesReceived(), file("printer.bin").size());

  // A cut adds a blank line and a 64-character rule with "cut" in its middle. The next job
  // continues below the rule; its three letters get 14 spaces of centring.
  EXPECT_EQ(port.cut(), 0);
  EXPECT_EQ(port.print(job("Ещё")), 0);
  EXPECT_EQ(file("paper.txt"), std::string(13, ' ') + "Привет\n\n" + std::string(29, '-') +
                                   " cut " + std::string(30, '-') + "\n" + std::string(14, ' ') +
                                   "Ещё\n");
}

// On the simulated board the roll is the paper the device's settings name:
// the rule at a cut follows the width the source gives when the bytes come.
TEST(VirtualPrinterPaper, FollowsTheWidthItIsGiven) {
  // This test builds its fixture by hand so that followPaperWidth can be called before start. The
  // atomic holds the width that the callback returns, and the test changes it between prints.
  FrStatus::reset();
  FakeEnv board;
  board.makeDirectory("/dev");
  std::atomic<int> width{60};
  sim::VirtualPrinter printer{board.root()};
  printer.followPaperWidth([&] { return width.load(); });
  std::string error;
  ASSERT_TRUE(printer.start(error)) << error;
  PrinterPort port{std::string(paths::kPrinterTty)};
  port.setSleeper([](unsigned) {});
  port.ensureOpen();

  // A cut (ESC i), then the status request that waits until it is on paper.
  EXPECT_EQ(port.print("\x1Bi"), 0);
  // The width is taken when the cut arrives. At width 60 the rule is 44 characters and at width 80
  // it is 64, so the first rule keeps the old width after the change.
  EXPECT_EQ(printer.paperWidth(), 60);
  width = 80;
  EXPECT_EQ(port.print("\x1Bi"), 0);
  EXPECT_EQ(printer.paperWidth(), 80);
  EXPECT_EQ(board.readFile("/paper.txt"), std::string(19, '-') + " cut " + std::string(20, '-') +
                                              "\n" + std::string(29, '-') + " cut " +
                                              std::string(30, '-') + "\n");
}

// One parameter set: the state file's text, the code port.print must return, the status bits
// expected under mask 0x7000, and whether the job reaches paper.
struct StateCase {
  std::string state;
  int code;
  uint16_t bits;
  bool printed;
};

class PrinterState : public VirtualPrinterTest, public ::testing::WithParamInterface<StateCase> {};

// The state file is read at every request. After the printed check, the state goes back to "ok"
// and one status query must clear every bit under 0x7000, so bits set by an "out" or "near-end"
// answer do not stay.
TEST_P(PrinterState, IsReadAtEveryRequest) {
  const auto& p = GetParam();
  setState(p.state);
  EXPECT_EQ(port.print(job("x")), p.code);
  EXPECT_EQ(FrStatus::bits() & 0x7000, p.bits);
  EXPECT_EQ(file("paper.txt"), p.printed ? std::string(15, ' ') + "x\n" : "");
  setState("ok");
  EXPECT_EQ(port.queryStatus(), 0);
  EXPECT_EQ(FrStatus::bits() & 0x7000, 0);
}

// A trailing newline is accepted in "near-end". An empty or unknown text behaves as "ok": code 0,
// no bits, the job printed. Only "out" refuses the job, with code 54 and both paper bits set.
INSTANTIATE_TEST_SUITE_P(
    States, PrinterState,
    ::testing::Values(StateCase{"ok", 0, 0, true},
                      StateCase{"near-end\n", 0, FrStatus::kPaperNearEnd, true},
                      StateCase{"out", 54, FrStatus::kPaperNearEnd | FrStatus::kPaperOut, false},
                      StateCase{"", 0, 0, true}, StateCase{"nonsense", 0, 0, true}));

// An off printer never answers: the query returns 53, kPrinterNotAnswering is set, and the answer
// count stays at zero.
TEST_F(VirtualPrinterTest, SwitchedOffPrinterAnswersNothing) {
  setState("off");
  EXPECT_EQ(port.queryStatus(), 53);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kPrinterNotAnswering));
  EXPECT_EQ(printer.answers(), 0u);
  // Nothing answers, so wait until the five requests have been read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The port can return before the printer has read all it was sent. Polling for up to five
  // seconds until 15 bytes arrive, five 3-byte requests, keeps the file check below from racing
  // the reader.
  while (printer.bytesReceived() < 15 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(file("printer.bin"), "\x1D\x72\x01\x1D\x72\x01\x1D\x72\x01\x1D\x72\x01\x1D\x72\x01");
}

// With no state file the printer answers as ready.
TEST_F(VirtualPrinterTest, MissingStateFileMeansReady) {
  board.remove("/printer");
  EXPECT_EQ(port.queryStatus(), 0);
  EXPECT_EQ(printer.answers(), 1u);
}

}  // namespace
