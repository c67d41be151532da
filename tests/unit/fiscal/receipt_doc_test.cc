// The receipt: opening by kind and right, items and text lines with their
// refusals and the size limit, payment and change at close, the replies,
// the stored record with its pieces and its restore, the fiscal sign, the
// counter contributions, copies, the printed forms, and a receipt stored in
// and loaded from a real archive.
#include "fiscal/receipt_doc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "platform/paths.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/document_fixture.h"
#include "tests/support/fake_env.h"
#include "tests/support/paper.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_util.h"

namespace {

using doc_testing::amountData;
using doc_testing::elementsOf;
using doc_testing::sealedModel;
using doc_testing::tagsOf;
using doc_testing::taxEntry;
using doc_testing::text;
using testing_support::hex;

// The one key used to seal the model and the registration, to sign at every close and finalize,
// and to verify afterwards, so every sign made here checks against it.
const Bytes kReceiptKey("0123456789ABCDEF", 16);
// The serial the model and registration are sealed with and that verifySign is given; the footer's
// ФД line prints it after the FD number.
const Bytes kReceiptSerial = "0012345678";
// The board's clock and every close in the fixture use the same instant, so dateTime and the
// printed date agree.
constexpr uint32_t kNow = 1717236000;  // 1 June 2024, 10:00 UTC

// A quantity with `digits` decimal places: quantity(3, 350) is 0.350 and quantity(0, 2) is 2. The
// refusal table passes digit counts of 8 and 30 through it unchanged.
Decimal quantity(int digits, int64_t mantissa) {
  Decimal q;
  q.setDigits(digits);
  q.setMantissa(mantissa);
  return q;
}

// Money in kopecks with two decimals, so rub(12345) compares equal to a total of 123.45.
Decimal rub(int64_t kopecks) {
  return Decimal(100, kopecks);
}

// Taxes 1 to 3 usable; 4 not set; 5 without a name, so not valid.
void setTaxes(RegData& reg) {
  // Slot i holds tax number i + 1. Items here name tax 1 for 20 % included, tax 2 for 10 %
  // included and tax 3 for the amount kind that prints as БЕЗ НДС.
  reg.setTax(0, taxEntry(TaxEntry::kKindIncluded, 2000, toCp866("НДС 20%")));
  reg.setTax(1, taxEntry(TaxEntry::kKindIncluded, 1000, toCp866("НДС 10%")));
  reg.setTax(2, taxEntry(TaxEntry::kKindAmount, 0, toCp866("БЕЗ НДС")));
  reg.setTax(3, TaxEntry::notSet());
  // Tax 5 gets a kind and a rate but no name, and an item naming it is refused with kBadTax.
  TaxEntry unnamed;
  unnamed.setKind(TaxEntry::kKindAdded);
  unnamed.setRate(1800);
  reg.setTax(4, unnamed);
}

// The fiscal number, INN, user name and place reappear on the printed header and footer. Sealing
// with the serial and key comes last, after the taxes are set. The sign test appends this
// registration's checkValue to the bytes it expects to be signed. The setters are checked with
// EXPECT because a helper that returns a value cannot ASSERT.
std::shared_ptr<const RegData> sealedReceiptReg() {
  auto reg = std::make_shared<RegData>();
  EXPECT_TRUE(reg->setFiscalNumber("9999078900012345"));
  EXPECT_TRUE(reg->setInn("7701234567"));
  EXPECT_TRUE(reg->setUserName(toCp866("ООО \"Ромашка\"")));
  EXPECT_TRUE(reg->setSettlementPlace(toCp866("Магазин №1")));
  EXPECT_TRUE(reg->setSettlementAddress(toCp866("г. Москва, ул. Тверская, 1")));
  reg->setRegTime(1690000000);
  setTaxes(*reg);
  EXPECT_TRUE(reg->seal(kReceiptSerial, kReceiptKey));
  return reg;
}

// The default rights let the fixture open all four main kinds. The open test passes narrower
// rights to get kNoRights.
Cashier cashier(uint16_t rights = Cashier::kRightSales | Cashier::kRightReturns) {
  return doc_testing::makeCashier(rights, "Иванова И.И.");
}

// The stored element of a section.
Bytes sectionElement(uint8_t number, const char* name = "") {
  // Encoded exactly as the section piece holds it, so tests can search the piece for it or compare
  // whole pieces. Section 1, never saved, encodes with an empty name.
  return Section{number, toCp866(name)}.toTlv().encode();
}

Tlv named(uint16_t tag, const char* utf8) {
  // UTF-8 source text turned into code page 866 before wrapping, the encoding the receipt stores
  // and prints.
  return text(tag, toCp866(utf8));
}

// An item element: name, price in kopecks, quantity, tax number, and more.
Tlv item(const char* name, uint64_t price, Decimal qty, uint8_t tax,
         std::initializer_list<Tlv> more = {}) {
  // The four fields a valid item needs are always present. `more` appends optional fields such as
  // section, discount, code, unit or note, in the order given.
  TlvList list{named(item_tags::kName, name), Tlv(item_tags::kPrice, price),
               Tlv(item_tags::kQuantity, qty), Tlv(item_tags::kTaxNumber, tax)};
  for (const Tlv& t : more) list.add(t);
  return Tlv(item_tags::kItem, list);
}

Tlv item(const char* name, uint64_t price, uint8_t tax = 3) {
  // One unit at the given price under tax 3 (БЕЗ НДС), with no section, so the item lands in
  // section 1.
  return item(name, price, quantity(0, 1), tax);
}

Tlv textLine(std::string_view text) {
  // The text goes in as passed, with no conversion. Callers that need Cyrillic convert with
  // toCp866 themselves.
  return Tlv(text_line_tags::kText, text);
}

Bytes payment(int64_t cash, int64_t cashless) {
  // The close data is the cash amount followed by the cashless one. Negative and huge values pass
  // through unchanged so the payment table can test how close judges them.
  return amountData(cash) + amountData(cashless);
}

// Nothing in the stream that the printer would not print. A 16-digit
// fiscal number fills its registration field and so reaches the printer
// with a NUL after it, which the printer skips; that one is let through.
void expectCleanStream(const sim::EscPosDecoder& decoder) {
  // Every other decoder diagnostic fails the current test. The helper does not stop it.
  for (const std::string& d : decoder.diagnostics()) {
    if (d != "control byte 00 ignored") ADD_FAILURE() << d;
  }
}

// Printed lines as the paper of a 60 mm roll shows them. The printer is
// switched to code page 866 before every print.
std::vector<std::string> rollLines(const Bytes& printed) {
  // The stream is primed with the code-page setting the device sends first. Cyrillic bytes then
  // decode as the roll would show them.
  sim::EscPosDecoder decoder(60);
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  expectCleanStream(decoder);
  std::vector<std::string> out;
  for (const sim::PaperLine& line : decoder.lines()) {
    // A cut shows as "[cut]", so expected line lists and golden files can show where the paper is
    // cut.
    std::string text = line.cut ? std::string("[cut]") : line.laidOut();
    // Trailing padding of left-aligned lines says nothing about the paper.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  return out;
}

// A printed line with its runs of blanks squeezed to one ("ИТОГО 123.45").
std::string squeeze(const std::string& line) {
  // Only the first blank of each run is kept. A right-aligned amount then compares as "ИТОГО
  // 123.45" whatever the padding, and a leading blank stays as one blank.
  std::string out;
  for (char c : line) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> squeezed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The whole paper, squeezed line by line, for comparing with short expected lists.
  for (const std::string& line : lines) out.push_back(squeeze(line));
  return out;
}

// The first line that starts with `start`, squeezed; empty when none does.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    // The line is compared on its first start.size() characters only. A line shorter than `start`
    // never matches.
    if (line.compare(0, start.size(), start) == 0) return squeeze(line);
  }
  return "";
}

// The fixture gives each test a fake board at kNow and a section and a discount table with two
// entries each. The shared status is set to cycle 3 with 11 receipts and 40.00 in the drawer, so a
// receipt opened here gets number 12.
class Receipt : public testing::Test {
 protected:
  void SetUp() override {
    // With UTC set, kNow prints as 10:00:00 whatever zone the host uses.
    setenv("TZ", "UTC", 1);
    tzset();
    board.setNow(kNow);
    board.makeDirectory("/nv");
    // The tables are loaded first, then the saves add sections 2 and 5 and discounts 3 and 4 only.
    // Section 1 stays unnamed and discount 7 stays absent, which later tests rely on.
    loadSections();
    loadDiscounts();
    ASSERT_TRUE(saveSection(Section{2, toCp866("Бакалея")}));
    ASSERT_TRUE(saveSection(Section{5, toCp866("Молочный отдел")}));
    // Discount 3 is 10 % (1000): 227.15 loses 22.72. Discount 4 takes a fixed 50.00 and carries
    // the title Купон.
    ASSERT_TRUE(saveDiscount(Discount{3, Discount::kTypePercent, 1000, {}}));
    ASSERT_TRUE(saveDiscount(Discount{4, Discount::kTypeSum, 5000, toCp866("Купон")}));
    // FrStatus is static and shared across tests, so it is reset before the values below are set.
    FrStatus::reset();
    FrStatus::setCycleNumber(3);
    // With 11 receipts in the cycle, open gives the new receipt number 12. The open test checks
    // this.
    FrStatus::setCycleReceipts(11);
    // The drawer holds 40.00. Purchase-kind closes are checked against FrStatus's cash, and
    // payment tests set their own amount.
    FrStatus::setCash(4000);
  }

  std::shared_ptr<ReceiptDoc> make(uint16_t rights = Cashier::kRightSales |
                                                     Cashier::kRightReturns) {
    // A receipt that is not opened yet: its kind is kNotSet until open succeeds.
    return std::make_shared<ReceiptDoc>(model, reg, cashier(rights));
  }
  // A receipt of the kind, opened.
  std::shared_ptr<ReceiptDoc> opened(uint8_t kind = receipt_kind::kSale) {
    auto doc = make();
    // Open's data is just the kind byte with no name after it, so the fixture cashier's name
    // stays.
    EXPECT_EQ(doc->open(Bytes(1, static_cast<char>(kind))), rc::kOk);
    return doc;
  }
  uint32_t add(ReceiptDoc& doc, const Tlv& element) {
    Bytes text;
    // The printed form that addData returns is thrown away; only the result code is returned.
    return doc.addData(element, text);
  }
  uint32_t close(ReceiptDoc& doc, int64_t cash, int64_t cashless) {
    uint16_t missing = 0;
    // The close time is always kNow and `missing` is thrown away. Tests that check either of them
    // call close directly.
    return doc.close(kNow, kReceiptKey, payment(cash, cashless), missing);
  }
  // A sale of one item of 123.45 under 20 % VAT.
  std::shared_ptr<ReceiptDoc> sale12345() {
    auto doc = opened();
    // Tax 1 is the 20 % included tax, and no section puts the item in section 1.
    EXPECT_EQ(add(*doc, item("Чай", 12345, quantity(0, 1), 1)), rc::kOk);
    return doc;
  }
  // Numbers, signs and serialises the closed receipt: its whole record.
  Bytes stored(ReceiptDoc& doc, uint32_t fdNumber = 1234) {
    Bytes record;
    DocDescriptor desc;
    // finalize gives the receipt this FD number, signs it and fills `record` with the common TLV.
    // The pieces (taxes, sections, one per item) are appended after it, and restore must read back
    // this concatenation.
    EXPECT_TRUE(finalize(doc, fdNumber, 1, kReceiptKey, 0, record, desc));
    for (const Bytes& piece : doc.storedPieces()) record += piece;
    return record;
  }
  // A new receipt fed with every element of a whole record.
  std::shared_ptr<ReceiptDoc> restored(const Bytes& record) {
    // A fresh receipt that is never opened. Everything it ends up holding comes from setStoredTag.
    auto back = std::make_shared<ReceiptDoc>(model, reg, cashier());
    testing::internal::CaptureStdout();  // the recomputed item elements are reported
    for (const Tlv& t : elementsOf(record)) back->setStoredTag(t);
    // The captured text is thrown away. It is only kept off the test output.
    testing::internal::GetCapturedStdout();
    return back;
  }

  testing_support::FakeEnv board;
  std::shared_ptr<const ModelData> model = sealedModel(kReceiptSerial, kReceiptKey);
  std::shared_ptr<const RegData> reg = sealedReceiptReg();
};

// ---- open ----------------------------------------------------------------

TEST_F(Receipt, OpenChecksTheKindAndTheCashiersRightForIt) {
  // One row per open attempt: the data sent, the cashier's rights, and the result expected.
  struct Case {
    const char* name;
    Bytes data;
    uint16_t rights;
    uint32_t result;
  };
  const uint16_t sales = Cashier::kRightSales;
  const uint16_t returns = Cashier::kRightReturns;
  // Empty data and kinds above 14 give kBadReceiptKind. Sale and purchase need the sales right,
  // and sale and purchase return need the returns right. Kinds 5 and 14 open with only the reports
  // right. A byte after the kind announces the name's length: "00 05 41 42" promises 5 bytes but
  // gives 2. The last row shows the right is judged first.
  const Case cases[] = {
      {"no data", "", sales, rc::kBadReceiptKind},
      {"kind 15", hex("0F"), sales, rc::kBadReceiptKind},
      {"kind 255", hex("FF"), sales, rc::kBadReceiptKind},
      {"sale", hex("00"), sales, rc::kOk},
      {"purchase", hex("01"), sales, rc::kOk},
      {"sale without the sales right", hex("00"), returns, rc::kNoRights},
      {"sale return without the returns right", hex("02"), sales, rc::kNoRights},
      {"purchase return", hex("03"), returns, rc::kOk},
      {"kind 5 needs no right", hex("05"), Cashier::kRightReports, rc::kOk},
      {"kind 14", hex("0E"), Cashier::kRightReports, rc::kOk},
      {"name shorter than announced", hex("00 05 41 42"), sales, rc::kCashierNameShort},
      {"right checked even when the name fails", hex("02 05 41 42"), sales, rc::kNoRights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own receipt, so one row's open cannot affect the next.
    auto doc = make(c.rights);
    EXPECT_EQ(doc->open(c.data), c.result);
  }
}

TEST_F(Receipt, OpenTakesTheNameCycleAndNextNumberAndCountsTheCommonPart) {
  auto doc = make();
  EXPECT_EQ(doc->kind(), receipt_kind::kNotSet);
  // Kind 3, a name length of 2, then "AB", which replaces the fixture cashier's name.
  ASSERT_EQ(doc->open(hex("03 02 41 42")), rc::kOk);
  EXPECT_EQ(doc->kind(), receipt_kind::kPurchaseReturn);
  EXPECT_EQ(doc->cashier().name, "AB");
  // The cycle comes from FrStatus's 3, and the number is its 11 receipts plus one.
  EXPECT_EQ(doc->cycleNumber, 3);
  EXPECT_EQ(doc->number(), 12);
  // Type byte, FD number, registration FD number, name, time, sign.
  EXPECT_EQ(doc->storedSize(), 1u + 8 + 8 + (4 + 2) + 8 + 8);
  // The number 12 shows low byte first as 0C00. Nothing has been added yet, so the field after it
  // and the eight trailing bytes are zero.
  EXPECT_EQ(doc->stateBytes(), hex("03 03 0C00 0000 0000000000000000"));
}

// ---- items and text lines ------------------------------------------------

TEST_F(Receipt, ItemsAddUpPerTaxAndSectionAndReturnTheirPrintedForm) {
  auto doc = opened();
  Bytes text;
  // A text line's reply is its own printed form.
  ASSERT_EQ(doc->addData(textLine("HELLO"), text), rc::kOk);
  EXPECT_EQ(text, doc->textLines().back().printText());
  // Milk: 89.90 × 2 = 179.80, in section 5, under tax 2.
  ASSERT_EQ(doc->addData(item("Молоко", 8990, quantity(0, 2), 2,
                              {Tlv(item_tags::kSectionNumber, uint8_t{5})}),
                         text),
            rc::kOk);
  EXPECT_EQ(text, doc->items().back().printText());
  // Cheese: 649.00 × 0.350 = 227.15. Discount 3 takes 10 %, which rounds to 22.72. There is no
  // section, so it goes to section 1.
  ASSERT_EQ(doc->addData(item("Сыр", 64900, quantity(3, 350), 2,
                              {Tlv(item_tags::kDiscountNumber, uint8_t{3})}),
                         text),
            rc::kOk);
  // Coffee: 459.00 less the fixed 50.00 of discount 4, in section 2, under tax 1.
  ASSERT_EQ(doc->addData(item("Кофе", 45900, quantity(0, 1), 1,
                              {Tlv(item_tags::kDiscountNumber, uint8_t{4}),
                               Tlv(item_tags::kSectionNumber, uint8_t{2})}),
                         text),
            rc::kOk);
  EXPECT_EQ(text, doc->items().back().printText());
  // Added after the third item, this line gets position 3.
  ASSERT_EQ(doc->addData(textLine("BYE"), text), rc::kOk);

  ASSERT_EQ(doc->items().size(), 3u);
  // 179.80 + (227.15 − 22.72) + (459.00 − 50.00)
  EXPECT_EQ(doc->total(), rub(79323));
  EXPECT_EQ(doc->items()[1].discountAmount(), rub(2272));
  // Keyed by tax number. Tax 2 gathers 16.34 from the milk and 18.58 from the cheese.
  const std::map<uint8_t, Decimal> taxes{{1, rub(6818)}, {2, rub(1634 + 1858)}};
  EXPECT_EQ(doc->taxSums(), taxes);
  // Section 1 holds the cheese's 204.43 after its discount, section 2 the coffee's 409.00, and
  // section 5 the milk's 179.80.
  const std::map<uint8_t, Decimal> sections{{1, rub(20443)}, {2, rub(40900)}, {5, rub(17980)}};
  EXPECT_EQ(doc->sectionSums(), sections);
  // A text line sits before the item with the index of its position.
  ASSERT_EQ(doc->textLines().size(), 2u);
  // HELLO came before any item, so its position is 0. BYE came after three items, so its position
  // is 3.
  EXPECT_EQ(doc->textLines()[0].position, 0);
  EXPECT_EQ(doc->textLines()[1].position, 3);
  // With three items, the field after the number reads 0300. The last eight bytes are 79323 low
  // byte first, which is the total 793.23.
  EXPECT_EQ(doc->stateBytes(), hex("03 00 0C00 0300") + Bytes(hex("DB35 0100 0000 0000")));
}

TEST_F(Receipt, ItemWithoutASectionOrWithSectionZeroGoesToSectionOne) {
  auto doc = opened();
  // No section field at all.
  ASSERT_EQ(add(*doc, item("A", 100)), rc::kOk);
  ASSERT_EQ(
      add(*doc, item("B", 200, quantity(0, 1), 3, {Tlv(item_tags::kSectionNumber, uint8_t{0})})),
      rc::kOk);
  // A number of another length counts as none.
  ASSERT_EQ(
      add(*doc, item("C", 400, quantity(0, 1), 3, {Tlv(item_tags::kSectionNumber, uint16_t{2})})),
      rc::kOk);
  // Every item's section record points at section 1.
  for (const ReceiptOperation& op : doc->items()) {
    ASSERT_NE(op.section, nullptr);
    EXPECT_EQ(op.section->number, 1);
  }
  // 1.00 + 2.00 + 4.00, all in section 1.
  EXPECT_EQ(doc->sectionSums(), (std::map<uint8_t, Decimal>{{1, rub(700)}}));
}

// A row of the refusal table: a name for the test, the element to add, and the code it must be
// refused with.
struct RefusalCase {
  const char* name;
  Tlv element;
  uint32_t result;
};

// Runs each row on the Receipt fixture, with its tables and status.
class ReceiptRefusal : public Receipt, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ReceiptRefusal, LeavesTheReceiptAsItWas) {
  auto doc = opened();
  // One accepted item first, so the test checks that an existing state survives the refusal, not
  // just an empty receipt.
  ASSERT_EQ(add(*doc, item("Первый", 1000)), rc::kOk);
  const Bytes before = doc->storedTlv();
  const uint32_t size = doc->storedSize();
  // The text is filled beforehand, so the test sees a refusal empty it.
  Bytes text = "left over";
  // Some refusals print a report of an unknown tag. It is captured here to keep the test output
  // quiet.
  testing::internal::CaptureStdout();
  EXPECT_EQ(doc->addData(GetParam().element, text), GetParam().result);
  testing::internal::GetCapturedStdout();
  // Every visible part is compared: the reply, the items, the lines, the total, the tax and
  // section sums, the counted size and the stored bytes.
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(doc->items().size(), 1u);
  EXPECT_TRUE(doc->textLines().empty());
  EXPECT_EQ(doc->total(), rub(1000));
  EXPECT_EQ(doc->taxSums().size(), 1u);
  EXPECT_EQ(doc->sectionSums().size(), 1u);
  EXPECT_EQ(doc->storedSize(), size);
  EXPECT_EQ(doc->storedTlv(), before);
}

// PriceTimesQuantityOverflows is 2^62 × 2 = 2^63, one past the int64 range. TotalOverflows adds
// INT64_MAX − 999 to the first item's 1000, one kopeck past INT64_MAX. FixedDiscountAboveTheAmount
// takes 50.00 off 30.00. Discount 7 was never saved. Taxes 4 and 5 are setTaxes' unset and unnamed
// entries. A cashier name or a total sent as an element is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptRefusal,
    testing::Values(
        RefusalCase{"ItemWithoutElements", Tlv(item_tags::kItem, std::string_view()),
                    rc::kMalformed},
        RefusalCase{"ItemDamaged",
                    Tlv(item_tags::kItem, std::string_view("\x16\x2B\x05\x00"
                                                           "AB",
                                                           6)),
                    rc::kMalformed},
        RefusalCase{"UnknownElementInAnItem",
                    item("A", 100, quantity(0, 1), 3, {Tlv(uint16_t{11102}, uint8_t{1})}),
                    rc::kWrongLength},
        RefusalCase{"CashierName", Tlv(doc_tags::kCashierName, std::string_view("PETROV")),
                    rc::kElementNotAccepted},
        RefusalCase{"OtherTag", Tlv(receipt_tags::kTotal, uint64_t{5}), rc::kElementNotAccepted},
        RefusalCase{
            "SectionAbove20",
            item("A", 100, quantity(0, 1), 3, {Tlv(item_tags::kSectionNumber, uint8_t{21})}),
            rc::kBadSection},
        RefusalCase{
            "DiscountZero",
            item("A", 100, quantity(0, 1), 3, {Tlv(item_tags::kDiscountNumber, uint8_t{0})}),
            rc::kBadDiscount},
        RefusalCase{
            "DiscountAbove20",
            item("A", 100, quantity(0, 1), 3, {Tlv(item_tags::kDiscountNumber, uint8_t{21})}),
            rc::kBadDiscount},
        RefusalCase{
            "DiscountNotInTheTable",
            item("A", 100, quantity(0, 1), 3, {Tlv(item_tags::kDiscountNumber, uint8_t{7})}),
            rc::kBadDiscount},
        RefusalCase{"TaxZero", item("A", 100, 0), rc::kBadTax},
        RefusalCase{"TaxSix", item("A", 100, 6), rc::kBadTax},
        RefusalCase{"TaxNotSet", item("A", 100, 4), rc::kBadTax},
        RefusalCase{"TaxWithoutName", item("A", 100, 5), rc::kBadTax},
        RefusalCase{"NoTax",
                    Tlv(item_tags::kItem, TlvList{Tlv(item_tags::kName, std::string_view("A")),
                                                  Tlv(item_tags::kQuantity, quantity(0, 1))}),
                    rc::kBadItem},
        RefusalCase{"NoName",
                    Tlv(item_tags::kItem, TlvList{Tlv(item_tags::kTaxNumber, uint8_t{3}),
                                                  Tlv(item_tags::kQuantity, quantity(0, 1))}),
                    rc::kBadItem},
        RefusalCase{"QuantityZero", item("A", 100, quantity(3, 0), 3), rc::kBadItem},
        RefusalCase{"QuantityEightDigits", item("A", 100, quantity(8, 100000000), 3), rc::kBadItem},
        RefusalCase{"QuantityThirtyDigits", item("A", 100, quantity(30, 1), 3), rc::kBadItem},
        RefusalCase{"PriceTopBitSet", item("A", UINT64_MAX - 99, quantity(0, 1), 3), rc::kBadItem},
        RefusalCase{
            "DiscountSumTopBitSet",
            item("A", 100, quantity(0, 1), 3, {Tlv(item_tags::kDiscountSum, uint64_t{1} << 63)}),
            rc::kBadItem},
        RefusalCase{"PriceTimesQuantityOverflows", item("A", uint64_t{1} << 62, quantity(0, 2), 3),
                    rc::kBadItem},
        RefusalCase{
            "FixedDiscountAboveTheAmount",
            item("A", 3000, quantity(0, 1), 3, {Tlv(item_tags::kDiscountNumber, uint8_t{4})}),
            rc::kBadItem},
        RefusalCase{"TotalOverflows", item("A", INT64_MAX - 999, quantity(0, 1), 3), rc::kBadItem}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(Receipt, UnknownElementInAnItemIsReported) {
  auto doc = opened();
  testing::internal::CaptureStdout();
  // An item with an extra field under tag 11111, whose value is two bytes.
  EXPECT_EQ(add(*doc, item("A", 100, quantity(0, 1), 3,
                           {Tlv(uint16_t{11111}, std::string_view("\x01\xAB", 2))})),
            rc::kWrongLength);
  // The report is one line: the tag in decimal and its value in hex.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UNKNOWN TAG 11111 01AB\n");
}

TEST_F(Receipt, RecordsLookedUpForARefusedItemStayWithTheReceipt) {
  auto doc = opened();
  // Tax 2 and section 5 are looked up, then the quantity makes it invalid.
  ASSERT_EQ(
      add(*doc, item("A", 100, quantity(0, 0), 2, {Tlv(item_tags::kSectionNumber, uint8_t{5})})),
      rc::kBadItem);
  ASSERT_EQ(add(*doc, item("B", 100)), rc::kOk);
  // The tax piece carries tax 2 with 0.00; the footer prints no line for it.
  const Bytes pieceOfTax2 = reg->tax(1).toTlvWithAmount(1, rub(0)).encode();
  EXPECT_NE(doc->taxPiece().find(pieceOfTax2), Bytes::npos);
  EXPECT_NE(doc->sectionPiece().find(sectionElement(5, "Молочный отдел")), Bytes::npos);
  ASSERT_EQ(close(*doc, 0, 0), rc::kOk);
  const std::vector<std::string> footer = rollLines(doc->printFooter(false));
  // A tax whose amount is 0.00 gets no footer line. B's 1.00 under tax 3 does get one.
  EXPECT_EQ(lineStarting(footer, "НДС 10%"), "");
  EXPECT_EQ(lineStarting(footer, "БЕЗ НДС"), "БЕЗ НДС 1.00");
}

// ---- the size limit --------------------------------------------------------

// Adds text lines until the counted size is exactly `target`. A stored line
// takes 13 bytes besides its text of at most 256.
void fillTo(ReceiptDoc& doc, uint32_t target) {
  Bytes text;
  while (doc.storedSize() < target) {
    // The gap still to fill before reaching `target`.
    const uint32_t rest = target - doc.storedSize();
    // A stored line is 13 bytes plus at least one byte of text, since an empty line is not stored.
    // A gap under 14 therefore can never be filled.
    ASSERT_GE(rest, 14u);
    // A full 256-byte line takes 269 bytes, and is used only when 14 or more stay after it (rest ≥
    // 283). When rest is 270 to 282, a 100-byte line (113) leaves 157 to 169. Otherwise the line
    // is sized to land exactly: rest 275 takes 100, then the 162 left take 149.
    const size_t length = rest >= 13 + 256 + 14 ? 256 : rest > 13 + 256 ? 100 : rest - 13;
    ASSERT_EQ(doc.addData(textLine(Bytes(length, 'T')), text), rc::kOk);
  }
  ASSERT_EQ(doc.storedSize(), target);
}

// A valid item element whose value is exactly `length` bytes long.
Tlv itemOfLength(size_t length) {
  // Four long text fields take most of the room. The note added below then pads the value to
  // exactly `length`.
  TlvList list{Tlv(item_tags::kCode, std::string_view(Bytes(127, '1'))),
               Tlv(item_tags::kExtraCode, std::string_view(Bytes(127, '2'))),
               Tlv(item_tags::kName, std::string_view(Bytes(127, 'N'))),
               Tlv(item_tags::kUnit, std::string_view(Bytes(15, 'u'))),
               Tlv(item_tags::kTaxNumber, uint8_t{3}),
               Tlv(item_tags::kQuantity, quantity(0, 1)),
               Tlv(item_tags::kPrice, uint64_t{100})};
  const size_t used = list.encode().size();
  // The note's head counts 4 bytes, so its text is length − used − 4.
  list.add(Tlv(item_tags::kNote, std::string_view(Bytes(length - used - 4, 'n'))));
  Tlv out(item_tags::kItem, list);
  // Checks this helper's own arithmetic, not the receipt.
  EXPECT_EQ(out.length(), length);
  return out;
}

TEST_F(Receipt, ElementIsRefusedWhenTheRecordWouldReachTheLimit) {
  auto doc = opened();
  // Text lines bring the counted size to exactly 24000 before the elements under test arrive.
  fillTo(*doc, 24000);
  // The limit is judged on the incoming length. The 573-byte text line would be stored cut to 256,
  // yet it is refused just like the item. 572 is the longest value accepted at this size.
  EXPECT_EQ(add(*doc, itemOfLength(573)), rc::kRecordTooLong);
  EXPECT_EQ(add(*doc, textLine(Bytes(573, 'T'))), rc::kRecordTooLong);
  // Neither refusal changed the size or added an item.
  EXPECT_EQ(doc->storedSize(), 24000u);
  EXPECT_TRUE(doc->items().empty());
  ASSERT_EQ(add(*doc, itemOfLength(572)), rc::kOk);
  // Counted at its stored length: its note is cut to 256 bytes, and the
  // sum and section are added.
  EXPECT_EQ(doc->storedSize(), 24000u + doc->items()[0].toTlv().encode().size());
  // Once the item is counted at its stored form, even a one-byte text line is refused.
  EXPECT_EQ(add(*doc, textLine("X")), rc::kRecordTooLong);
}

TEST_F(Receipt, TextLinesCountAtTheirStoredLength) {
  auto doc = opened();
  const uint32_t start = doc->storedSize();
  // 16 = a 4-byte container head, a 5-byte position element, and a 4-byte text head plus 3 bytes
  // of text. Every stored line thus costs 13 bytes plus its text.
  ASSERT_EQ(add(*doc, textLine("ABC")), rc::kOk);
  EXPECT_EQ(doc->storedSize(), start + 16);  // container, position, text
  // A text over 256 bytes is cut to 256 before it is stored and counted.
  ASSERT_EQ(add(*doc, textLine(Bytes(300, 'L'))), rc::kOk);
  EXPECT_EQ(doc->textLines().back().text.size(), 256u);
  EXPECT_EQ(doc->storedSize(), start + 16 + 13 + 256);
  // An empty line is printed but never stored.
  ASSERT_EQ(add(*doc, textLine("")), rc::kOk);
  EXPECT_EQ(doc->storedSize(), start + 16 + 13 + 256);
}

// ---- close ------------------------------------------------------------------

TEST_F(Receipt, SalePaidWith200GivesChangeAndTheReplies) {
  auto doc = sale12345();
  // 200.00 in cash for a total of 123.45.
  ASSERT_EQ(close(*doc, 20000, 0), rc::kOk);
  EXPECT_EQ(doc->total(), rub(12345));
  // 200.00 − 123.45 = 76.55.
  EXPECT_EQ(doc->change(), rub(7655));
  EXPECT_EQ(doc->cash(), rub(12345));  // what stays in the drawer
  EXPECT_EQ(doc->cashless(), rub(0));
  EXPECT_EQ(doc->dateTime, kNow);
  // The FD number and the sign are set by hand to show their byte order in the reply.
  doc->fdNumber = 0x01020304;
  doc->fiscalSign = 0xA0B0C0D0;
  // 0x01020304 and 0xA0B0C0D0 come low byte first. 20F15A66 is kNow, 0x665AF120. 3930 is 12345 and
  // E71D is the change of 7655, each low byte first.
  EXPECT_EQ(doc->closeReply(), hex("04030201 D0C0B0A0") + Bytes(hex("20F15A66")) +
                                   hex("0300 0C00 3930000000000000 E71D000000000000"));
  // After close, the field after the number reads 0100 for the one item, and the total 12345
  // follows.
  EXPECT_EQ(doc->stateBytes(), hex("03 00 0C00 0100 3930000000000000"));
}

struct PaymentCase {
  const char* name;
  uint8_t kind;
  int64_t total;
  // What FrStatus holds in the drawer before the receipt is opened.
  uint64_t drawer;
  int64_t cash;
  int64_t cashless;
  uint32_t result;
  int64_t cashAfter;  // on success
  int64_t change;
};

class ReceiptPayment : public Receipt, public testing::WithParamInterface<PaymentCase> {};

TEST_P(ReceiptPayment, ChecksAndSplitsThePayment) {
  const PaymentCase& c = GetParam();
  // The drawer is set before open and close read the status.
  FrStatus::setCash(c.drawer);
  auto doc = opened(c.kind);
  // A single item priced at the whole total, under tax 3.
  ASSERT_EQ(add(*doc, item("A", static_cast<uint64_t>(c.total))), rc::kOk);
  EXPECT_EQ(close(*doc, c.cash, c.cashless), c.result);
  if (c.result == rc::kOk) {
    EXPECT_EQ(doc->cash(), rub(c.cashAfter));
    EXPECT_EQ(doc->cashless(), rub(c.cashless));
    EXPECT_EQ(doc->change(), rub(c.change));
    // Whatever the split, cash kept plus cashless equals the total. Change is the cash paid beyond
    // that.
    EXPECT_EQ(doc->cash().mantissa() + doc->cashless().mantissa(), c.total);
  } else {
    // A refused close leaves the payment as it was.
    EXPECT_EQ(doc->cash(), rub(0));
    EXPECT_EQ(doc->cashless(), rub(0));
    EXPECT_EQ(doc->change(), rub(0));
    EXPECT_EQ(doc->total(), rub(c.total));
  }
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Cash 0 and cashless 0 mean exact cash: ExactCash keeps 123.45. 150.00 + 23.45 keeps 100.00 and
// gives 50.00 back. Cashless may never be above the total or below zero. kMax in cash plus 1.00 by
// card keeps 122.45. Sale totals above 100000000000 kopecks are refused. Purchases refuse any
// overpayment and any cash beyond the drawer, even when it is exact. Kind 5 has no cap.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptPayment,
    testing::Values(
        PaymentCase{"ExactCash", 0, 12345, 0, 0, 0, rc::kOk, 12345, 0},
        PaymentCase{"CashWithChange", 0, 12345, 0, 20000, 0, rc::kOk, 12345, 7655},
        PaymentCase{"ExactCard", 0, 12345, 0, 0, 12345, rc::kOk, 0, 0},
        PaymentCase{"Mixed", 0, 12345, 0, 10000, 2345, rc::kOk, 10000, 0},
        PaymentCase{"MixedWithChange", 0, 12345, 0, 15000, 2345, rc::kOk, 10000, 5000},
        PaymentCase{"Underpaid", 0, 12345, 0, 10000, 2344, rc::kUnderpaid, 0, 0},
        PaymentCase{"CashlessAboveTotal", 0, 12345, 0, 0, 13000, rc::kOverpaid, 0, 0},
        // Negative parts that add up to the total are still refused.
        PaymentCase{"NegativeCash", 0, 12345, 0, -1, 12346, rc::kOverpaid, 0, 0},
        PaymentCase{"NegativeCashless", 0, 12345, 0, 12346, -1, rc::kOverpaid, 0, 0},
        // Parts whose sum would wrap are judged by what they are.
        PaymentCase{"HugeCashlessDoesNotWrap", 0, 12345, 0, 100, kMax, rc::kOverpaid, 0, 0},
        PaymentCase{"HugeCashDoesNotWrap", 0, 12345, 0, kMax, 100, rc::kOk, 12245, kMax - 12245},
        PaymentCase{"IncomeTotalAtTheLimit", 0, 100000000000, 0, 0, 0, rc::kOk, 100000000000, 0},
        PaymentCase{"IncomeTotalAboveTheLimit", 0, 100000000001, 0, 0, 0, rc::kOverpaid, 0, 0},
        PaymentCase{"PurchaseReturnGivesChange", 3, 5000, 0, 6000, 0, rc::kOk, 5000, 1000},
        PaymentCase{"PurchaseOverpaid", 1, 5000, 9000, 6000, 0, rc::kOverpaid, 0, 0},
        PaymentCase{"PurchaseAboveTheDrawer", 1, 5000, 4000, 5000, 0, rc::kNoCash, 0, 0},
        PaymentCase{"PurchaseExactCashAboveTheDrawer", 1, 5000, 4000, 0, 0, rc::kNoCash, 0, 0},
        PaymentCase{"PurchaseFromAFullDrawer", 1, 5000, 5000, 5000, 0, rc::kOk, 5000, 0},
        PaymentCase{"PurchaseByCardNeedsNoDrawer", 1, 5000, 0, 0, 5000, rc::kOk, 0, 0},
        PaymentCase{"SaleReturnOverpaid", 2, 5000, 9000, 5000, 1, rc::kOverpaid, 0, 0},
        PaymentCase{"Kind5Overpaid", 5, 5000, 9000, 6000, 0, rc::kOverpaid, 0, 0},
        PaymentCase{"Kind5HasNoTotalLimit", 5, 200000000000, 0, 0, 200000000000, rc::kOk, 0, 0}),
    [](const testing::TestParamInfo<PaymentCase>& info) { return std::string(info.param.name); });

TEST_F(Receipt, CloseAsksForWhatIsMissingAndCanBeRepeated) {
  struct Case {
    const char* name;
    Bytes data;
    uint16_t missing;
  };
  // Data shorter than 8 bytes asks for the cash amount. From 8 up to at least 17 bytes, it asks
  // for the cashless amount.
  const Case cases[] = {
      {"no data", "", receipt_tags::kCash},
      {"7 bytes", Bytes(7, '\0'), receipt_tags::kCash},
      {"8 bytes", Bytes(8, '\0'), receipt_tags::kCashless},
      {"9 bytes", Bytes(9, '\0'), receipt_tags::kCashless},
      {"17 bytes", Bytes(17, '\0'), receipt_tags::kCashless},
  };
  auto doc = sale12345();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t missing = 0;
    // Each refused close still stamps the time it was given, so dateTime follows the latest
    // attempt.
    EXPECT_EQ(doc->close(kNow + 5, kReceiptKey, c.data, missing), rc::kMissingData);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(doc->dateTime, kNow + 5);
  }
  uint16_t missing = 0;
  auto empty = opened();
  // A receipt with no items asks for the item tag.
  EXPECT_EQ(empty->close(kNow, kReceiptKey, payment(0, 0), missing), rc::kMissingData);
  EXPECT_EQ(missing, item_tags::kItem);

  // Emptying the cashier's name through the reference makes close ask for the name.
  doc->cashier().name.clear();
  EXPECT_EQ(doc->close(kNow, kReceiptKey, payment(0, 0), missing), rc::kMissingData);
  EXPECT_EQ(missing, doc_tags::kCashierName);
  doc->cashier().name = "X";
  // An underpaid refusal does not prevent a later close of the same receipt, which keeps the later
  // time.
  EXPECT_EQ(doc->close(kNow, kReceiptKey, payment(10000, 0), missing), rc::kUnderpaid);
  EXPECT_EQ(doc->close(kNow + 9, kReceiptKey, payment(20000, 0), missing), rc::kOk);
  EXPECT_EQ(doc->dateTime, kNow + 9);
  EXPECT_EQ(doc->change(), rub(7655));
}

TEST_F(Receipt, ReceiptNeverOpenedCannotClose) {
  auto doc = make();
  // addData accepts an item while the kind is still kNotSet. The kind is first checked at close.
  ASSERT_EQ(add(*doc, item("A", 100)), rc::kOk);
  EXPECT_EQ(close(*doc, 0, 0), rc::kBadReceiptKind);
}

// ---- stored record, pieces and sign ----------------------------------------

TEST_F(Receipt, StoredRecordHoldsTheCommonPartThenTheReceiptsElements) {
  auto doc = opened();
  // An empty line is printed, but it is never stored and never counted.
  ASSERT_EQ(add(*doc, textLine("")), rc::kOk);  // not stored
  ASSERT_EQ(add(*doc, textLine("TOP")), rc::kOk);
  ASSERT_EQ(add(*doc, item("A", 12345)), rc::kOk);
  // 200.00 in cash and 3.45 by card for 123.45: 120.00 cash is kept and 80.00 is given back.
  ASSERT_EQ(close(*doc, 20000, 345), rc::kOk);
  const std::vector<Tlv> elements = elementsOf(doc->storedTlv());
  EXPECT_EQ(doc->storedTlv()[0], '\x03');
  // The common part comes first, then the receipt's own elements, in a fixed order that ends with
  // the stored text lines.
  const std::vector<uint16_t> expected{11040, 12117, 11021, 11012, 11077, 11042, 11020,
                                       11031, 11081, 11019, 11038, 11054, 12118};
  ASSERT_EQ(tagsOf(elements), expected);
  EXPECT_EQ(elements[5].value(), hex("0C00"));
  EXPECT_EQ(elements[6].value(), hex("3930"));  // total 123.45
  EXPECT_EQ(elements[7].value(), hex("E02E"));  // cash kept 120.00
  EXPECT_EQ(elements[8].value(), hex("5901"));  // cashless 3.45
  EXPECT_EQ(elements[9].value(), hex("401F"));  // change 80.00
  EXPECT_EQ(elements[10].value(), hex("0300"));
  EXPECT_EQ(elements[11].value(), hex("00"));
  // The last element is TOP's stored line. The empty line is textLines()[0] and was only printed.
  EXPECT_EQ(elements[12], doc->textLines()[1].toTlv());

  // Exact card payment: no cash, no change element.
  auto card = sale12345();
  ASSERT_EQ(close(*card, 0, 12345), rc::kOk);
  const std::vector<uint16_t> cardTags{11040, 12117, 11021, 11012, 11077,
                                       11042, 11020, 11081, 11038, 11054};
  EXPECT_EQ(tagsOf(elementsOf(card->storedTlv())), cardTags);
}

TEST_F(Receipt, PiecesAreTaxesThenSectionsThenOneItemEach) {
  auto doc = opened();
  ASSERT_EQ(
      add(*doc, item("A", 1000, quantity(0, 1), 2, {Tlv(item_tags::kSectionNumber, uint8_t{5})})),
      rc::kOk);
  ASSERT_EQ(add(*doc, item("B", 2000, quantity(0, 1), 1)), rc::kOk);
  ASSERT_EQ(
      add(*doc, item("C", 3000, quantity(0, 1), 2, {Tlv(item_tags::kSectionNumber, uint8_t{2})})),
      rc::kOk);
  // Taxes in tax-number order. Tax 1 holds 3.33 from B. Tax 2 gathers 0.91 from A and 2.73 from C.
  const Bytes taxes = reg->tax(0).toTlvWithAmount(0, rub(333)).encode() +
                      reg->tax(1).toTlvWithAmount(1, rub(91 + 273)).encode();
  EXPECT_EQ(doc->taxPiece(), taxes);
  // Sections by number, not in order of first use. Section 1, from B, has an empty name.
  const Bytes sections =
      sectionElement(1) + sectionElement(2, "Бакалея") + sectionElement(5, "Молочный отдел");
  EXPECT_EQ(doc->sectionPiece(), sections);

  const std::vector<Bytes> pieces = doc->storedPieces();
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0], taxes);
  EXPECT_EQ(pieces[1], sections);
  // firstItemPiece starts the walk and nextItemPiece moves on. Past the end, the walk returns
  // empty bytes until firstItemPiece starts it over.
  EXPECT_EQ(doc->firstItemPiece(), pieces[2]);
  EXPECT_EQ(doc->nextItemPiece(), pieces[3]);
  EXPECT_EQ(doc->nextItemPiece(), pieces[4]);
  EXPECT_EQ(doc->nextItemPiece(), Bytes());
  EXPECT_EQ(doc->nextItemPiece(), Bytes());
  EXPECT_EQ(doc->firstItemPiece(), pieces[2]);  // starts over
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pieces[2 + i], doc->items()[i].toTlv().encode());
}

TEST_F(Receipt, SignIsMadeOverTheRecordWithItsSignAtZeroOnEveryAttempt) {
  auto doc = sale12345();
  ASSERT_EQ(close(*doc, 0, 0), rc::kOk);
  Bytes record;
  DocDescriptor desc;
  // finalize numbers and signs the receipt and returns the record with its sign element filled in.
  ASSERT_TRUE(finalize(*doc, 1234, 1, kReceiptKey, 0, record, desc));
  const uint32_t sign = doc->fiscalSign;
  ASSERT_NE(sign, 0u);
  EXPECT_NE(record.find(Tlv(doc_tags::kFiscalSign, sign).encode()), Bytes::npos);

  // The signed bytes are the record with 0 in the sign, then the check value.
  Bytes expected = record;
  const Bytes signElement = Tlv(doc_tags::kFiscalSign, sign).encode();
  expected.replace(expected.find(signElement), signElement.size(),
                   Tlv(doc_tags::kFiscalSign, uint32_t{0}).encode());
  le::putU32(expected, reg->checkValue());
  EXPECT_EQ(doc->signData(), expected);
  EXPECT_TRUE(doc->verifySign(kReceiptKey, kReceiptSerial));

  // A store that failed after signing is retried: the same sign again.
  Bytes again;
  // A second finalize gives the same sign and the same bytes, so a retried store writes the same
  // record.
  ASSERT_TRUE(finalize(*doc, 1234, 1, kReceiptKey, 0, again, desc));
  EXPECT_EQ(doc->fiscalSign, sign);
  EXPECT_EQ(again, record);

  // A changed record no longer verifies.
  EXPECT_EQ(add(*doc, item("B", 1)), rc::kOk);
  EXPECT_FALSE(doc->verifySign(kReceiptKey, kReceiptSerial));
}

TEST_F(Receipt, IsCompleteOnlyWithANumber) {
  auto doc = sale12345();
  ASSERT_EQ(close(*doc, 0, 0), rc::kOk);
  Bytes record;
  DocDescriptor desc;
  // FD number 7 with a nonzero receipt number: finalize succeeds.
  ASSERT_TRUE(finalize(*doc, 7, 1, kReceiptKey, 0, record, desc));
  EXPECT_TRUE(doc->isComplete());
  EXPECT_EQ(doc->maxStoredSize(), 32768u);
  // 65535 receipts in the cycle: open adds one, and the number wraps to 0.
  FrStatus::setCycleReceipts(65535);  // the next number wraps to 0
  auto zero = opened();
  ASSERT_EQ(zero->number(), 0);
  ASSERT_EQ(add(*zero, item("A", 100)), rc::kOk);
  ASSERT_EQ(close(*zero, 0, 0), rc::kOk);
  // A receipt numbered 0 closes, but finalize refuses it.
  EXPECT_FALSE(finalize(*zero, 8, 1, kReceiptKey, 0, record, desc));
}

TEST_F(Receipt, RestoredReceiptEqualsTheStoredOne) {
  auto doc = opened();
  ASSERT_EQ(add(*doc, textLine("FIRST")), rc::kOk);
  // Milk with a code and a unit in code page 866, 179.80 in section 5.
  ASSERT_EQ(add(*doc, item("Молоко", 8990, quantity(0, 2), 2,
                           {Tlv(item_tags::kSectionNumber, uint8_t{5}),
                            Tlv(item_tags::kCode, std::string_view("4607")),
                            named(item_tags::kUnit, "шт")})),
            rc::kOk);
  ASSERT_EQ(add(*doc, item("Сыр", 64900, quantity(3, 350), 2,
                           {Tlv(item_tags::kDiscountNumber, uint8_t{3}),
                            named(item_tags::kNote, "весовой")})),
            rc::kOk);
  // Coffee with an explicit discount sum of 50.00 rather than a table discount.
  ASSERT_EQ(add(*doc, item("Кофе", 45900, quantity(0, 1), 1,
                           {Tlv(item_tags::kDiscountSum, uint64_t{5000})})),
            rc::kOk);
  ASSERT_EQ(add(*doc, textLine("LAST")), rc::kOk);
  // The total is 793.23. Paid with 500.00 cash and 400.00 by card, so 393.23 cash is kept and
  // 106.77 is given back.
  ASSERT_EQ(close(*doc, 50000, 40000), rc::kOk);
  const Bytes record = stored(*doc);

  // The receipt is rebuilt from the record bytes alone.
  auto back = restored(record);
  EXPECT_EQ(back->kind(), doc->kind());
  EXPECT_EQ(back->number(), doc->number());
  EXPECT_EQ(back->cycleNumber, doc->cycleNumber);
  EXPECT_EQ(back->fdNumber, 1234u);
  EXPECT_EQ(back->fiscalSign, doc->fiscalSign);
  EXPECT_EQ(back->total(), doc->total());
  EXPECT_EQ(back->cash(), doc->cash());
  EXPECT_EQ(back->cashless(), doc->cashless());
  EXPECT_EQ(back->change(), doc->change());
  EXPECT_EQ(back->taxSums(), doc->taxSums());
  ASSERT_EQ(back->textLines().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->textLines()[i].position, doc->textLines()[i].position);
    EXPECT_EQ(back->textLines()[i].text, doc->textLines()[i].text);
  }
  ASSERT_EQ(back->items().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ReceiptOperation& a = doc->items()[i];
    const ReceiptOperation& b = back->items()[i];
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.amount(), a.amount());
    EXPECT_EQ(b.discountAmount(), a.discountAmount());
    EXPECT_EQ(b.sum(), a.sum());
    EXPECT_EQ(b.taxAmount(), a.taxAmount());
    ASSERT_NE(b.section, nullptr);
    EXPECT_EQ(*b.section, *a.section);
    ASSERT_NE(b.tax, nullptr);
    EXPECT_EQ(*b.tax, *a.tax);
    // A table discount comes back as a plain sum, titled СКИДКА.
    if (!a.discount) {
      EXPECT_EQ(b.printText(), a.printText());
    }
  }
  // Stored again, printed again and checked: the same.
  EXPECT_EQ(stored(*back), record);
  EXPECT_TRUE(back->verifySign(kReceiptKey, kReceiptSerial));
  EXPECT_EQ(back->printHeader(), doc->printHeader());
  EXPECT_EQ(back->printFooter(true), doc->printFooter(true));
  EXPECT_EQ(back->tapeTotals(), doc->tapeTotals());
  // Section sums have no stored form.
  EXPECT_TRUE(back->sectionSums().empty());
}

TEST_F(Receipt, RestoreMakesEmptyRecordsForItemsWhosePiecesAreMissing) {
  ReceiptOperation op;
  op.name = "A";
  op.price = rub(100);
  op.quantity = quantity(0, 1);
  op.taxNumber = 2;
  // Section 4 was never saved, and the item arrives alone, with no tax or section piece with it.
  op.section = std::make_shared<Section>(Section{4, {}});
  auto back = make();
  testing::internal::CaptureStdout();
  back->setStoredTag(op.toTlv());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(back->items().size(), 1u);
  ASSERT_NE(back->items()[0].section, nullptr);
  EXPECT_EQ(back->items()[0].section->number, 4);
  ASSERT_NE(back->items()[0].tax, nullptr);
  // Without a tax piece, the item's tax record is a default TaxEntry.
  EXPECT_EQ(*back->items()[0].tax, TaxEntry());
  // The piece still lists section 4, with an empty name.
  EXPECT_EQ(back->sectionPiece(), sectionElement(4));

  // Number and kind of a wrong length read as 0.
  back->setStoredTag(Tlv(receipt_tags::kNumber, uint8_t{5}));
  back->setStoredTag(Tlv(receipt_tags::kKind, uint16_t{1}));
  EXPECT_EQ(back->number(), 0);
  EXPECT_EQ(back->kind(), 0);
}

// ---- counters -----------------------------------------------------------------

TEST_F(Receipt, SaleAddsToItsBlocksAndTheDrawer) {
  auto doc = sale12345();
  ASSERT_EQ(close(*doc, 20000, 0), rc::kOk);
  // The receipt serves as its own contribution to the counters.
  EXPECT_EQ(doc->receiptContribution(), static_cast<const ReceiptContribution*>(doc.get()));
  EXPECT_EQ(doc->receiptKind(), 0);

  Counters counters;
  // The drawer starts at 10.00. The sale adds the 123.45 it keeps, not the 200.00 handed over.
  counters.cash = 1000;
  doc->addToCounters(counters);
  EXPECT_EQ(counters.receipts, 1u);
  EXPECT_EQ(counters.cash, 1000u + 12345);
  EXPECT_EQ(counters.blocks[0].count, 1u);
  EXPECT_EQ(counters.blocks[0].total, 12345u);
  EXPECT_EQ(counters.blocks[0].cash, 12345u);
  EXPECT_EQ(counters.blocks[0].cashless, 0u);
  // Slot 0 is tax 1: 20.58 of 123.45.
  EXPECT_EQ(counters.blocks[0].taxes[0], 2058u);
  // The purchase block stays as a fresh Counters has it.
  EXPECT_EQ(counters.blocks[1], Counters().blocks[1]);

  GrossTotals gross;
  doc->addToGrossTotals(gross);
  EXPECT_EQ(gross.receipts, 1u);
  EXPECT_EQ(gross.blocks[0].count, 1u);
  EXPECT_EQ(gross.blocks[0].total, 12345u);
  EXPECT_EQ(gross.blocks[0].cash, 12345u);

  SectionTotals sections;
  doc->addToSectionTotals(sections);
  // Slot 0 is section 1, where the item went.
  EXPECT_EQ(sections.amounts[0], 12345u);
}

TEST_F(Receipt, PurchaseTakesAtMostWhatTheDrawerHolds) {
  FrStatus::setCash(5000);
  auto doc = opened(receipt_kind::kPurchase);
  ASSERT_EQ(add(*doc, item("A", 3000)), rc::kOk);
  ASSERT_EQ(add(*doc, item("B", 1000)), rc::kOk);
  // 25.00 in cash and 15.00 by card for 40.00, against 50.00 in the drawer.
  ASSERT_EQ(close(*doc, 2500, 1500), rc::kOk);
  Counters counters;
  counters.cash = 2000;  // less than the receipt pays out
  doc->addToCounters(counters);
  // 2000 − 2500 stops at 0 rather than going below zero.
  EXPECT_EQ(counters.cash, 0u);
  EXPECT_EQ(counters.blocks[1].count, 1u);
  EXPECT_EQ(counters.blocks[1].total, 4000u);
  EXPECT_EQ(counters.blocks[1].cash, 2500u);
  EXPECT_EQ(counters.blocks[1].cashless, 1500u);
  // Both items use the default tax 3, so slot 2 takes the whole 40.00.
  EXPECT_EQ(counters.blocks[1].taxes[2], 4000u);
  counters.cash = 9000;
  doc->addToCounters(counters);
  // 9000 − 2500 = 6500.
  EXPECT_EQ(counters.cash, 6500u);
}

TEST_F(Receipt, Kind5CountsOnlyAsAReceiptAndKeepsNoSectionSums) {
  FrStatus::setCash(5000);
  auto doc = opened(5);
  ASSERT_EQ(add(*doc, item("A", 3000)), rc::kOk);
  // Paid 0 and 0 means exact cash, 30.00.
  ASSERT_EQ(close(*doc, 0, 0), rc::kOk);
  EXPECT_EQ(doc->receiptKind(), 5);
  Counters counters;
  counters.cash = 4000;
  doc->addToCounters(counters);
  Counters expected;
  expected.receipts = 1;
  expected.cash = 1000;  // an outgoing kind
  // 4000 − 3000 = 1000. Nothing else moves.
  EXPECT_EQ(counters, expected);
  GrossTotals gross;
  doc->addToGrossTotals(gross);
  GrossTotals grossExpected;
  grossExpected.receipts = 1;
  EXPECT_EQ(gross, grossExpected);
  SectionTotals sections;
  doc->addToSectionTotals(sections);
  EXPECT_EQ(sections, SectionTotals());
}

// ---- copies -------------------------------------------------------------------

TEST_F(Receipt, CloneIsAWholeReceiptOfItsOwn) {
  auto doc = opened();
  ASSERT_EQ(add(*doc, item("Сыр", 64900, quantity(3, 350), 2,
                           {Tlv(item_tags::kDiscountNumber, uint8_t{3}),
                            Tlv(item_tags::kSectionNumber, uint8_t{2})})),
            rc::kOk);
  ASSERT_EQ(add(*doc, textLine("T")), rc::kOk);
  ASSERT_EQ(close(*doc, 30000, 0), rc::kOk);
  doc->fdNumber = 77;
  // Set by hand so the copy can be checked against them.
  doc->fiscalSign = 305;

  // clone returns the base type. The cast shows it is a ReceiptDoc.
  auto copy = std::dynamic_pointer_cast<ReceiptDoc>(doc->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->type(), doc_type::kReceipt);
  EXPECT_EQ(copy->storedTlv(), doc->storedTlv());
  EXPECT_EQ(copy->storedPieces(), doc->storedPieces());
  EXPECT_EQ(copy->stateBytes(), doc->stateBytes());
  EXPECT_EQ(copy->closeReply(), doc->closeReply());
  EXPECT_EQ(copy->storedSize(), doc->storedSize());
  EXPECT_EQ(copy->sectionSums(), doc->sectionSums());
  EXPECT_EQ(copy->printFooter(true), doc->printFooter(true));
  // The copy's items refer to the copy's own records.
  ASSERT_EQ(copy->items().size(), 1u);
  // The section, tax and discount records are the copy's own objects, not shared pointers.
  EXPECT_NE(copy->items()[0].section, doc->items()[0].section);
  EXPECT_NE(copy->items()[0].tax, doc->items()[0].tax);
  EXPECT_NE(copy->items()[0].discount, doc->items()[0].discount);
  const Bytes itemText = doc->items()[0].printText();
  // Once the original is freed, the copy still prints the same item.
  doc.reset();
  EXPECT_EQ(copy->items()[0].printText(), itemText);

  // Another type is left alone.
  auto other = std::make_shared<testing_support::TestDocument>(doc_type::kCashIn, nullptr, nullptr,
                                                               Cashier{});
  // copyTo into a document of another type returns the target as it was.
  EXPECT_EQ(copy->copyTo(other), other);
  EXPECT_EQ(other->fdNumber, 0u);
}

// ---- printing -----------------------------------------------------------------

TEST_F(Receipt, HeaderNamesTheKindNumberAndCycle) {
  const std::vector<std::string> lines = rollLines(opened()->printHeader());
  // Six header lines. The user name is first, the title fourth, and the kind, number and cycle
  // last.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("ООО \"Ромашка\""), std::string::npos);
  EXPECT_NE(lines[3].find("ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК НА ТОВАРЫ (УСЛУГИ)"), std::string::npos);
  EXPECT_EQ(lineStarting(lines, "КАССИР"), "КАССИР Иванова И.И.");
  // The kind word and the number sit at the left, and the cycle at the right, with padding between
  // them.
  EXPECT_EQ(lines[5], "ПРОДАЖА ЧЕК 12" + std::string(23, ' ') + "СМЕНА 3");

  struct Case {
    uint8_t kind;
    const char* title;
    const char* line;
  };
  // Purchase and sale return share one title. Kind 5 has no title and no kind word, so its
  // squeezed line starts with one blank.
  const Case cases[] = {
      {1, "ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК ВЫДАЧИ СРЕДСТВ", "ПОКУПКА ЧЕК 12 СМЕНА 3"},
      {2, "ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК ВЫДАЧИ СРЕДСТВ", "ВОЗВРАТ ПРОДАЖИ ЧЕК 12 СМЕНА 3"},
      {3, "ФИСКАЛЬНЫЙ КАССОВЫЙ ЧЕК НА ТОВАРЫ (УСЛУГИ)", "ВОЗВРАТ ПОКУПКИ ЧЕК 12 СМЕНА 3"},
      {5, "", " ЧЕК 12 СМЕНА 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    auto doc = opened(c.kind);
    EXPECT_EQ(cp866ToUtf8(doc->title()), c.title);
    const std::vector<std::string> kindLines = rollLines(doc->printHeader());
    ASSERT_EQ(kindLines.size(), 6u);
    EXPECT_EQ(squeeze(kindLines[5]), c.line);
  }
}

TEST_F(Receipt, FooterOfASalePaidInCashShowsTheChange) {
  auto doc = sale12345();
  ASSERT_EQ(close(*doc, 20000, 0), rc::kOk);
  // Storing with FD number 15 is what puts ФД 15 on the footer.
  stored(*doc, 15);
  const Bytes printed = doc->printFooter(true);
  // The footer ends with the feed-and-cut sequence.
  EXPECT_EQ(printed.substr(printed.size() - escpos::kFeedAndCut.size()), escpos::kFeedAndCut);
  const std::vector<std::string> lines = rollLines(printed);
  const std::vector<std::string> expected{"ИТОГО 123.45",
                                          "НАЛИЧНЫМИ 200.00",
                                          "СДАЧА 76.55",
                                          "НДС 20% 20.58",
                                          "ИНН 7701234567",
                                          "ФН 9999078900012345",
                                          "ДАТА 01.06.2024 10:00:00"};
  const std::vector<std::string> printedLines = squeezed(lines);
  // The first seven lines are fixed. At least two more follow, among them the ФД line.
  ASSERT_GE(printedLines.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(printedLines[i], expected[i]);
  // The FD number and, at the end, the serial the receipt was sealed with.
  EXPECT_EQ(lineStarting(lines, "ФД"), "ФД 15 ОКТА-80-Ф 0012345678");
  EXPECT_EQ(lineStarting(lines, "БЕЗНАЛИЧНЫМИ"), "");
  // Total and change in double size.
  sim::EscPosDecoder decoder(60);
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  // The ИТОГО and СДАЧА lines are double width. The НАЛИЧНЫМИ line between them is not.
  EXPECT_TRUE(decoder.lines()[0].doubleWidth);
  EXPECT_TRUE(decoder.lines()[2].doubleWidth);
  EXPECT_FALSE(decoder.lines()[1].doubleWidth);
}

TEST_F(Receipt, CardPaymentPrintsNoCashLineButTheTapeDoes) {
  auto doc = sale12345();
  ASSERT_EQ(close(*doc, 0, 12345), rc::kOk);
  stored(*doc, 16);
  const std::vector<std::string> footer = rollLines(doc->printFooter(false));
  EXPECT_EQ(lineStarting(footer, "НАЛИЧНЫМИ"), "");
  EXPECT_EQ(lineStarting(footer, "СДАЧА"), "");
  EXPECT_EQ(lineStarting(footer, "БЕЗНАЛИЧНЫМИ"), "БЕЗНАЛИЧНЫМИ 123.45");

  // The tape prints a НАЛИЧНЫМИ 0.00 line that the card receipt leaves out, and puts the FD number
  // on the kind line.
  const std::vector<std::string> tape = squeezed(rollLines(doc->tapeHead() + doc->tapeTotals()));
  const std::vector<std::string> expected{
      "КАССИР Иванова И.И.",     "ПРОДАЖА ЧЕК 12 ФД 16", "ИТОГО 123.45",
      "НАЛИЧНЫМИ 0.00",          "БЕЗНАЛИЧНЫМИ 123.45",  "НДС 20% 20.58",
      "ДАТА 01.06.2024 10:00:00"};
  EXPECT_EQ(tape, expected);
}

// The paper of a whole sale: header, three items with taxes and discounts,
// a text line, footer. The file was read once by a person and is
// regenerated only on purpose, with OKTA_UPDATE_GOLDEN=1.
TEST_F(Receipt, SaleReceiptPaperMatchesTheGoldenFile) {
  auto doc = opened();
  // The paper is built as the printer gets it: the header, each element's reply in order, then the
  // footer.
  Bytes paper = doc->printHeader();
  const Tlv elements[] = {
      item("Молоко 3,2% 1 л", 8990, quantity(0, 2), 2,
           {Tlv(item_tags::kSectionNumber, uint8_t{5}),
            Tlv(item_tags::kCode, std::string_view("4607001234567")),
            named(item_tags::kUnit, "шт")}),
      item("Сыр Российский", 64900, quantity(3, 350), 2,
           {Tlv(item_tags::kDiscountNumber, uint8_t{3}), named(item_tags::kUnit, "кг")}),
      item("Кофе молотый 250 г", 45900, quantity(0, 1), 1,
           {Tlv(item_tags::kDiscountNumber, uint8_t{4}),
            Tlv(item_tags::kSectionNumber, uint8_t{2})}),
      textLine(toCp866("Спасибо за покупку!")),
  };
  for (const Tlv& e : elements) {
    Bytes text;
    ASSERT_EQ(doc->addData(e, text), rc::kOk);
    paper += text;
  }
  // 1000.00 in cash for 793.23.
  ASSERT_EQ(close(*doc, 100000, 0), rc::kOk);
  stored(*doc, 1234);
  paper += doc->printFooter(true);

  // Compared at the 60 mm width used throughout.
  testing_support::expectGoldenPaper("receipt_sale.txt", paper, 60);
}

// The paper of the other three kinds, one short receipt each, paid the way
// each kind is paid: a purchase in cash from the drawer, a sale return to
// the card it was paid with, a purchase return in cash with change.
struct KindPaper {
  // The golden file name, the kind, and the payment that closes it exactly or with change.
  const char* file;
  uint8_t kind;
  int64_t cash;
  int64_t cashless;
};

class ReceiptKindPaper : public Receipt, public testing::WithParamInterface<KindPaper> {};

TEST_P(ReceiptKindPaper, MatchesItsGoldenFile) {
  const KindPaper& k = GetParam();
  // 1000.00 in the drawer lets the cash purchase pay out its 119.75.
  FrStatus::setCash(100000);
  auto doc = opened(k.kind);
  Bytes paper = doc->printHeader();
  // Potatoes at 45.90 × 2.500 = 114.75, plus a bag at 5.00, total 119.75.
  for (const Tlv& e :
       {item("Картофель", 4590, quantity(3, 2500), 2, {named(item_tags::kUnit, "кг")}),
        item("Пакет", 500, quantity(0, 1), 1)}) {
    Bytes text;
    ASSERT_EQ(doc->addData(e, text), rc::kOk);
    paper += text;
  }
  ASSERT_EQ(close(*doc, k.cash, k.cashless), rc::kOk);
  stored(*doc, 1235);
  paper += doc->printFooter(true);
  testing_support::expectGoldenPaper(k.file, paper, 60);
}

// Purchase and sale return are paid exactly. The purchase return pays 200.00 in cash and gets
// 80.25 back. Tests are named by index.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReceiptKindPaper,
    testing::Values(KindPaper{"receipt_purchase.txt", receipt_kind::kPurchase, 11975, 0},
                    KindPaper{"receipt_sale_return.txt", receipt_kind::kSaleReturn, 0, 11975},
                    KindPaper{"receipt_purchase_return.txt", receipt_kind::kPurchaseReturn, 20000,
                              0}),
    [](const testing::TestParamInfo<KindPaper>& info) { return std::to_string(info.index); });

// ---- through the archive --------------------------------------------------------

std::shared_ptr<BaseWorkDocument> makeReceipt(uint8_t,
                                              const std::shared_ptr<const ModelData>& model,
                                              const std::shared_ptr<const RegData>& reg,
                                              const Cashier& who) {
  // The kind byte is ignored. Registered as the receipt maker so that loadDocument builds a
  // ReceiptDoc.
  return std::make_shared<ReceiptDoc>(model, reg, who);
}

// A real archive file on the fake card. A fiscalization and a cycle-open document are stored
// first, so the receipt becomes FD 3 in cycle 1.
class ReceiptInArchive : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    board.setNow(kNow);
    board.layOutWithCard();
    // Makers for the documents stored in setup. The receipt maker is then replaced by makeReceipt.
    testing_support::installTestDocuments();
    setDocumentMaker(doc_type::kReceipt, &makeReceipt);
    device = testing_support::TestDevice::install();
    FrStatus::reset();
    loadSections();
    loadDiscounts();
    archive = std::make_unique<ArchiveFile>(std::string(paths::kSdMountPoint) +
                                            std::string(paths::kArchiveName));
    ASSERT_TRUE(archive->prepare());
    ASSERT_TRUE(archive->open());
    // Internal storage is rebuilt from the freshly prepared archive before any document is stored.
    InternalStorage::rebuildFromArchive(*archive);
    ASSERT_EQ(archive->storeDocument(
                  testing_support::makeTestDocument(doc_type::kFiscalization, kNow - 100)),
              rc::kOk);
    ASSERT_EQ(archive->storeDocument(
                  testing_support::makeTestDocument(doc_type::kCycleOpen, kNow - 50, 1)),
              rc::kOk);
    // Set after the cycle-open document, and read by open.
    FrStatus::setCycleNumber(1);
  }

  // A receipt on this device, its registration with the test taxes.
  std::shared_ptr<ReceiptDoc> opened(uint8_t kind) {
    // A copy of the device's registration with the test taxes added, so items can name taxes 1 to
    // 3.
    RegData withTaxes = device.reg;
    setTaxes(withTaxes);
    auto doc = std::make_shared<ReceiptDoc>(std::make_shared<const ModelData>(device.model),
                                            std::make_shared<const RegData>(withTaxes), cashier());
    EXPECT_EQ(doc->open(Bytes(1, static_cast<char>(kind))), rc::kOk);
    return doc;
  }

  testing_support::FakeEnv board;
  testing_support::TestDevice device;
  std::unique_ptr<ArchiveFile> archive;
};

TEST_F(ReceiptInArchive, StoredReceiptLoadsBackWholeAndIsCounted) {
  auto doc = opened(receipt_kind::kSale);
  Bytes text;
  // Milk: 179.80 in section 5.
  ASSERT_EQ(doc->addData(item("Молоко", 8990, quantity(0, 2), 2,
                              {Tlv(item_tags::kSectionNumber, uint8_t{5})}),
                         text),
            rc::kOk);
  ASSERT_EQ(doc->addData(textLine("T"), text), rc::kOk);
  // Coffee: 459.00 − 50.00 = 409.00, with no section, so section 1.
  ASSERT_EQ(doc->addData(item("Кофе", 45900, quantity(0, 1), 1,
                              {Tlv(item_tags::kDiscountSum, uint64_t{5000})}),
                         text),
            rc::kOk);
  uint16_t missing = 0;
  // The total 588.80 is paid with 500.00 cash and 100.00 by card, so 488.80 cash is kept and 11.20
  // is given back.
  ASSERT_EQ(doc->close(kNow, device.key, payment(50000, 10000), missing), rc::kOk);
  ASSERT_EQ(archive->storeDocument(doc), rc::kOk);
  // FD 3, after the two documents stored in setup.
  EXPECT_EQ(doc->fdNumber, 3u);

  std::shared_ptr<BaseWorkDocument> loaded;
  testing::internal::CaptureStdout();
  // Loaded through makeReceipt. The report of recomputed items is captured and thrown away.
  ASSERT_EQ(archive->loadDocument(3, loaded), rc::kOk);
  testing::internal::GetCapturedStdout();
  auto back = std::dynamic_pointer_cast<ReceiptDoc>(loaded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->storedTlv(), doc->storedTlv());
  EXPECT_EQ(back->storedPieces(), doc->storedPieces());
  EXPECT_EQ(back->taxSums(), doc->taxSums());
  EXPECT_EQ(back->printFooter(true), doc->printFooter(true));
  EXPECT_TRUE(back->verifySign(device.key, device.model.serialText()));

  Counters cycle;
  // The counters read from the archive include the receipt: one receipt, 588.80 in block 0, split
  // into 488.80 cash and 100.00 cashless.
  ASSERT_TRUE(archive->readCounters(true, cycle));
  EXPECT_EQ(cycle.receipts, 1u);
  EXPECT_EQ(cycle.blocks[0].total, 58880u);
  EXPECT_EQ(cycle.blocks[0].cash, 48880u);
  EXPECT_EQ(cycle.blocks[0].cashless, 10000u);
  SectionTotals sections;
  // Slot 0 is section 1 with the coffee. Slot 4 is section 5 with the milk.
  ASSERT_TRUE(archive->readSectionTotals(0, sections));
  EXPECT_EQ(sections.amounts[0], 40900u);
  EXPECT_EQ(sections.amounts[4], 17980u);
}

TEST_F(ReceiptInArchive, ReceiptFilledToTheLimitStillFitsItsRecord) {
  // Twenty sections with the longest names, and items whose stored form is
  // more than twice what the host sends: the sum, the tax amount, the
  // section, the discount sum and the discount's title are added to it.
  for (uint8_t n = 1; n <= Section::kCount; ++n) {
    // Each section gets a name of kMaxName copies of its own letter.
    ASSERT_TRUE(saveSection(Section{n, Bytes(Section::kMaxName, static_cast<char>('A' + n))}));
  }
  ASSERT_TRUE(saveDiscount(Discount{3, Discount::kTypePercent, 1000, {}}));
  auto doc = opened(receipt_kind::kPurchase);
  Bytes text;
  uint32_t result = rc::kOk;
  size_t count = 0;
  // Adds items until one is refused.
  while (result == rc::kOk) {
    // 2^40 whole units at 2.55 with a 10 % discount: long amounts, with a table discount whose
    // title is added to each stored item.
    TlvList fields{
        Tlv(item_tags::kName, std::string_view("A")), Tlv(item_tags::kTaxNumber, uint8_t{1}),
        Tlv(item_tags::kQuantity, quantity(0, int64_t{1} << 40)),
        Tlv(item_tags::kPrice, uint64_t{255}), Tlv(item_tags::kDiscountNumber, uint8_t{3})};
    // The first kCount items each bring a new section, so the section piece lists all of them.
    if (count < Section::kCount) {
      fields.add(Tlv(item_tags::kSectionNumber, static_cast<uint8_t>(count + 1)));
    }
    result = doc->addData(Tlv(item_tags::kItem, fields), text);
    if (result == rc::kOk) ++count;
  }
  EXPECT_EQ(result, rc::kRecordTooLong);
  EXPECT_GT(count, 250u);
  uint16_t missing = 0;
  // Paid wholly by card, so the purchase needs no cash in the drawer.
  ASSERT_EQ(doc->close(kNow, device.key, payment(0, doc->total().mantissa()), missing), rc::kOk);
  ASSERT_EQ(archive->storeDocument(doc), rc::kOk);
  size_t recordSize = doc->storedTlv().size();
  for (const Bytes& piece : doc->storedPieces()) recordSize += piece.size();
  // The record grows past kDataLimit yet still fits kMaxRecordSize: the room left between the two
  // absorbs what storing adds to each item.
  EXPECT_LE(recordSize, ReceiptDoc::kMaxRecordSize);
  EXPECT_GT(recordSize, ReceiptDoc::kDataLimit);
}

}  // namespace
