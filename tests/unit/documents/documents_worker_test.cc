// The documents worker through the core dispatch: the open gate, the open
// document's life, the close path with its store and after-close steps,
// cancel, the preliminary print and the state query. The documents are the
// small test kinds, so these tests pin the worker, not the kinds.
#include "documents/documents_worker.h"

#include <gtest/gtest.h>

#include <string>

#include "config/cashier.h"
#include "config/device_data.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "sim/escpos_decoder.h"
#include "sim/fault_env.h"
#include "tests/support/document_fixture.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/test_documents.h"

namespace {

using doc_testing::amountData;
using testing_support::kTagTestPiece;

// Fixture that starts a worker on a board laid out with a card, after installing the test document
// kinds and a printer that answers a clear status; storage goes through a wrapper around the board
// so a test can make a chosen write fail.
class Documents : public testing::Test {
 protected:
  void SetUp() override {
    board.setNow(1714737600);
    board.layOutWithCard();
    // From here the platform environment is power, which wraps board; TearDown puts the bare board
    // back.
    platform::setEnv(&power);
    printer.answer(0);
    testing_support::installTestDocuments();
    testing_support::TestDevice::install();
    worker.printer().setSleeper([](unsigned) {});
    // Start-up output is captured and dropped so it does not mix into the test log.
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
    // What start-up printed is discarded, so the first paper() sees only what a test itself
    // printed.
    printer.clear();
  }
  void TearDown() override { platform::setEnv(&board); }

  // Cashier 20, the service cashier, with its factory password.
  static Bytes service(const Bytes& rest = "") {
    // Five bytes: cashier number 0x14 (20), then the password as a little-endian 32-bit value; two
    // bytes alone fail as malformed, and a wrong password fails as an authentication failure.
    Bytes out(1, '\x14');
    le::putU32(out, factoryServicePassword());
    return out + rest;
  }
  CoreApiResult run(uint32_t code, const Bytes& data = "") {
    return worker.dispatch(CoreTransaction(code, 7, data));
  }
  // Opens and closes one document; the close reply.
  CoreApiResult make(uint32_t openCode, const Bytes& closeData = "") {
    // Relies on each document's close code being its open code plus one (8 and 9, 17 and 18, 21
    // and 22, 162 and 163, and so on); the fake clock moves on by 30 between the two, so a time
    // the close stamps is the later now, as the cycle open time checked against board.now() shows.
    EXPECT_EQ(run(openCode, service()).code(), rc::kOk) << openCode;
    board.advance(30);
    return run(openCode + 1, closeData);
  }
  // What the printer put on paper since the last look, words joined by blanks.
  std::string paper() {
    sim::EscPosDecoder decoder;
    decoder.feed(printer.received());
    printer.clear();
    std::string words;
    for (const sim::PaperLine& line : decoder.lines()) {
      // A blank is kept only after a non-blank, so leading blanks and runs of blanks collapse; a
      // cut adds "| ", so the line "ДОКУМЕНТ ОТМЕНЕН" and a cut give "ДОКУМЕНТ ОТМЕНЕН | " before
      // the trim.
      for (char c : line.cut ? std::string("| ") : line.text + " ") {
        if (c != ' ' || (!words.empty() && words.back() != ' ')) words.push_back(c);
      }
    }
    // Every line ends in a blank, so the character dropped here is that trailing blank.
    if (!words.empty()) words.pop_back();
    return words;
  }
  static Bytes element(uint16_t tag, const Bytes& value) {
    return Tlv(tag, std::string_view(value)).encode();
  }

  testing_support::FakeEnv board;
  // Declared after board, which it wraps, so it is constructed after it.
  sim::FaultEnv power{board};
  testing_support::PrinterPty printer;
  CoreWorker worker;
};

TEST_F(Documents, AFiscalDayMovesTheStatusThroughItsStates) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kRegistered));
  EXPECT_EQ(FrStatus::fiscalizationCount(), 1);

  // The fiscalization took document number 1, so the cycle open is number 2; its 12-byte reply
  // carries that number at offset 0 and the time at offset 8.
  const CoreApiResult opened = make(17);
  ASSERT_EQ(opened.code(), rc::kOk);
  ASSERT_EQ(opened.data().size(), 12u);
  EXPECT_EQ(le::getU32(opened.data(), 0), 2u);  // FD number
  EXPECT_EQ(le::getU32(opened.data(), 8), board.now());
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kCycleOpen));
  EXPECT_EQ(FrStatus::cycleOpenDocNumber(), 2u);
  EXPECT_EQ(FrStatus::cycleOpenTime(), board.now());

  ASSERT_EQ(make(162, amountData(50000)).code(), rc::kOk);
  EXPECT_EQ(FrStatus::cash(), 50000u);
  // 50000 deposited, then a receipt of 12345 adds its amount to the drawer: 62345.
  ASSERT_EQ(make(21, amountData(12345)).code(), rc::kOk);
  EXPECT_EQ(FrStatus::cash(), 62345u);
  EXPECT_EQ(FrStatus::cycleReceipts(), 1);
  ASSERT_EQ(make(164, amountData(99999999)).code(), rc::kOk);
  EXPECT_EQ(FrStatus::cash(), 0u);  // no more than the drawer holds
  // After the cycle open (2) come the deposit (3), the receipt (4) and this payout (5).
  EXPECT_EQ(FrStatus::cycleLastDocNumber(), 5u);
  EXPECT_EQ(run(164, service()).code(), rc::kNoCash);  // an empty drawer pays nothing out

  // The cycle close is document 6 and leaves no document open.
  ASSERT_EQ(make(19).code(), rc::kOk);
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kCycleOpen));
  EXPECT_EQ(FrStatus::cycleLastDocNumber(), 6u);
  EXPECT_EQ(FrStatus::cycleCloseTime(), board.now());
  EXPECT_EQ(FrStatus::lastDocNumber(), 6u);
  EXPECT_EQ(FrStatus::openDocType(), 0);

  ASSERT_EQ(make(24).code(), rc::kOk);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveClosed));
  // With the archive closed, a new cycle is refused.
  EXPECT_EQ(run(17, service()).code(), rc::kArchiveClosed);
}

TEST_F(Documents, CloseWithAnotherTypesCodeLeavesTheDocumentOpen) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(make(17).code(), rc::kOk);
  ASSERT_EQ(run(21, service()).code(), rc::kOk);
  // Code 20 closes a different type than the open receipt: refused, and the receipt stays open
  // until its own close (22) succeeds.
  EXPECT_EQ(run(20).code(), rc::kWrongDocumentType);
  EXPECT_EQ(run(17, service()).code(), rc::kDocumentOpen);
  EXPECT_EQ(FrStatus::openDocType(), doc_type::kReceipt);
  EXPECT_EQ(run(22).code(), rc::kOk);
}

TEST_F(Documents, WaitingTextIsPrintedPastItsThresholdAndBeforeTheClose) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(make(17).code(), rc::kOk);
  ASSERT_EQ(run(21, service()).code(), rc::kOk);
  paper();
  // Lines of 41 bytes: six wait (246 bytes), the seventh sends all of them.
  const Bytes line(40, 'a');
  std::string seven;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(run(7, element(kTagTestPiece, line + "\n")).code(), rc::kOk);
    // seven holds the lines so far with the blanks paper() puts between them; on the seventh run
    // it holds six lines, and the expected text appends the seventh.
    EXPECT_EQ(paper(), i < 6 ? "" : seven + line) << i;
    seven += line + " ";
  }
  // A short line stays below the threshold and waits; the close sends it ahead of the rest of the
  // receipt, so the paper starts with it.
  EXPECT_EQ(run(7, element(kTagTestPiece, "last\n")).code(), rc::kOk);
  EXPECT_EQ(paper(), "");
  ASSERT_EQ(run(22).code(), rc::kOk);
  EXPECT_TRUE(paper().starts_with("last "));
}

TEST_F(Documents, CancelPrintsTheNoticeButNotTheWaitingText) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(make(17).code(), rc::kOk);
  // Only the cycle is open and its document was already closed, so there is nothing to cancel.
  EXPECT_EQ(run(6).code(), rc::kNoDocumentOpen);
  ASSERT_EQ(run(21, service()).code(), rc::kOk);
  ASSERT_EQ(run(7, element(kTagTestPiece, "item\n")).code(), rc::kOk);
  paper();
  EXPECT_EQ(run(6).code(), rc::kOk);
  // The cancel notice and a cut reach the paper; the waiting "item" line does not.
  EXPECT_EQ(paper(), "ДОКУМЕНТ ОТМЕНЕН |");
  EXPECT_EQ(FrStatus::openDocType(), 0);
  EXPECT_EQ(run(22).code(), rc::kNoDocumentOpen);
  EXPECT_EQ(FrStatus::lastDocNumber(), 2u);  // nothing was stored
}

TEST_F(Documents, StateOfTheOpenDocument) {
  // Asked with no document open it is refused; further down, with a cash-in document open, the
  // answer is a single byte.
  EXPECT_EQ(run(176).code(), rc::kNoDocumentOpen);
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(make(17).code(), rc::kOk);
  ASSERT_EQ(run(162, service()).code(), rc::kOk);
  const CoreApiResult state = run(176);
  EXPECT_EQ(state.code(), rc::kOk);
  EXPECT_EQ(state.data(), Bytes(1, '\x05'));
}

TEST_F(Documents, AFailedStoreKeepsTheDocumentOpenAndTheRetryTakesTheSameNumber) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(make(17).code(), rc::kOk);
  ASSERT_EQ(run(21, service()).code(), rc::kOk);
  power.failWrite(power.writes() + 2);  // the record, after the journal
  // Output around the failing close is captured and dropped.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(22, amountData(100)).code(), rc::kArchiveUnusable);
  testing::internal::GetCapturedStdout();
  // The failed close leaves the receipt open and the last number at 2, so the retry stores number
  // 3, the number the failed attempt would have taken.
  EXPECT_EQ(FrStatus::openDocType(), doc_type::kReceipt);
  EXPECT_EQ(FrStatus::lastDocNumber(), 2u);
  const CoreApiResult retried = run(22, amountData(100));
  ASSERT_EQ(retried.code(), rc::kOk);
  EXPECT_EQ(le::getU32(retried.data(), 0), 3u);
}

TEST_F(Documents, PreliminaryPrintNumbersTheReportAsTheStoreWouldAndLeavesItOpen) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  // A second registration document is opened after the first; preliminary print (32) prints it
  // with the number the store would give, 2 here because the first registration took 1, and leaves
  // it open.
  ASSERT_EQ(run(8, service()).code(), rc::kOk);
  EXPECT_EQ(run(32).code(), rc::kOk);
  const std::string printed = paper();
  EXPECT_NE(printed.find("ПРЕДВАРИТЕЛЬНАЯ ПЕЧАТЬ"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ФД 2 "), std::string::npos) << printed;
  EXPECT_NE(printed.find("ФП 0000000000 |"), std::string::npos) << printed;
  EXPECT_EQ(FrStatus::openDocType(), doc_type::kFiscalization);
  EXPECT_EQ(run(9).code(), rc::kOk);
  // Closing it stores number 2, the number that was printed.
  EXPECT_EQ(FrStatus::lastDocNumber(), 2u);
  ASSERT_EQ(run(17, service()).code(), rc::kOk);
  // With the cycle open document open, preliminary print is refused for that type.
  EXPECT_EQ(run(32).code(), rc::kWrongDocumentType);
}

TEST_F(Documents, ClockBeforeTheLastDocumentRefusesOpenAndClose) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(run(17, service()).code(), rc::kOk);
  // One before the last document's time: the close is refused.
  board.setNow(FrStatus::lastDocTime() - 1);
  EXPECT_EQ(run(18).code(), rc::kClockTooEarly);
  board.setNow(1000);  // before the firmware was built
  // Cancel does not check the clock, so it still clears the open document.
  EXPECT_EQ(run(6).code(), rc::kOk);
  EXPECT_EQ(run(17, service()).code(), rc::kClockTooEarly);
}

TEST_F(Documents, TheGateRefusesInItsOrder) {
  // Two bytes are too short for cashier and password, so the request fails as malformed before
  // anything else is checked.
  EXPECT_EQ(run(17, Bytes("\x14\x00", 2)).code(), rc::kMalformed);
  // The right cashier number with a wrong password.
  EXPECT_EQ(run(17, service().substr(0, 1) + Bytes(4, '\x01')).code(), rc::kAuthFailed);
  // A cashier with the reports right only: cash documents yes, receipts no.
  Cashier reports;
  reports.number = 4;
  reports.rights = Cashier::kRightReports;
  reports.password = 44;
  reports.name = "R";
  ASSERT_TRUE(saveCashier(reports));
  Bytes asReports(1, '\x04');
  le::putU32(asReports, 44);
  // Registration needs more than the reports right.
  EXPECT_EQ(run(8, asReports).code(), rc::kNoRights);
  ASSERT_EQ(make(8).code(), rc::kOk);
  ASSERT_EQ(run(17, asReports).code(), rc::kOk);
  EXPECT_EQ(run(18).code(), rc::kOk);
  EXPECT_EQ(run(21, asReports).code(), rc::kNoRights);
  // The status check of the type comes last.
  EXPECT_EQ(run(17, service()).code(), rc::kCycleOpen);
}

TEST_F(Documents, WithoutAFactoryNumberNothingOpens) {
  // Empty model data, so even the service cashier's open is refused.
  device_data::setModelData(ModelData());
  EXPECT_EQ(run(8, service()).code(), rc::kModelDataInvalid);
}

TEST_F(Documents, APrinterThatFailsAtOpenDropsTheDocument) {
  ASSERT_EQ(make(8).code(), rc::kOk);
  printer.answer(0x0F);  // paper out
  EXPECT_EQ(run(17, service()).code(), rc::kPaperOut);
  // The open failed at the printer, so no document is left open and the state query finds none.
  EXPECT_EQ(FrStatus::openDocType(), 0);
  EXPECT_EQ(run(176).code(), rc::kNoDocumentOpen);
  // Paper put in: the next open asks the printer again instead of trusting
  // what it said last time.
  printer.answer(0);
  EXPECT_EQ(run(17, service()).code(), rc::kOk);
}

}  // namespace
