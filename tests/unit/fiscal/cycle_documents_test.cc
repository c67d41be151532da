// The cycle open and cycle close (Z-report) documents: cycle numbering, the
// drawer at the open, the attached cycle counters in the stored record and
// on paper, signs, replies and restore. The Z-report's paper is pinned by a
// reviewed golden file; OKTA_UPDATE_GOLDEN=1 rewrites it instead.
#include "fiscal/cycle_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "fiscal/counters.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "tests/support/document_fixture.h"
#include "tests/support/paper.h"
#include "tests/support/test_util.h"

namespace {

using doc_testing::elementsOf;
using doc_testing::findTag;
using testing_support::hex;
using testing_support::paperLines;

// A cycle with some of everything: deposits and withdrawals, sales paid in
// cash and cashless with two taxes, one sale return.
Counters busyCycle() {
  Counters c;
  c.cycles = 8;
  c.deposits = 2;
  c.depositSum = 150000;
  c.withdrawals = 1;
  c.withdrawalSum = 20000;
  c.receipts = 5;
  c.cash = 263450;
  CounterBlock& sales = c.blocks[0];
  sales.count = 4;
  sales.total = 145000;
  sales.cash = 140000;
  sales.cashless = 5000;
  sales.taxes[0] = 24167;
  sales.taxes[1] = 1500;
  CounterBlock& returns = c.blocks[2];
  returns.count = 1;
  returns.total = 6550;
  returns.cash = 6550;
  return c;
}

class CycleDocuments : public doc_testing::DocumentFixture {
 protected:
  CycleDocuments() : DocumentFixture(Cashier::kRightSales) {}

  // Sets the status cycle and cash before building the document, because the tests below show the
  // open takes both from FrStatus. The cycle becomes the status cycle plus one, and the balance
  // becomes the drawer amount in hundredths: 987 gives 9.87.
  std::shared_ptr<CycleOpenDocument> openCycle(uint16_t statusCycle, uint64_t balance) {
    FrStatus::setCycleNumber(statusCycle);
    FrStatus::setCash(balance);
    auto doc = std::make_shared<CycleOpenDocument>(device_data::modelData(), device_data::regData(),
                                                   cashier);
    EXPECT_EQ(doc->open(""), rc::kOk);
    return doc;
  }
  // Only the cycle is set here. Unlike the open, the Z-report keeps the status cycle as its own
  // number and takes no drawer amount.
  std::shared_ptr<CloseCycleDoc> closeCycle(uint16_t statusCycle) {
    FrStatus::setCycleNumber(statusCycle);
    auto doc =
        std::make_shared<CloseCycleDoc>(device_data::modelData(), device_data::regData(), cashier);
    EXPECT_EQ(doc->open(""), rc::kOk);
    return doc;
  }
  // Closed at the board's time; only a missing cashier name may be asked for.
  uint32_t close(BaseWorkDocument& doc, const Bytes& data = "") {
    // The fixture's close reports, through missing, which element the document still lacks.
    uint16_t missing = 0;
    const uint32_t result = DocumentFixture::close(doc, data, missing);
    // On kMissingData the only element that may be missing is the cashier name; on any other
    // result missing must stay 0.
    EXPECT_EQ(missing, result == rc::kMissingData ? doc_tags::kCashierName : 0);
    return result;
  }
};

// ---- cycle open

TEST_F(CycleDocuments, OpenNumbersTheNextCycleAndTakesTheDrawer) {
  // Each case gives the status before the open and the cycle and stored cash bytes that should
  // follow from it.
  struct Case {
    uint16_t statusCycle;
    uint64_t balance;
    uint16_t cycle;
    Bytes storedCash;
  };
  // The stored cash is the balance as little-endian bytes, as short as the value allows, with zero
  // taking one byte. For example, 987 is 0x03DB and is stored as DB 03, while 100,000,000,000 is
  // 0x174876E800 and takes five bytes.
  const Case cases[] = {
      {0, 0, 1, hex("00")},  // a device that never opened a cycle
      {7, 987, 8, hex("DB03")},
      {41, 100'000'000'000, 42, hex("00E8764817")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusCycle);
    auto doc = openCycle(c.statusCycle, c.balance);
    EXPECT_EQ(doc->cycleNumber, c.cycle);
    // The balance counts hundredths, so Decimal with divisor 100 compares it as currency.
    EXPECT_EQ(doc->cashInDrawer(), Decimal(100, static_cast<int64_t>(c.balance)));
    ASSERT_EQ(close(*doc, hex("0102030405060708")), rc::kOk);  // close data is ignored
    // Closing must not renumber the cycle, and the close time comes from the fixture's board
    // clock.
    EXPECT_EQ(doc->cycleNumber, c.cycle);
    EXPECT_EQ(doc->dateTime, board.now());

    // The record is stored under FD number 21. The cycle number is expected second to last and the
    // drawer element last, so these checks index from the end.
    const std::vector<Tlv> elements = elementsOf(store(*doc, 21));
    ASSERT_GE(elements.size(), 2u);
    EXPECT_EQ(elements[elements.size() - 2], Tlv(doc_tags::kCycleNumber, c.cycle));
    EXPECT_EQ(elements.back(), Tlv(uint16_t{11136}, std::string_view(c.storedCash)));
  }
}

TEST_F(CycleDocuments, OpenRefusesAShortNameAndCloseNeedsAName) {
  FrStatus::setCycleNumber(3);
  CycleOpenDocument doc(device_data::modelData(), device_data::regData(), cashier);
  // The refused open must leave the fixture cashier's name in place.
  EXPECT_EQ(doc.open(hex("05 41 42")), rc::kCashierNameShort);
  EXPECT_EQ(doc.cashier().name, cashier.name);

  // Clearing the name makes the close stop at the name check, after the time and cycle are already
  // set.
  doc.cashier().name.clear();
  EXPECT_EQ(close(doc), rc::kMissingData);
  EXPECT_EQ(doc.dateTime, board.now());
  EXPECT_EQ(doc.cycleNumber, 4);  // set before the name check

  // The Z-report refuses to close without a cashier name in the same way.
  auto z = closeCycle(8);
  z->cashier().name.clear();
  EXPECT_EQ(close(*z), rc::kMissingData);
}

TEST_F(CycleDocuments, OpenPrintsCycleAndDrawerUnderTheHeader) {
  auto doc = openCycle(7, 987);
  // The header is the registration's user, place and address, then the title, cashier, a blank
  // line, the cycle and the drawer amount.
  EXPECT_EQ(paperLines(doc->printHeader()),
            (std::vector<std::string>{"ООО \"Ромашка\"", "Магазин №1", "г. Москва, ул. Тверская, 1",
                                      "Открытие смены", "КАССИР Иванова", "", "СМЕНА 8",
                                      "НАЛ. В КАССЕ 9.87"}));
  ASSERT_EQ(close(*doc), rc::kOk);
  store(*doc, 21);
  // The sign is overwritten after the store so the footer shows a fixed value; the FP line pads it
  // to ten digits.
  doc->fiscalSign = 305;
  EXPECT_EQ(
      paperLines(doc->printFooter(true)),
      (std::vector<std::string>{"ИНН 7701234567", "ФН 9999078900012345", "ДАТА 14.11.2023 22:13:20",
                                "ФД 21 ОКТА-80-Ф 0012345678", "ФП 0000000305", "", "[cut]"}));
}

// ---- cycle close

TEST_F(CycleDocuments, CloseKeepsTheStatusCycleAndRepliesWithIt) {
  auto z = closeCycle(8);
  ASSERT_EQ(close(*z, hex("FF")), rc::kOk);  // close data is ignored
  EXPECT_EQ(z->cycleNumber, 8);
  // The reply is FD number, fiscal sign and time as four little-endian bytes each, then the cycle
  // as two.
  z->fdNumber = 0x01020304;
  z->fiscalSign = 0xA0B0C0D0;
  // The cycle here is 8, the status cycle; the open's reply below ends in 9 because an open
  // numbers the next cycle.
  EXPECT_EQ(z->closeReply(), hex("04030201 D0C0B0A0 00F15365 0800"));

  auto open = openCycle(8, 0);
  ASSERT_EQ(close(*open), rc::kOk);
  open->fdNumber = 0x01020304;
  open->fiscalSign = 0xA0B0C0D0;
  EXPECT_EQ(open->closeReply(), hex("04030201 D0C0B0A0 00F15365 0900"));
}

TEST_F(CycleDocuments, StoredCloseCarriesTheAttachedCountersLast) {
  auto z = closeCycle(8);
  ASSERT_EQ(close(*z), rc::kOk);
  // The counters are attached after the close and before the store, and the store must write them
  // as the last element.
  z->cycleTotals = busyCycle();
  const std::vector<Tlv> elements = elementsOf(store(*z, 21));
  ASSERT_GE(elements.size(), 2u);
  EXPECT_EQ(elements[elements.size() - 2], Tlv(doc_tags::kCycleNumber, uint16_t{8}));
  EXPECT_EQ(elements.back(), countersToTlv(busyCycle(), true));
}

TEST_F(CycleDocuments, CloseWithoutCountersIsStoredAndPrintedWithoutThem) {
  auto z = closeCycle(8);
  ASSERT_EQ(close(*z), rc::kOk);
  ASSERT_FALSE(z->cycleTotals.has_value());
  const Bytes record = store(*z, 21);
  // With no counters, no cycle-counter element appears and the record ends with the cycle number.
  EXPECT_EQ(findTag(elementsOf(record), counter_tags::kCycleCounters), nullptr);
  EXPECT_EQ(elementsOf(record).back(), Tlv(doc_tags::kCycleNumber, uint16_t{8}));

  const Bytes paper = z->printHeader() + z->printFooter(true);
  // The paper is checked for the absence of the counters' heading, encoded in CP866 as printed.
  EXPECT_EQ(paper.find(toCp866("ИТОГИ")), Bytes::npos);

  auto restored = restore(doc_type::kCycleClose, record);
  ASSERT_NE(restored, nullptr);
  EXPECT_FALSE(restored->cycleTotals.has_value());
  // A restored document must rebuild the same record and paper without gaining counters.
  EXPECT_EQ(restored->storedTlv(), record);
  EXPECT_EQ(restored->printHeader() + restored->printFooter(true), paper);
}

// ---- both

TEST_F(CycleDocuments, SignDataOrderAndARetrySignsTheSame) {
  auto open = openCycle(7, 987);
  ASSERT_EQ(close(*open), rc::kOk);
  auto z = closeCycle(8);
  ASSERT_EQ(close(*z), rc::kOk);
  z->cycleTotals = busyCycle();

  struct Case {
    const char* name;
    BaseWorkDocument* doc;
    Bytes signData;
  };
  // Both sign data start with the registration's check value; only the order of cycle and FD
  // number differs between the two types.
  const uint32_t ck = device.reg.checkValue();
  Bytes openData, closeData;
  le::putU32(openData, ck);
  openData += hex("0800 15000000 00F15365");  // cycle, FD, time
  le::putU32(closeData, ck);
  closeData += hex("15000000 0800 00F15365");  // FD, cycle, time
  const Case cases[] = {{"open", open.get(), openData}, {"close", z.get(), closeData}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first store numbers and signs the document, so the sign is read only after it.
    const Bytes first = store(*c.doc, 21);
    EXPECT_EQ(c.doc->signData(), c.signData);
    const uint32_t sign = c.doc->fiscalSign;
    EXPECT_NE(sign, 0u);
    EXPECT_TRUE(c.doc->verifySign(device.key, device.model.serialText()));
    // A store that failed after finalize is retried under the same number.
    EXPECT_EQ(store(*c.doc, 21), first);
    EXPECT_EQ(c.doc->fiscalSign, sign);
    // Moving the time by one second breaks verification, which shows the time is part of the
    // signed data.
    c.doc->dateTime += 1;
    EXPECT_FALSE(c.doc->verifySign(device.key, device.model.serialText()));
  }
}

TEST_F(CycleDocuments, RestoredDocumentsEqualTheStoredOnesAndPrintTheSame) {
  auto open = openCycle(7, 987);
  ASSERT_EQ(close(*open), rc::kOk);
  auto z = closeCycle(8);
  ASSERT_EQ(close(*z), rc::kOk);
  z->cycleTotals = busyCycle();
  // The registration is kept so the restored and original counters print against the same tax
  // names.
  const RegData& reg = z->regData();

  for (BaseWorkDocument* original :
       {static_cast<BaseWorkDocument*>(open.get()), static_cast<BaseWorkDocument*>(z.get())}) {
    SCOPED_TRACE(int{original->type()});
    const Bytes record = store(*original, 21);
    // The status has moved on since: a restored document takes nothing from it.
    FrStatus::setCycleNumber(30);
    // Changed status values make any leak from FrStatus into a restored document show up in the
    // comparisons below.
    FrStatus::setCash(1);
    auto restored = restore(original->type(), record);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->type(), original->type());
    EXPECT_EQ(restored->storedTlv(), record);
    EXPECT_EQ(restored->cycleNumber, original->cycleNumber);
    // A restored document must count as complete and carry a sign that verifies, with no new
    // store.
    EXPECT_TRUE(restored->isComplete());
    EXPECT_TRUE(restored->verifySign(device.key, device.model.serialText()));
    EXPECT_EQ(restored->printHeader(), original->printHeader());
    EXPECT_EQ(restored->printFooter(true), original->printFooter(true));
    EXPECT_EQ(restored->cycleTotals, original->cycleTotals);
  }
  // The drawer amount must come from the record: the status cash is now 1, but 987 hundredths is
  // expected.
  auto reopened = restore(doc_type::kCycleOpen, store(*open, 21));
  auto* asOpen = dynamic_cast<CycleOpenDocument*>(reopened.get());
  ASSERT_NE(asOpen, nullptr);
  EXPECT_EQ(asOpen->cashInDrawer(), Decimal(100, int64_t{987}));
  auto reclosed = restore(doc_type::kCycleClose, store(*z, 21));
  ASSERT_NE(dynamic_cast<CloseCycleDoc*>(reclosed.get()), nullptr);
  ASSERT_TRUE(reclosed->cycleTotals.has_value());
  // Printing the restored counters next to the originals also checks every counter field that
  // reaches paper.
  EXPECT_EQ(printCounters(*reclosed->cycleTotals, true, &reg),
            printCounters(busyCycle(), true, &reg));
}

TEST_F(CycleDocuments, ClonesCarryTheirOwnFields) {
  auto open = openCycle(7, 987);
  ASSERT_EQ(close(*open), rc::kOk);
  store(*open, 21);
  // The clone must keep the type-specific drawer amount as well as the record.
  auto openCopy = std::dynamic_pointer_cast<CycleOpenDocument>(open->clone());
  ASSERT_NE(openCopy, nullptr);
  EXPECT_EQ(openCopy->cashInDrawer(), open->cashInDrawer());
  EXPECT_EQ(openCopy->storedTlv(), open->storedTlv());

  auto z = closeCycle(8);
  ASSERT_EQ(close(*z), rc::kOk);
  z->cycleTotals = busyCycle();
  store(*z, 21);
  // The clone is made after counters are attached and stored, so a matching record shows they were
  // copied.
  auto zCopy = std::dynamic_pointer_cast<CloseCycleDoc>(z->clone());
  ASSERT_NE(zCopy, nullptr);
  EXPECT_EQ(zCopy->storedTlv(), z->storedTlv());

  // A document of the other type is handed back untouched.
  auto other = std::make_shared<CloseCycleDoc>(nullptr, nullptr, Cashier{});
  // copyTo returns the target it was given, and its FD number stays 0, so none of the open's
  // fields were copied.
  EXPECT_EQ(open->copyTo(other), other);
  EXPECT_EQ(other->fdNumber, 0u);
}

// ---- the Z-report on paper

TEST_F(CycleDocuments, ZReportPaperMatchesTheGoldenFile) {
  // A registration with one named tax, so that both kinds of tax label show.
  RegData reg = device.reg;
  // One named tax with rate 2000 is included; the other taxes keep unnamed labels.
  TaxEntry vat;
  vat.setKind(TaxEntry::kKindIncluded);
  vat.setRate(2000);
  ASSERT_TRUE(vat.setName(toCp866("НДС 20%")));
  reg.setTax(0, vat);
  // Sealing with the device serial and key makes the changed registration valid again before the
  // report uses it.
  ASSERT_TRUE(reg.seal(device.model.serialText(), device.key));

  FrStatus::setCycleNumber(8);
  CloseCycleDoc z(device_data::modelData(), std::make_shared<const RegData>(reg), cashier);
  ASSERT_EQ(z.open(""), rc::kOk);
  const Bytes header = z.printHeader();  // printed at the open
  ASSERT_EQ(close(z), rc::kOk);
  z.cycleTotals = busyCycle();  // attached by the archive store
  // Storing under FD 157 sets the number and sign shown in the footer.
  store(z, 157);

  testing_support::expectGoldenPaper(
      "z_report.txt",
      header + printCounters(*z.cycleTotals, true, &z.regData()) + z.printFooter(true));
}

}  // namespace
