// The cash deposit and withdrawal document: the amount checks of its close,
// its stored record and restore, its sign, its printout and control-tape
// lines, its reply and what it tells the archive.
#include "fiscal/cash_ctrl_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "tests/support/document_fixture.h"
#include "tests/support/paper.h"
#include "tests/support/test_util.h"

namespace {

using doc_testing::amountData;
using testing_support::hex;
using testing_support::paperLines;

class CashDocument : public doc_testing::DocumentFixture {
 protected:
  CashDocument() : DocumentFixture(Cashier::kRightSales) {}

  std::shared_ptr<CashCtrlDocument> make(uint8_t type) {
    return std::make_shared<CashCtrlDocument>(type, device_data::modelData(),
                                              device_data::regData(), cashier);
  }

  // Opened in cycle 4 and closed with the amount on a drawer of `balance`.
  std::shared_ptr<CashCtrlDocument> closed(uint8_t type, int64_t kopecks, uint64_t balance) {
    FrStatus::setCycleNumber(4);
    FrStatus::setCash(balance);
    auto doc = make(type);
    EXPECT_EQ(doc->open(""), rc::kOk);
    uint16_t missing = 0;
    EXPECT_EQ(close(*doc, amountData(kopecks), missing), rc::kOk);
    return doc;
  }
};

// Each case runs close on a fresh document and checks the return code, the tag reported as
// missing, and the amount that is left. The cashier's name is checked first, then the data length
// (exactly 8 bytes), then the amount. Zero or a negative amount is kNoCash. A deposit above
// 100'000'000'000 kopecks is kCashInLimit. A withdrawal is bounded only by the drawer balance.
TEST_F(CashDocument, CloseChecksTheAmountInOrder) {
  struct Case {
    const char* name;
    uint8_t type;
    bool named;
    Bytes data;
    uint64_t balance;
    uint32_t result;
    uint16_t missingTag;
  };
  // 10000 kopecks is 100.00, so "withdrawal over the drawer" asks for 10001 against 10000 and is
  // refused.
  constexpr uint64_t kBalance = 10000;  // 100.00
  const Case cases[] = {
      {"deposit of 0.01", doc_type::kCashIn, true, amountData(1), 0, rc::kOk, 0},
      {"deposit at the limit", doc_type::kCashIn, true, amountData(100'000'000'000), 0, rc::kOk, 0},
      {"deposit over the limit", doc_type::kCashIn, true, amountData(100'000'000'001), 0,
       rc::kCashInLimit, 0},
      {"deposit of 0", doc_type::kCashIn, true, amountData(0), 0, rc::kNoCash, 0},
      {"negative deposit", doc_type::kCashIn, true, amountData(-100), 0, rc::kNoCash, 0},
      {"withdrawal of the whole drawer", doc_type::kCashOut, true, amountData(kBalance), kBalance,
       rc::kOk, 0},
      {"withdrawal over the drawer", doc_type::kCashOut, true, amountData(kBalance + 1), kBalance,
       rc::kNoCash, 0},
      {"withdrawal from an empty drawer", doc_type::kCashOut, true, amountData(1), 0, rc::kNoCash,
       0},
      {"negative withdrawal", doc_type::kCashOut, true, amountData(-1), kBalance, rc::kNoCash, 0},
      // The deposit limit does not bound a withdrawal.
      {"withdrawal above the deposit limit", doc_type::kCashOut, true, amountData(200'000'000'000),
       300'000'000'000, rc::kOk, 0},
      {"7 bytes", doc_type::kCashIn, true, amountData(100).substr(0, 7), 0, rc::kMissingData,
       11031},
      {"9 bytes", doc_type::kCashOut, true, amountData(100) + '\0', kBalance, rc::kMissingData,
       11031},
      {"no data", doc_type::kCashIn, true, "", 0, rc::kMissingData, 11031},
      {"no cashier name comes first", doc_type::kCashIn, false, "", 0, rc::kMissingData, 11021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FrStatus is set through static calls, so each case sets its own drawer balance instead of
    // inheriting the previous case's.
    FrStatus::setCash(c.balance);
    auto doc = make(c.type);
    // With an empty name, close reports tag 11021 even though the data is also empty, which shows
    // the name check runs before the amount's 11031.
    if (!c.named) doc->cashier().name.clear();
    uint16_t missing = 0;
    EXPECT_EQ(doc->close(1700000123, device.key, c.data, missing), c.result);
    EXPECT_EQ(missing, c.missingTag);
    EXPECT_EQ(doc->dateTime, 1700000123u);  // set before any check
    // On success the amount is the 8 bytes read as a little-endian int64, for example
    // amountData(10000) gives 100.00. On any refusal it stays 0.
    const int64_t expected = c.result == rc::kOk ? le::get<int64_t>(c.data, 0) : 0;
    EXPECT_EQ(doc->amount(), Decimal(100, expected));
    EXPECT_EQ(doc->amount().divisor(), 100u);
  }
}

// A refused close leaves the document usable: the amount stays 0.00, and a second close with 5000
// against a drawer of 5000 succeeds.
TEST_F(CashDocument, RefusedCloseKeepsTheDocumentForACorrectedAmount) {
  FrStatus::setCash(5000);
  auto doc = make(doc_type::kCashOut);
  uint16_t missing = 0;
  EXPECT_EQ(close(*doc, amountData(5001), missing), rc::kNoCash);
  EXPECT_EQ(doc->amount(), Decimal(100, int64_t{0}));
  EXPECT_EQ(close(*doc, amountData(5000), missing), rc::kOk);
  EXPECT_EQ(doc->amount(), Decimal(100, int64_t{5000}));
}

// cashMovement reports the direction from the type (true for kCashIn) and the amount in kopecks,
// as the archive receives them.
TEST_F(CashDocument, TellsTheArchiveDirectionAndKopecks) {
  bool deposit = false;
  uint64_t kopecks = 0;
  ASSERT_TRUE(closed(doc_type::kCashIn, 150000, 0)->cashMovement(deposit, kopecks));
  EXPECT_TRUE(deposit);
  EXPECT_EQ(kopecks, 150000u);

  ASSERT_TRUE(closed(doc_type::kCashOut, 10000, 10000)->cashMovement(deposit, kopecks));
  EXPECT_FALSE(deposit);
  EXPECT_EQ(kopecks, 10000u);
}

TEST_F(CashDocument, CloseReplyEndsWithCycleAndTheNewBalance) {
  auto doc = closed(doc_type::kCashIn, 5000, 10000);
  doc->fdNumber = 0x01020304;
  doc->fiscalSign = 0xA0B0C0D0;
  // The reply's last field is read from the drawer at call time, not from the amount. Setting
  // 15000 here yields 983A000000000000, that is 15000 as eight little-endian bytes, after the FD
  // number, sign, date and the two-byte cycle 4.
  FrStatus::setCash(15000);  // as the worker leaves it after the deposit
  EXPECT_EQ(doc->closeReply(), hex("04030201 D0C0B0A0 00F15365 0400 983A000000000000"));
}

// The amount is stored under tag 11031 as little-endian bytes with the high zero bytes dropped, so
// 15000 becomes 983A and 1 becomes 01. The cycle-number tag follows it as the record's final
// element.
TEST_F(CashDocument, StoredRecordEndsWithAmountThenCycle) {
  struct Case {
    int64_t kopecks;
    Bytes amountValue;
  };
  const Case cases[] = {
      {1, hex("01")},
      {15000, hex("983A")},
      {100'000'000'000, hex("00E8764817")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kopecks);
    auto doc = closed(doc_type::kCashIn, c.kopecks, 0);
    const Bytes record = store(*doc, 15);
    Bytes tail;
    Tlv(uint16_t{11031}, std::string_view(c.amountValue)).encodeTo(tail);
    Tlv(doc_tags::kCycleNumber, uint16_t{4}).encodeTo(tail);
    // The record must be longer than the expected tail, so the match below cannot pass on a record
    // made only of these two TLVs.
    ASSERT_GT(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
    // The record opens with the document type byte.
    EXPECT_EQ(record[0], doc_type::kCashIn);
  }
}

TEST_F(CashDocument, SignCoversTheAmountAsTextAndIsTheSameOnARetry) {
  auto doc = closed(doc_type::kCashOut, 150000, 200000);
  doc->fdNumber = 15;
  // The signed bytes are the registration check value, cycle 4 as u16, FD number 15, the close
  // time, then the amount as text. So 150000 kopecks is signed as "1500.00", not as binary.
  const Bytes signedData = doc->signData();
  Bytes expected;
  le::putU32(expected, doc->regData().checkValue());
  le::putU16(expected, 4);
  le::putU32(expected, 15);
  le::putU32(expected, 1700000000);
  expected += "1500.00";
  EXPECT_EQ(signedData, expected);

  const Bytes first = store(*doc, 15);
  const uint32_t sign = doc->fiscalSign;
  EXPECT_NE(sign, 0u);
  // Storing sets fiscalSign, but signData is unchanged, so verifySign can rebuild the same bytes
  // later.
  EXPECT_EQ(doc->signData(), signedData);  // the sign itself is not signed
  EXPECT_TRUE(doc->verifySign(device.key, device.model.serialText()));

  // A store that failed after finalize is retried with the same number.
  EXPECT_EQ(store(*doc, 15), first);
  EXPECT_EQ(doc->fiscalSign, sign);

  // Another amount is another sign.
  auto other = closed(doc_type::kCashOut, 150001, 200000);
  store(*other, 15);
  EXPECT_NE(other->fiscalSign, sign);
}

// finalize on a never-closed document computes a sign, then still refuses because the amount is
// 0.00, and the document stays incomplete.
TEST_F(CashDocument, NeverCompleteWithoutAnAmount) {
  FrStatus::setCycleNumber(4);
  auto doc = make(doc_type::kCashIn);  // never closed: 0.00
  doc->dateTime = board.now();
  Bytes record;
  DocDescriptor desc;
  EXPECT_FALSE(finalize(*doc, 15, 1, device.key, 0, record, desc));
  EXPECT_NE(doc->fiscalSign, 0u);  // signed, but still refused
  EXPECT_FALSE(doc->isComplete());
}

TEST_F(CashDocument, PrintsCycleUnderTheHeaderAndTheAmountAboveTheFooter) {
  auto doc = closed(doc_type::kCashIn, 150000, 0);
  store(*doc, 15);
  // The sign is overwritten after store so the footer shows it padded to ten digits, as ФП
  // 0000000305.
  doc->fiscalSign = 305;

  EXPECT_EQ(paperLines(doc->printHeader()),
            (std::vector<std::string>{"ООО \"Ромашка\"", "Магазин №1", "г. Москва, ул. Тверская, 1",
                                      "Внесение", "КАССИР Иванова", "", "СМЕНА 4"}));
  EXPECT_EQ(paperLines(doc->printFooter(true)),
            (std::vector<std::string>{"НАЛ. 1500.00", "ИНН 7701234567", "ФН 9999078900012345",
                                      "ДАТА 14.11.2023 22:13:20", "ФД 15 ОКТА-80-Ф 0012345678",
                                      "ФП 0000000305", "", "[cut]"}));

  // The amount stands out like a receipt's total.
  sim::EscPosDecoder decoder;
  // The decoder gets the code-page command first so that the Cyrillic footer decodes to text.
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(doc->printFooter(false));
  ASSERT_FALSE(decoder.lines().empty());
  EXPECT_TRUE(decoder.lines().front().doubleWidth);
  // With false the footer ends at the ФП line: no blank line and no cut.
  EXPECT_NE(decoder.lines().back().text.find("ФП"), std::string::npos);  // no cut

  auto out = closed(doc_type::kCashOut, 1, 1);
  // Index 3 of the header is the type title, after the three organisation lines.
  EXPECT_EQ(paperLines(out->printHeader())[3], "Выплата");
  EXPECT_EQ(paperLines(out->printFooter(false)).front(), "НАЛ. 0.01");
}

TEST_F(CashDocument, ControlTapeLines) {
  // 2550 kopecks prints as 25.50. The tape head joins the title with the FD number 42 given to
  // store.
  auto doc = closed(doc_type::kCashOut, 2550, 9999);
  store(*doc, 42);
  EXPECT_EQ(paperLines(doc->tapeHead()),
            (std::vector<std::string>{"Выплата ФД 42", "КАССИР Иванова"}));
  EXPECT_EQ(paperLines(doc->tapeTotals()),
            (std::vector<std::string>{"НАЛ. 25.50", "ДАТА 14.11.2023 22:13:20"}));
}

TEST_F(CashDocument, RestoredDocumentEqualsTheStoredOneAndPrintsTheSame) {
  for (uint8_t type : {doc_type::kCashIn, doc_type::kCashOut}) {
    SCOPED_TRACE(int{type});
    auto original = closed(type, 123456, 200000);
    const Bytes record = store(*original, 15);

    // restore rebuilds the document from the record alone. The dynamic_cast assertion below guards
    // the static_cast that follows.
    auto restored = restore(type, record);  // the cashier's name comes from the record
    ASSERT_NE(dynamic_cast<CashCtrlDocument*>(restored.get()), nullptr);
    auto& cash = static_cast<CashCtrlDocument&>(*restored);
    EXPECT_EQ(cash.amount(), Decimal(100, int64_t{123456}));
    // The restored record must equal the stored one byte for byte, so restore and store lose
    // nothing, including the sign.
    EXPECT_EQ(restored->storedTlv(), record);
    EXPECT_TRUE(restored->isComplete());
    EXPECT_TRUE(restored->verifySign(device.key, device.model.serialText()));
    EXPECT_EQ(restored->printHeader(), original->printHeader());
    EXPECT_EQ(restored->printFooter(true), original->printFooter(true));
  }
}

// clone yields a separate CashCtrlDocument with the same type, amount and record.
TEST_F(CashDocument, CloneCopiesTheAmountAndCopyToKeepsToItsType) {
  auto doc = closed(doc_type::kCashIn, 777, 0);
  store(*doc, 15);
  auto copy = std::dynamic_pointer_cast<CashCtrlDocument>(doc->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), doc.get());
  EXPECT_EQ(copy->type(), doc_type::kCashIn);
  EXPECT_EQ(copy->amount(), doc->amount());
  EXPECT_EQ(copy->storedTlv(), doc->storedTlv());

  auto withdrawal = make(doc_type::kCashOut);
  // copyTo into a withdrawal returns the target but moves neither the deposit's amount nor its FD
  // number.
  EXPECT_EQ(doc->copyTo(withdrawal), withdrawal);
  EXPECT_EQ(withdrawal->amount(), Decimal(100, int64_t{0}));
  EXPECT_EQ(withdrawal->fdNumber, 0u);
}

}  // namespace
