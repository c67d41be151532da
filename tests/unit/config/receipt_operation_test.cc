// Receipt items and text lines: the amounts of an item, its validity, its
// stored form and how that form reads back, and its printed forms.
#include "config/receipt_operation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/printer_settings.h"
#include "encoding/cp866.h"
#include "encoding/rounding.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::hex;

// A quantity with the given digit count and mantissa: quantity(3, 1500) is 1.500.
Decimal quantity(int digits, int64_t mantissa) {
  Decimal q;
  q.setDigits(digits);
  q.setMantissa(mantissa);
  return q;
}

// Kopecks as a Decimal on divisor 100: rub(1235) is 12.35.
Decimal rub(int64_t kopecks) {
  return Decimal(100, kopecks);
}

std::shared_ptr<const TaxEntry> taxEntry(uint8_t kind, uint16_t rate, const char* name) {
  auto e = std::make_shared<TaxEntry>();
  e->setKind(kind);
  e->setRate(rate);
  e->setName(toCp866(name));
  return e;
}

// Percentage discount number 2, with the value in hundredths of a percent, so 1000 is 10 %.
std::shared_ptr<const Discount> percentDiscount(int64_t hundredths, const char* name = "") {
  auto d = std::make_shared<Discount>();
  d->number = 2;
  d->type = Discount::kTypePercent;
  d->value = hundredths;
  d->name = toCp866(name);
  return d;
}

// A valid item: 2 × 10.00 in section 3 under a 20 % VAT contained in the price.
ReceiptOperation validItem() {
  ReceiptOperation item;
  item.name = toCp866("Хлеб");
  item.code = "123";
  item.price = rub(1000);
  item.quantity = quantity(0, 2);
  item.taxNumber = 1;
  item.tax = taxEntry(TaxEntry::kKindIncluded, 2000, "НДС 20%");
  // Section 3 with no name.
  item.section = std::make_shared<Section>(Section{3, {}});
  return item;
}

// The printed lines as UTF-8 text, laid out as on a 60 mm roll, after the
// code page selection that goes before every print.
std::vector<std::string> paperLines(const Bytes& printed) {
  // A decoder for a 60 mm roll. The code page selection is fed first, as it would precede any
  // print.
  sim::EscPosDecoder decoder(60);
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  // Every decoder complaint fails the test, so malformed output cannot pass unnoticed.
  for (const std::string& d : decoder.diagnostics()) ADD_FAILURE() << d;
  std::vector<std::string> out;
  for (const sim::PaperLine& line : decoder.lines()) out.push_back(line.laidOut());
  return out;
}

// Runs the test body with the given rounding mode, then restores mode 0.
class RoundingMode {
 public:
  // Mode 1 installs a source that always answers 1. Any other mode clears the source, which these
  // tests use as mode 0.
  explicit RoundingMode(uint8_t mode) {
    if (mode == 1) {
      rounding::setModeSource([]() -> uint8_t { return 1; });
    } else {
      rounding::setModeSource(nullptr);
    }
  }
  // Clearing the source on exit keeps half-to-even rounding from carrying into later tests.
  ~RoundingMode() { rounding::setModeSource(nullptr); }
};

// ---- amounts -------------------------------------------------------------

struct ItemAmountCase {
  const char* name;
  int64_t price;  // kopecks
  int digits;     // of the quantity
  int64_t quantity;
  uint8_t mode;
  int64_t amount;  // kopecks
};

class ItemAmount : public testing::TestWithParam<ItemAmountCase> {};

TEST_P(ItemAmount, IsPriceTimesQuantityRoundedToKopecksByTheFirstDroppedDigit) {
  const ItemAmountCase& c = GetParam();
  RoundingMode mode(c.mode);
  ReceiptOperation item;
  item.price = rub(c.price);
  item.quantity = quantity(c.digits, c.quantity);
  // The amount is always in kopecks: 0.99 × 0.333 = 0.32967, which gives 33 in both modes.
  const Decimal amount = item.amount();
  EXPECT_EQ(amount.divisor(), 100u);
  EXPECT_EQ(amount.mantissa(), c.amount);
}

// 12.35 × 1.5 = 18.525: mode 0 rounds the half up to 18.53, mode 1 to the even 18.52. Seven
// quantity digits still work (1.00 × 1.5 = 1.50). Eight or more digits give 0, and so does a price
// × quantity beyond INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemAmount,
    testing::Values(ItemAmountCase{"WholeQuantity", 1000, 0, 3, 0, 3000},
                    ItemAmountCase{"ThreeDigitsMode0", 99, 3, 333, 0, 33},
                    ItemAmountCase{"ThreeDigitsMode1", 99, 3, 333, 1, 33},
                    ItemAmountCase{"HalfUpInMode0", 1235, 3, 1500, 0, 1853},
                    ItemAmountCase{"HalfToEvenInMode1", 1235, 3, 1500, 1, 1852},
                    ItemAmountCase{"SevenDigitsStillComputed", 100, 7, 15000000, 0, 150},
                    // More digits than the product's divisor can hold: no
                    // amount at all, never a wrapped divisor or a division by 0.
                    ItemAmountCase{"EightDigitsGiveNothing", 100, 8, 150000000, 0, 0},
                    ItemAmountCase{"ThirtyDigitsGiveNothing", 100, 30, 1, 0, 0},
                    ItemAmountCase{"ThirtyTwoDigitsGiveNothing", 100, 32, 1, 0, 0},
                    ItemAmountCase{"ProductBeyond64BitsGivesNothing", INT64_MAX / 2, 0, 3, 0, 0}),
    [](const testing::TestParamInfo<ItemAmountCase>& info) {
      return std::string(info.param.name);
    });

TEST(ItemDiscount, PercentageOfTheAmountOrTheGivenSum) {
  RoundingMode mode(0);
  ReceiptOperation item = validItem();
  // 12.35 × 1.500 = 18.525, rounded half up to 18.53.
  item.price = rub(1235);
  item.quantity = quantity(3, 1500);  // 18.53
  item.discount = percentDiscount(1000);
  EXPECT_EQ(item.discountAmount(), rub(185));  // 185.3 kopecks
  // The sum is the amount less the discount: 18.53 − 1.85 = 16.68.
  EXPECT_EQ(item.sum(), rub(1668));
  EXPECT_TRUE(item.isValid());

  // Without a valid table discount the given sum counts.
  item.discount.reset();
  // With no table discount, discountSum is taken as given: 18.53 − 3.00 = 15.53.
  item.discountSum = rub(300);
  EXPECT_EQ(item.discountAmount(), rub(300));
  EXPECT_EQ(item.sum(), rub(1553));
  auto notValid = std::make_shared<Discount>();
  notValid->type = Discount::kTypeNotSet;
  notValid->value = 500;
  // A discount whose type is not set is passed over for discountSum, whatever its value.
  item.discount = notValid;
  EXPECT_EQ(item.discountAmount(), rub(300));
}

TEST(ItemDiscount, FixedDiscountAboveTheAmountMakesTheItemInvalid) {
  ReceiptOperation item = validItem();
  item.quantity = quantity(0, 3);  // 30.00
  auto fixed = std::make_shared<Discount>();
  fixed->number = 1;
  fixed->type = Discount::kTypeSum;
  fixed->value = 5000;
  item.discount = fixed;
  // 30.00 − 50.00: a fixed discount is not capped at the item, so the sum goes negative.
  EXPECT_EQ(item.sum(), rub(-2000));
  EXPECT_FALSE(item.isValid());
}

TEST(ItemTax, TaxOfTheSumUnderItsEntryAndNothingWithoutOne) {
  ReceiptOperation item = validItem();
  item.price = rub(6000);  // 2 × 60.00 = 120.00, 20 % contained
  // Tax included in the price: 120.00 × 20 / 120 = 20.00.
  EXPECT_EQ(item.taxAmount(), rub(2000));
  item.discountSum = rub(2000);  // taxed on the sum after the discount
  // 100.00 × 20 / 120 = 16.666..., rounded to 16.67.
  EXPECT_EQ(item.taxAmount(), rub(1667));
  item.tax.reset();
  const Decimal none = item.taxAmount();
  // Without a tax entry the result is zero, still in kopecks.
  EXPECT_EQ(none.divisor(), 100u);
  EXPECT_EQ(none.mantissa(), 0);
}

// ---- validity ------------------------------------------------------------

struct ItemValidityCase {
  const char* name;
  void (*change)(ReceiptOperation&);
  bool valid;
};

class ItemValidity : public testing::TestWithParam<ItemValidityCase> {};

TEST_P(ItemValidity, EveryRuleCounts) {
  ReceiptOperation item = validItem();
  // The base item must pass, so each case tests only its own change.
  ASSERT_TRUE(item.isValid());
  GetParam().change(item);
  EXPECT_EQ(item.isValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ItemValidity,
    testing::Values(
        ItemValidityCase{"QuantityZero", [](ReceiptOperation& i) { i.quantity = quantity(3, 0); },
                         false},
        ItemValidityCase{"QuantityTopBitSet",
                         [](ReceiptOperation& i) { i.quantity = quantity(0, INT64_MIN + 5); },
                         false},
        ItemValidityCase{"QuantitySevenDigits",
                         [](ReceiptOperation& i) { i.quantity = quantity(7, 1); }, true},
        ItemValidityCase{"QuantityEightDigits",
                         [](ReceiptOperation& i) { i.quantity = quantity(8, 100000000); }, false},
        ItemValidityCase{"QuantityThirtyDigits",
                         [](ReceiptOperation& i) { i.quantity = quantity(30, 1); }, false},
        ItemValidityCase{"QuantityFortyDigits",
                         [](ReceiptOperation& i) { i.quantity = quantity(40, 1); }, false},
        ItemValidityCase{"PriceTopBitSet", [](ReceiptOperation& i) { i.price = rub(-1); }, false},
        ItemValidityCase{"PriceZero", [](ReceiptOperation& i) { i.price = rub(0); }, true},
        ItemValidityCase{"DiscountSumTopBitSet",
                         [](ReceiptOperation& i) { i.discountSum = rub(INT64_MIN + 1); }, false},
        ItemValidityCase{"DiscountSumEqualsAmount",
                         [](ReceiptOperation& i) { i.discountSum = rub(2000); }, true},
        ItemValidityCase{"DiscountSumAboveAmount",
                         [](ReceiptOperation& i) { i.discountSum = rub(2001); }, false},
        ItemValidityCase{"ProductOverflows",
                         [](ReceiptOperation& i) {
                           // INT64_MAX / 4 × 5 exceeds INT64_MAX.
                           i.price = rub(INT64_MAX / 4);
                           i.quantity = quantity(0, 5);
                         },
                         false},
        ItemValidityCase{"ProductJustFits",
                         [](ReceiptOperation& i) {
                           // INT64_MAX / 5 × 5 stays within INT64_MAX.
                           i.price = rub(INT64_MAX / 5);
                           i.quantity = quantity(0, 5);
                         },
                         true},
        ItemValidityCase{"NoTax", [](ReceiptOperation& i) { i.tax.reset(); }, false},
        ItemValidityCase{
            "TaxNotSet",
            [](ReceiptOperation& i) { i.tax = std::make_shared<TaxEntry>(TaxEntry::notSet()); },
            false},
        ItemValidityCase{"TaxNumberZero", [](ReceiptOperation& i) { i.taxNumber = 0; }, false},
        ItemValidityCase{"TaxNumberSix", [](ReceiptOperation& i) { i.taxNumber = 6; }, false},
        ItemValidityCase{"NoSection", [](ReceiptOperation& i) { i.section.reset(); }, false},
        ItemValidityCase{"SectionZero",
                         [](ReceiptOperation& i) { i.section = std::make_shared<Section>(); },
                         false},
        ItemValidityCase{"NoName", [](ReceiptOperation& i) { i.name.clear(); }, false},
        ItemValidityCase{"Name127", [](ReceiptOperation& i) { i.name = Bytes(127, 'N'); }, true},
        ItemValidityCase{"Name128", [](ReceiptOperation& i) { i.name = Bytes(128, 'N'); }, false},
        ItemValidityCase{"Code128", [](ReceiptOperation& i) { i.code = Bytes(128, '1'); }, false},
        ItemValidityCase{"ExtraCode128", [](ReceiptOperation& i) { i.extraCode = Bytes(128, 'x'); },
                         false},
        ItemValidityCase{"Unit15", [](ReceiptOperation& i) { i.unit = Bytes(15, 'u'); }, true},
        ItemValidityCase{"Unit16", [](ReceiptOperation& i) { i.unit = Bytes(16, 'u'); }, false}),
    [](const testing::TestParamInfo<ItemValidityCase>& info) {
      return std::string(info.param.name);
    });

// ---- stored form ---------------------------------------------------------

TEST(ItemStoredForm, ElementsInTheirOrderWithBareMantissas) {
  RoundingMode mode(0);
  ReceiptOperation item = validItem();
  item.extraCode = "X";
  item.unit = toCp866("шт");
  item.price = rub(6000);
  item.discount = percentDiscount(1000);  // 12.00 of 120.00
  item.note = Bytes("N");
  // Stored under rounding mode 0; the amounts in the element are fixed at this moment.
  const Tlv stored = item.toTlv();
  EXPECT_EQ(stored.tag(), item_tags::kItem);
  const Bytes expected = hex("9B2B 0300 313233") +                      // 11163 code
                         hex("E02E 0100 58") +                          // 12000 extra code
                         hex("162B 0400") + item.name +                 // 11030 name
                         hex("4C2F 0200") + item.unit +                 // 12108 unit
                         hex("252C 0100 03") +                          // 11301 section
                         hex("BF2B 0100 01") +                          // 11199 tax number
                         hex("5E2B 0200 0807") +                        // 11102 tax 18.00 of 108.00
                         hex("472B 0200 7017") +                        // 11079 price 60.00
                         hex("282C 0200 B004") +                        // 11304 discount 12.00
                         hex("592F 0D00") + toCp866("СКИДКА 10.00%") +  // 12121 its title
                         hex("232B 0200 302A") +                        // 11043 sum 108.00
                         hex("0F2B 0200 0002") +  // 11023 quantity 2, no digits
                         hex("152B 0100 4E");     // 11029 note
  // Compared as hex text, so a failure shows which element differs.
  EXPECT_EQ(toHex(stored.value()), toHex(expected));
}

TEST(ItemStoredForm, OptionalElementsLeftOutAndNegativeSumsKeepEightBytes) {
  ReceiptOperation item;
  item.name = "A";
  item.price = rub(100);
  item.quantity = quantity(0, 1);
  item.discountSum = rub(300);  // sum -2.00: not valid, but still storable
  // No code, section, tax or note is set, so those elements are left out; the tax number is stored
  // even when it is 0.
  const TlvMap fields = item.toTlv().toMap();
  EXPECT_EQ(fields.count(item_tags::kCode), 0u);
  EXPECT_EQ(fields.count(item_tags::kSectionNumber), 0u);
  EXPECT_EQ(fields.count(item_tags::kTaxAmount), 0u);
  EXPECT_EQ(fields.count(item_tags::kNote), 0u);
  EXPECT_EQ(fields.at(item_tags::kTaxNumber).value(), hex("00"));
  // The positive discount sum keeps a short form, while the negative sum takes eight bytes.
  EXPECT_EQ(fields.at(item_tags::kDiscountSum).value(), hex("2C01"));
  EXPECT_EQ(fields.at(item_tags::kSum).value(), hex("38FF FFFF FFFF FFFF"));

  // A tax that shows no amount stores none; no discount, no discount element.
  item.discountSum = rub(0);
  item.tax = taxEntry(TaxEntry::kKindAmount, 0, "БЕЗ НДС");
  const TlvMap plain = item.toTlv().toMap();
  EXPECT_EQ(plain.count(item_tags::kTaxAmount), 0u);
  EXPECT_EQ(plain.count(item_tags::kDiscountSum), 0u);
}

// A stored item answers with what it stored, whatever the rounding setting
// says now: 12.35 × 1.5 was 18.53 when it was sold, and stays 18.53 under
// half to even, which would make it 18.52.
TEST(ItemStoredForm, ReadsBackTheStoredAmountsWhateverTheRoundingIsNow) {
  ReceiptOperation item = validItem();
  item.price = rub(1235);
  item.quantity = quantity(3, 1500);
  item.discount = percentDiscount(1000, "Купон");
  item.unit = toCp866("кг");
  item.note = Bytes("first");
  Tlv stored;
  {
    RoundingMode halfUp(0);
    // Stored under half-up rounding: amount 18.53, discount 1.85, sum 16.68.
    stored = item.toTlv();
  }

  // Read back under half to even; the stored values must win.
  RoundingMode halfToEven(1);
  ReceiptOperation back;
  // A leftover note must be replaced by the stored one.
  back.note = Bytes("left over");
  // Starting at 99 shows that setStorageTag writes both numbers.
  uint8_t section = 99;
  uint8_t tax = 99;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(back.setStorageTag(stored, section, tax));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // every stored tag is known
  EXPECT_EQ(section, 3);
  EXPECT_EQ(tax, 1);
  back.section = item.section;  // the receipt looks these up by number
  back.tax = item.tax;
  EXPECT_EQ(back.name, item.name);
  EXPECT_EQ(back.code, item.code);
  EXPECT_EQ(back.unit, item.unit);
  EXPECT_EQ(back.taxNumber, 1);
  EXPECT_EQ(back.note, item.note);
  EXPECT_EQ(back.discount, nullptr);  // the discount comes back as a sum with its title
  EXPECT_EQ(back.discountSum, rub(185));
  EXPECT_EQ(cp866ToUtf8(back.discountTitle), "Купон");
  EXPECT_EQ(back.amount(), rub(1853));
  EXPECT_EQ(back.sum(), rub(1668));
  // Tax on the stored 16.68: 16.68 × 20 / 120 = 2.78.
  EXPECT_EQ(back.taxAmount(), rub(278));
  // Stored again it is the same element, byte for byte.
  EXPECT_EQ(back.toTlv(), stored);

  // The item computed afresh now would differ: the stored one must not.
  EXPECT_EQ(item.amount(), rub(1852));
  const std::vector<std::string> lines = paperLines(back.printText());
  ASSERT_GE(lines.size(), 3u);
  // The printed line uses the stored 18.53, not the 18.52 that recomputing would give.
  EXPECT_EQ(lines[1], "КОД 123" + std::string(15, ' ') + "12.35 x 1.5 кг = 18.53");
  EXPECT_EQ(lines[2], "Купон 1.85" + std::string(13, ' ') + "C УЧЕТОМ СКИДКИ 16.68");
}

// Records made before the title was kept: a discount without one is
// titled as a discount given as a sum.
TEST(ItemStoredForm, AStoredDiscountWithoutTitleIsADiscount) {
  // A 10.00 item with a 1.00 discount sum and no discount title element.
  const Tlv stored(
      item_tags::kItem,
      TlvList{Tlv(item_tags::kName, std::string_view("A")), Tlv(item_tags::kTaxNumber, uint8_t{0}),
              Tlv(item_tags::kPrice, uint64_t{1000}), Tlv(item_tags::kDiscountSum, uint64_t{100}),
              Tlv(item_tags::kSum, uint64_t{900}), Tlv(item_tags::kQuantity, quantity(0, 1))});
  ReceiptOperation back;
  uint8_t section = 0;
  uint8_t tax = 0;
  ASSERT_TRUE(back.setStorageTag(stored, section, tax));
  EXPECT_TRUE(back.discountTitle.empty());
  const std::vector<std::string> lines = paperLines(back.printText());
  ASSERT_EQ(lines.size(), 3u);
  // Without a title, the discount line reads СКИДКА.
  EXPECT_EQ(lines[2], "СКИДКА 1.00" + std::string(13, ' ') + "C УЧЕТОМ СКИДКИ 9.00");
  // Storing again gives the same element, so no title element is added.
  EXPECT_EQ(back.toTlv(), stored);
}

TEST(ItemStoredForm, UnknownElementIsReportedAndSkipped) {
  ReceiptOperation back;
  uint8_t section = 0;
  uint8_t tax = 0;
  // Tag 12345 is not an item element. It comes first, so the test shows that reading goes on past
  // it.
  const Tlv stored(item_tags::kItem, TlvList{Tlv(uint16_t{12345}, std::string_view("\xAB\x01", 2)),
                                             Tlv(item_tags::kName, std::string_view("B"))});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(back.setStorageTag(stored, section, tax));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ReceiptOperation::setStorageTag UNKNOWN TAG 12345 2 AB01\n");
  EXPECT_EQ(back.name, "B");
  EXPECT_EQ(section, 0);
  EXPECT_EQ(tax, 0);
  // A note that was never stored stays unset.
  EXPECT_FALSE(back.note.has_value());
}

TEST(ItemStoredForm, OldItemWithAnUncomputableQuantityReadsBackWithoutAmounts) {
  // Records written before quantities were limited may hold any digit count.
  for (int digits : {8, 9, 10, 23, 30, 31, 32, 255}) {
    SCOPED_TRACE(digits);
    // The quantity element is a digit-count byte followed by a mantissa of 5.
    const Tlv stored(item_tags::kItem,
                     TlvList{Tlv(item_tags::kName, std::string_view("A")),
                             Tlv(item_tags::kPrice, uint64_t{1000}),
                             Tlv(item_tags::kQuantity,
                                 std::string_view(Bytes(1, static_cast<char>(digits)) + "\x05"))});
    ReceiptOperation back;
    uint8_t section = 0;
    uint8_t tax = 0;
    back.setStorageTag(stored, section, tax);
    // A tax entry is supplied, so a zero tax amount comes from the quantity and not from a missing
    // entry.
    back.tax = taxEntry(TaxEntry::kKindIncluded, 2000, "НДС 20%");
    EXPECT_EQ(back.amount(), rub(0));
    EXPECT_EQ(back.sum(), rub(0));
    EXPECT_EQ(back.taxAmount(), rub(0));
    EXPECT_FALSE(back.isValid());
  }
}

// ---- printed forms -------------------------------------------------------

TEST(ItemQuantityText, DropsTrailingFractionZerosAndAddsTheUnit) {
  struct Case {
    int digits;
    int64_t mantissa;
    const char* unit;
    const char* text;
  };
  // 1.500 prints as 1.5, 10.0 as 10 and 0.500 as 0.5. The unit follows after a space only when it
  // is asked for.
  const Case cases[] = {
      {3, 1000, "", "1"}, {3, 1500, "", "1.5"}, {3, 2050, "", "2.05"},     {0, 3, "", "3"},
      {0, 10, "", "10"},  {1, 100, "", "10"},   {3, 1500, "кг", "1.5 кг"}, {3, 500, "", "0.5"},
  };
  for (const Case& c : cases) {
    ReceiptOperation item;
    item.quantity = quantity(c.digits, c.mantissa);
    item.unit = toCp866(c.unit);
    EXPECT_EQ(cp866ToUtf8(item.quantityText(true)), c.text) << c.digits << " " << c.mantissa;
    // Without the unit, there is no space anywhere in the text.
    EXPECT_EQ(item.quantityText(false).find(' '), Bytes::npos);
  }
}

class ItemPrint : public testing::Test {
 protected:
  // Gives the board the /nv folder before any setting is saved.
  void SetUp() override { board.makeDirectory("/nv"); }
  void setItemLayout(bool sectionFirst) {
    PrinterSettings settings;
    // The option bit selects the section-first layout; 0 keeps the default.
    settings.printOptions = sectionFirst ? PrinterSettings::kItemLayoutOption : 0;
    ASSERT_TRUE(settings.save());
  }
  testing_support::FakeEnv board;
};

TEST_F(ItemPrint, DefaultLayoutNameThenCodeAndPriceOnOneLine) {
  const ReceiptOperation item = validItem();
  const Bytes printed = item.printText();
  EXPECT_EQ(printed.find(escpos::kFeedAndCut), Bytes::npos);
  const std::vector<std::string> lines = paperLines(printed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Хлеб");
  // Each full line is 44 characters: the left part, then padding, then the price part
  // right-aligned.
  EXPECT_EQ(lines[1], "КОД 123" + std::string(20, ' ') + "10.00 x 2 = 20.00");
  // Tax included in 20.00: 20.00 × 20 / 120 = 3.33.
  EXPECT_EQ(lines[2], "НДС 20%" + std::string(33, ' ') + "3.33");
}

TEST_F(ItemPrint, SectionFirstLayoutNamesTheSectionAndPutsThePriceAfterTheName) {
  setItemLayout(true);
  ReceiptOperation item = validItem();
  item.code.clear();
  item.tax = taxEntry(TaxEntry::kKindAmount, 0, "БЕЗ НДС");
  std::vector<std::string> lines = paperLines(item.printText());
  ASSERT_EQ(lines.size(), 3u);
  // The section line is padded to the full 44 characters even with nothing on its right.
  EXPECT_EQ(lines[0], "ОТДЕЛ 3" + std::string(37, ' '));
  EXPECT_EQ(lines[1], "Хлеб" + std::string(23, ' ') + "10.00 x 2 = 20.00");
  EXPECT_EQ(lines[2], "БЕЗ НДС");  // no amount for a tax that is the sum itself

  // A named section with a code; a name too long to share its line.
  item.section = std::make_shared<Section>(Section{3, toCp866("Бакалея")});
  item.code = "77";
  item.name = Bytes(40, 'N');
  lines = paperLines(item.printText());
  // Section line, name, price line and tax line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Бакалея" + std::string(31, ' ') + "КОД 77");
  EXPECT_EQ(lines[1], std::string(40, 'N'));
  // A 40-character name leaves no room for the 17-character price part, so the price drops to its
  // own line, right-aligned.
  EXPECT_EQ(lines[2], std::string(27, ' ') + "10.00 x 2 = 20.00");
}

TEST_F(ItemPrint, DiscountPairUnitAndNote) {
  RoundingMode mode(0);
  ReceiptOperation item = validItem();
  item.price = rub(1235);
  item.quantity = quantity(3, 1500);
  item.unit = toCp866("кг");
  item.discount = percentDiscount(1000);
  // A newline in the note splits it over two printed lines.
  item.note = toCp866("свежий\nбелый");
  const std::vector<std::string> lines = paperLines(item.printText());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "КОД 123" + std::string(15, ' ') + "12.35 x 1.5 кг = 18.53");
  // СКИДКА 10.00% 1.85 and C УЧЕТОМ СКИДКИ 16.68 share one line.
  EXPECT_EQ(lines[2], "СКИДКА 10.00% 1.85" + std::string(5, ' ') + "C УЧЕТОМ СКИДКИ 16.68");
  // The first letter is the Latin C (0x43), not the Cyrillic one (0x91).
  EXPECT_NE(item.printText().find("\x43 " + toCp866("УЧЕТОМ")), Bytes::npos);
  // Tax on 16.68: 2.78.
  EXPECT_EQ(lines[3], "НДС 20%" + std::string(33, ' ') + "2.78");
  EXPECT_EQ(lines[4], "свежий");
  EXPECT_EQ(lines[5], "белый");
}

TEST_F(ItemPrint, DiscountPartsThatDoNotFitGoOnTwoLines) {
  ReceiptOperation item = validItem();
  // 5 % of 20.00 is 1.00. The 29-character title leaves too little of the 44 characters for both
  // parts to share a line.
  item.discount = percentDiscount(500, "Скидка постоянному покупателю");
  const std::vector<std::string> lines = paperLines(item.printText());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Скидка постоянному покупателю" + std::string(11, ' ') + "1.00");
  // 20.00 − 1.00.
  EXPECT_EQ(lines[3], "C УЧЕТОМ СКИДКИ" + std::string(24, ' ') + "19.00");

  // A discount given as a sum is titled СКИДКА.
  item.discount.reset();
  item.discountSum = rub(150);
  const std::vector<std::string> sumLines = paperLines(item.printText());
  ASSERT_EQ(sumLines.size(), 4u);
  // The shorter СКИДКА 1.50 fits beside C УЧЕТОМ СКИДКИ 18.50 on one line.
  EXPECT_EQ(sumLines[2], "СКИДКА 1.50" + std::string(12, ' ') + "C УЧЕТОМ СКИДКИ 18.50");
}

// ---- text lines ----------------------------------------------------------

TEST(ReceiptTextLine, StoredFormAndReadBack) {
  ReceiptTextLine line;
  // A new line has position −1 and is not valid until a position is set.
  EXPECT_EQ(line.position, -1);
  EXPECT_FALSE(line.isValid());
  line.position = 2;
  line.text = "ABC";
  EXPECT_EQ(line.toTlv().encode(), hex("562F 0C00 572F 0100 02 582F 0300 414243"));

  ReceiptTextLine back;
  EXPECT_TRUE(back.fromTlv(line.toTlv()));
  EXPECT_EQ(back.position, 2);
  EXPECT_EQ(back.text, "ABC");

  // After the 255th item the position takes two bytes and comes back whole.
  for (const int32_t far : {255, 256, 300, 65535}) {
    line.position = far;
    ASSERT_TRUE(back.fromTlv(line.toTlv()));
    EXPECT_EQ(back.position, far);
  }
  line.position = 257;
  EXPECT_EQ(line.toTlv().encode(), hex("562F 0D00 572F 0200 0101 582F 0300 414243"));

  // Missing elements count as empty: position 0, no text, not valid.
  ReceiptTextLine noText;
  // Without text the line is refused, yet the position it read is kept.
  EXPECT_FALSE(noText.fromTlv(
      Tlv(text_line_tags::kLine, TlvList{Tlv(text_line_tags::kPosition, uint8_t{4})})));
  EXPECT_EQ(noText.position, 4);
  ReceiptTextLine noPosition;
  EXPECT_TRUE(noPosition.fromTlv(
      Tlv(text_line_tags::kLine, TlvList{Tlv(text_line_tags::kText, std::string_view("X"))})));
  EXPECT_EQ(noPosition.position, 0);
  // Only the stored container is read.
  ReceiptTextLine other;
  EXPECT_FALSE(other.fromTlv(Tlv(text_line_tags::kText, std::string_view("X"))));
}

TEST(ReceiptTextLine, PrintsItsTextAsOneLine) {
  ReceiptTextLine line;
  line.position = 0;
  line.text = toCp866("Спасибо за покупку!");
  const Bytes printed = line.printText();
  EXPECT_EQ(printed.find(escpos::kFeedAndCut), Bytes::npos);
  sim::EscPosDecoder decoder(60);
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  ASSERT_EQ(decoder.lines().size(), 1u);
  EXPECT_EQ(decoder.lines()[0].text, "Спасибо за покупку!");
  // Text lines print in the small font and left aligned.
  EXPECT_TRUE(decoder.lines()[0].smallFont);
  EXPECT_EQ(decoder.lines()[0].align, sim::Align::Left);
}

}  // namespace
