// The archive close report: what its close takes, its sign, its stored
// record with the two counter records the archive attaches, its restore
// and its paper.
#include "fiscal/archive_close_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "fiscal/counters.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "tests/support/document_fixture.h"
#include "tests/support/paper.h"
#include "tests/support/test_util.h"

namespace {

using doc_testing::elementsOf;
using testing_support::hex;
using testing_support::paperLines;

// Counters attached as the since-registration totals. The stored and printed expectations both
// call this function again, so the values only need to match themselves.
Counters sinceLastRegistration() {
  Counters c;
  c.cycles = 3;
  c.deposits = 1;
  c.depositSum = 100000;
  c.receipts = 2;
  c.cash = 112000;
  c.blocks[0].count = 2;
  c.blocks[0].total = 12000;
  c.blocks[0].cash = 12000;
  c.blocks[0].taxes[0] = 2000;
  return c;
}

// Gross totals for the archive; the paper test reads cycles 41 back on the line after the gross
// heading.
GrossTotals archiveTotals() {
  GrossTotals g;
  g.cycles = 41;
  g.deposits = 9;
  g.depositSum = 900000;
  g.withdrawals = 4;
  g.withdrawalSum = 250000;
  g.receipts = 812;
  g.blocks[0].count = 800;
  g.blocks[0].total = 4500000;
  g.blocks[0].cash = 4000000;
  g.blocks[0].cashless = 500000;
  g.blocks[1].count = 12;
  g.blocks[1].total = 60000;
  g.blocks[1].cash = 60000;
  return g;
}

class ArchiveClose : public doc_testing::DocumentFixture {
 protected:
  // The fixture cashier holds the fiscal right.
  ArchiveClose() : DocumentFixture(Cashier::kRightFiscal) {}

  // Opens with empty open data and expects success, so the document keeps the name the fixture
  // cashier carries.
  std::shared_ptr<ArchiveCloseDoc> opened() {
    auto doc = std::make_shared<ArchiveCloseDoc>(device_data::modelData(), device_data::regData(),
                                                 cashier);
    EXPECT_EQ(doc->open(""), rc::kOk);
    return doc;
  }
  // Rebuilt the way the archive reads a report back: createDocument, the
  // descriptor's fields but its cycle, which the record's own element must
  // give, then every stored element.
  std::shared_ptr<ArchiveCloseDoc> restore(const Bytes& record, DocDescriptor desc) {
    desc.cycleNumber = 0;
    return std::dynamic_pointer_cast<ArchiveCloseDoc>(
        DocumentFixture::restore(doc_type::kArchiveClose, record, &desc));
  }
};

TEST_F(ArchiveClose, CloseTakesTheStatusCycleAndNeedsOnlyAName) {
  FrStatus::setCycleNumber(11);
  auto doc = opened();
  Bytes printed;
  // Elements 11048 and 13105 are both refused before close.
  EXPECT_EQ(doc->addData(Tlv(11048, std::string_view("USER")), printed), rc::kElementNotAccepted);
  EXPECT_EQ(doc->addData(Tlv(13105, std::string_view("")), printed), rc::kElementNotAccepted);

  doc->cashier().name.clear();
  // The cycle changes after open and the close below must report 12, so the cycle is read from the
  // status at close, not at open.
  FrStatus::setCycleNumber(12);
  uint16_t missing = 0;
  EXPECT_EQ(close(*doc, "", missing), rc::kMissingData);
  // With no name, close reports 11021 as the missing element, yet the time has already been set.
  EXPECT_EQ(missing, 11021);
  EXPECT_EQ(doc->dateTime, board.now());
  EXPECT_EQ(doc->cycleNumber, 12);

  // Element 11021 supplies the cashier name in CP866 and is accepted.
  ASSERT_EQ(doc->addData(Tlv(11021, std::string_view(toCp866("Петров"))), printed), rc::kOk);
  // The clock moves so the successful close can be seen to take a new time.
  board.advance(5);
  EXPECT_EQ(close(*doc, hex("0102030405"), missing), rc::kOk);  // close data is ignored
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doc->dateTime, board.now());
  EXPECT_EQ(doc->title(), toCp866("Отчет о закрытии архива"));
}

// Sign data is the registration check value, the FD number 0x0102 and the close time, each as four
// little-endian bytes. Counters attached after close do not enter it.
TEST_F(ArchiveClose, SignsRegistrationNumberAndTime) {
  auto doc = opened();
  uint16_t missing = 0;
  ASSERT_EQ(close(*doc, "", missing), rc::kOk);
  doc->sinceRegistration = sinceLastRegistration();
  doc->grossTotals = archiveTotals();
  const Bytes record = store(*doc, 0x0102);
  Bytes expected;
  le::putU32(expected, device.reg.checkValue());
  expected += hex("02010000 00F15365");  // FD number, time
  EXPECT_EQ(doc->signData(), expected);
  const uint32_t sign = doc->fiscalSign;
  // The sign is the CRC-32 over the key, the serial text and the sign data, in that order.
  EXPECT_EQ(sign, crc32(device.key + device.model.serialText() + expected));
  // A store that failed after finalize is retried under the same number.
  EXPECT_EQ(store(*doc, 0x0102), record);
  EXPECT_EQ(doc->fiscalSign, sign);

  // The close reply is the FD number, the fiscal sign and the time, each as four little-endian
  // bytes.
  Bytes reply = hex("02010000");
  le::putU32(reply, sign);
  reply += hex("00F15365");
  EXPECT_EQ(doc->closeReply(), reply);
}

// Each stored record holds the five common elements, then cycle 11038. After that come 11158 with
// the since-registration counters when they are attached, and 11157 with the gross totals when
// they are attached, in that order.
TEST_F(ArchiveClose, StoredRecordCarriesWhatWasAttachedAndRestoresIt) {
  struct Case {
    const char* name;
    bool since;
    bool gross;
    std::vector<uint16_t> tags;  // after the common elements
  };
  const Case cases[] = {
      {"both", true, true, {11038, 11158, 11157}},
      {"since registration only", true, false, {11038, 11158}},
      {"none", false, false, {11038}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrStatus::setCycleNumber(9);
    auto doc = opened();
    uint16_t missing = 0;
    ASSERT_EQ(close(*doc, "", missing), rc::kOk);
    if (c.since) doc->sinceRegistration = sinceLastRegistration();
    if (c.gross) doc->grossTotals = archiveTotals();
    DocDescriptor desc;
    const Bytes record = store(*doc, 77, &desc);

    // Index 5 is the first element after the common five.
    const std::vector<Tlv> elements = elementsOf(record);
    ASSERT_EQ(elements.size(), 5 + c.tags.size());
    std::vector<uint16_t> tags;
    for (size_t i = 5; i < elements.size(); ++i) tags.push_back(elements[i].tag());
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(elements[5], Tlv(11038, uint16_t{9}));
    if (c.since) {
      EXPECT_EQ(elements[6], countersToTlv(sinceLastRegistration(), false));
    }
    if (c.gross) {
      EXPECT_EQ(elements.back(), grossTotalsToTlv(archiveTotals()));
    }

    FrStatus::setCycleNumber(30);  // a restored report takes nothing from the status
    // restore zeros the descriptor's cycle, so cycle 9 can only come from element 11038, while the
    // status now says 30.
    auto restored = restore(record, desc);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->storedTlv(), record);
    EXPECT_EQ(restored->cycleNumber, 9);
    EXPECT_EQ(restored->sinceRegistration, doc->sinceRegistration);
    EXPECT_EQ(restored->grossTotals, doc->grossTotals);
    EXPECT_TRUE(restored->isComplete());
    EXPECT_TRUE(restored->verifySign(device.key, device.model.serialText()));
    EXPECT_EQ(restored->printHeader(), doc->printHeader());
    EXPECT_EQ(restored->printBody(), doc->printBody());
    EXPECT_EQ(restored->printFooter(true), doc->printFooter(true));

    // The clone must carry the attached counters too, so its record equals the stored one.
    auto copy = std::dynamic_pointer_cast<ArchiveCloseDoc>(doc->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->storedTlv(), record);
    EXPECT_EQ(copy->grossTotals, doc->grossTotals);
  }
}

TEST_F(ArchiveClose, PaperShowsHeaderAtOpenThenBothTotalsAndTheFooter) {
  auto doc = opened();
  EXPECT_EQ(paperLines(doc->printHeader()),
            (std::vector<std::string>{"ООО \"Ромашка\"", "Магазин №1", "г. Москва, ул. Тверская, 1",
                                      "Отчет о закрытии архива", "КАССИР Иванова"}));
  uint16_t missing = 0;
  ASSERT_EQ(close(*doc, "", missing), rc::kOk);
  // Not attached: nothing between header and footer, and nothing breaks.
  EXPECT_EQ(doc->printBody(), "");

  // Once counters are attached, the body is printCounters with false and the document's own
  // registration data, followed by the gross totals.
  doc->sinceRegistration = sinceLastRegistration();
  doc->grossTotals = archiveTotals();
  store(*doc, 77);
  const RegData& reg = doc->regData();
  EXPECT_EQ(doc->printBody(), printCounters(sinceLastRegistration(), false, &reg) +
                                  printGrossTotals(archiveTotals()));
  const std::vector<std::string> body = paperLines(doc->printBody());
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body.front(), "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ");
  const auto gross = std::find(body.begin(), body.end(), "ГРОСС ИТОГИ");
  ASSERT_NE(gross, body.end());
  EXPECT_EQ(*(gross + 1), "СМЕН 41");

  // The footer has seven paper lines, the last being the cut that printFooter(true) appends.
  const std::vector<std::string> footer = paperLines(doc->printFooter(true));
  ASSERT_EQ(footer.size(), 7u);
  EXPECT_EQ(footer[0], "ИНН 7701234567");
  EXPECT_EQ(footer[3], "ФД 77 ОКТА-80-Ф 0012345678");
  EXPECT_EQ(footer.back(), "[cut]");
}

}  // namespace
