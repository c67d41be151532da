/*
 * Tests TaxEntry, a tax record kept as 32 stored bytes: a little-endian word whose top two bits
 * are the kind and whose low 14 bits are the rate in hundredths of a percent, followed by the
 * name. The entry helper builds records through the setters. Tables drive taxOf across kinds and
 * rates and printedName across named and unnamed entries, while single tests cover field packing,
 * the stored form and the TLV forms with and without an amount. An unnamed entry is invalid and
 * taxes nothing, yet it prints a name made from its rate; kind 3 or a rate of 10000 gives neither
 * tax nor a printed name.
 */
#include "config/tax_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/cp866.h"

namespace {

// Sets the kind and rate before the name and gives a default name, so the entry is named unless a
// test passes its own name.
TaxEntry entry(uint8_t kind, uint16_t rate, std::string_view name = "VAT") {
  TaxEntry e;
  e.setKind(kind);
  e.setRate(rate);
  e.setName(name);
  return e;
}

// ---- tax of an amount -----------------------------------------------------

struct TaxCase {
  const char* name;
  uint8_t kind;
  uint16_t rate;
  int64_t amount;  // kopecks
  int64_t tax;     // kopecks
};

class TaxOfAmount : public testing::TestWithParam<TaxCase> {};

// The tax keeps the amount's divisor of 100, so the expected values are plain kopecks.
TEST_P(TaxOfAmount, KeepsTheAmountsDivisor) {
  const TaxCase& c = GetParam();
  const Decimal tax = entry(c.kind, c.rate).taxOf(Decimal(100, c.amount));
  EXPECT_EQ(tax.divisor(), 100u);
  EXPECT_EQ(tax.mantissa(), c.tax);
}

// Kind 1 on 100.00 at 20%: the coefficient 20/120 rounds to 0.1667, and 10000 × 0.1667 gives 1667.
// On 599.99: 59999 × 0.1667 = 10001.8, which rounds to 10002, where an exact sixth would give
// 10000. Kind 2 adds the rate: 12.34 × 10% = 1.234, which gives 123. A negative amount gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TaxOfAmount,
    testing::Values(
        // Kind 1 multiplies by a coefficient rounded to four digits.
        TaxCase{"Included20On120", 1, 2000, 12000, 2000},
        TaxCase{"Included20On100", 1, 2000, 10000, 1667},
        TaxCase{"Included20On599_99UsesFourDigitCoefficient", 1, 2000, 59999, 10002},
        TaxCase{"Included10On110", 1, 1000, 11000, 1000},
        TaxCase{"Added20On100", 2, 2000, 10000, 2000},
        TaxCase{"Added10On12_34", 2, 1000, 1234, 123},
        TaxCase{"KindZeroIsTheAmount", 0, 2000, 5000, 5000},
        TaxCase{"RateZeroKindOneIsTheAmount", 1, 0, 5000, 5000},
        TaxCase{"RateZeroKindTwoIsTheAmount", 2, 0, 5000, 5000},
        TaxCase{"ZeroAmount", 1, 2000, 0, 0}, TaxCase{"NegativeAmount", 2, 2000, -100, 0},
        TaxCase{"RateAboveLimitIsInvalid", 2, 10000, 10000, 0},
        TaxCase{"KindThreeIsInvalid", 3, 2000, 10000, 0}),
    [](const testing::TestParamInfo<TaxCase>& info) { return std::string(info.param.name); });

TEST(TaxEntry, TaxOfOtherScalesKeepsTheScale) {
  const Decimal tax = entry(2, 1000).taxOf(Decimal(1000, int64_t{12345}));
  EXPECT_EQ(tax.divisor(), 1000u);
  EXPECT_EQ(tax.mantissa(), 1234);  // 1.2345 rounded half to even at 3 digits
}

TEST(TaxEntry, UnnamedEntryIsInvalidAndTaxesNothing) {
  TaxEntry e;
  e.setKind(2);
  e.setRate(2000);
  EXPECT_FALSE(e.isValid());
  // Without a name the entry is invalid, so even a valid kind and rate tax nothing.
  EXPECT_EQ(e.taxOf(Decimal(100, int64_t{10000})).mantissa(), 0);
}

// ---- validity, fields and the stored form -------------------------------

TEST(TaxEntry, FieldsShareTheFirstWord) {
  TaxEntry e;
  e.setRate(0xFFFF);  // only 14 bits fit
  EXPECT_EQ(e.rate(), 0x3FFF);
  EXPECT_EQ(e.kind(), 0);
  e.setKind(0xFE);  // only 2 bits
  EXPECT_EQ(e.kind(), 2);
  EXPECT_EQ(e.rate(), 0x3FFF);
  e.setRate(1800);
  EXPECT_EQ(e.stored().substr(0, 2), Bytes("\x08\x87", 2));  // 0x8708: kind 2, 1800
  // The rate in hundredths becomes a decimal with divisor 100: 1800 is 18.00.
  EXPECT_EQ(e.rateDecimal(), Decimal(100, int64_t{1800}));
  EXPECT_EQ(e.rateDecimal().toString(), "18.00");
}

TEST(TaxEntry, EmptyAndNotSetEntries) {
  EXPECT_EQ(TaxEntry().stored(), Bytes(32, '\0'));
  EXPECT_FALSE(TaxEntry().isValid());
  Bytes notSet(32, '\0');
  // Byte 1 holds the word's high byte, so 0xC0 sets both kind bits: kind 3 with rate 0.
  notSet[1] = '\xC0';
  EXPECT_EQ(TaxEntry::notSet().stored(), notSet);
  EXPECT_EQ(TaxEntry::notSet().kind(), 3);
}

TEST(TaxEntry, NameLengthsAndShowsAmount) {
  TaxEntry e = entry(1, 2000, "NDS");
  EXPECT_TRUE(e.isValid());
  EXPECT_TRUE(e.showsAmount());
  // showsAmount is false when the kind is 0 or the rate is 0.
  EXPECT_FALSE(entry(0, 2000).showsAmount());
  EXPECT_FALSE(entry(1, 0).showsAmount());
  // A refused name is not kept back: the earlier name is cleared, and the entry becomes invalid.
  EXPECT_FALSE(e.setName(""));
  EXPECT_EQ(e.nameText(), "");
  EXPECT_FALSE(e.isValid());
  // Thirty-one bytes are refused and also clear the name; thirty bytes are the longest name
  // accepted.
  EXPECT_FALSE(e.setName(std::string(31, 'x')));
  EXPECT_EQ(e.nameText(), "");
  EXPECT_TRUE(e.setName(std::string(30, 'x')));
  EXPECT_EQ(e.nameText(), std::string(30, 'x'));
  EXPECT_EQ(e.rate(), 2000);  // the name never touches the rate word
}

TEST(TaxEntry, FromStoredDropsTheLastNameByte) {
  TaxEntry e = entry(2, 1000, std::string(30, 'y'));
  // A 30-byte name comes back with only 29 bytes, and byte 31 of the stored form is 0.
  TaxEntry back = TaxEntry::fromStored(e.stored());
  EXPECT_EQ(back.nameText(), std::string(29, 'y'));
  EXPECT_EQ(back.rate(), 1000);
  // Kind and rate survive the round trip unchanged, since they sit in the first word, apart from
  // the name.
  EXPECT_EQ(back.kind(), 2);
  EXPECT_EQ(back.stored()[31], '\0');
  // A short stored form reads as NUL-padded.
  EXPECT_EQ(TaxEntry::fromStored(Bytes("\xD0\x47N", 3)).nameText(), "N");
}

// ---- printed name -------------------------------------------------------

struct PrintedCase {
  const char* name;
  uint8_t kind;
  uint16_t rate;
  const char* entryName;  // UTF-8
  const char* printed;    // UTF-8; "" for nothing
};

class PrintedName : public testing::TestWithParam<PrintedCase> {};

TEST_P(PrintedName, IsCp866) {
  // Names are turned into CP866 bytes first, so both sides compare raw bytes.
  const PrintedCase& c = GetParam();
  TaxEntry e;
  e.setKind(c.kind);
  e.setRate(c.rate);
  e.setName(toCp866(c.entryName));
  EXPECT_EQ(e.printedName(), toCp866(c.printed));
}

// An unnamed entry prints its rate: kind 2 with 1800 gives 18.00%, and rate 0 gives 0.00%.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintedName,
    testing::Values(PrintedCase{"UnnamedShowsTheRate", 2, 1800, "", "НАЛОГ 18.00%"},
                    PrintedCase{"UnnamedRateZero", 0, 0, "", "НАЛОГ 0.00%"},
                    PrintedCase{"Named", 1, 2000, "НДС 20%", "НДС 20%"},
                    PrintedCase{"RateAboveLimit", 2, 10000, "НДС", ""},
                    PrintedCase{"KindThree", 3, 2000, "НДС", ""}),
    [](const testing::TestParamInfo<PrintedCase>& info) { return std::string(info.param.name); });

// ---- TLV forms ----------------------------------------------------------

TEST(TaxEntry, ToTlvOfIndexOne) {
  const Bytes nds = toCp866("НДС");
  const Tlv t = entry(1, 2000, nds).toTlv(1);
  // The container tag follows the index: 1 gives 13106, and an index of 5 gives tag 0 (last line).
  EXPECT_EQ(t.tag(), 13106);
  // Three elements, each a 2-byte little-endian tag, a 2-byte length and the value: tag 0x332E
  // (13102) with kind 1, tag 13103 with 2000 as D0 07, and tag 13104 with the name, which follows.
  Bytes expected(
      "\x2E\x33\x01\x00\x01"
      "\x2F\x33\x02\x00\xD0\x07"
      "\x30\x33\x03\x00",
      15);
  expected += nds;
  EXPECT_EQ(t.value(), expected);
  EXPECT_EQ(entry(1, 2000).toTlv(5).tag(), 0);
}

TEST(TaxEntry, TlvRoundTripWithAmount) {
  const TaxEntry e = entry(2, 1000, "VAT10");
  const Tlv t = e.toTlvWithAmount(4, Decimal(100, int64_t{256}));
  // Index 4 gives 13109, in line with 1 giving 13106.
  EXPECT_EQ(t.tag(), 13109);
  // Element 11102 holds the amount's mantissa as two little-endian bytes: 256 is 00 01.
  EXPECT_EQ(t.toMap().at(11102).value(), Bytes("\x00\x01", 2));

  TaxEntry back;
  // The index starts at 9 so the check below shows that it is overwritten from the container tag.
  size_t index = 9;
  Decimal amount;
  ASSERT_TRUE(back.fromTlvWithAmount(t, index, amount));
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(back, e);
  EXPECT_EQ(amount.divisor(), 100u);
  EXPECT_EQ(amount.mantissa(), 256);

  // The form without an amount refuses the amount element.
  EXPECT_FALSE(back.fromTlv(t, index));
}

TEST(TaxEntry, FromTlvRejects) {
  TaxEntry e;
  size_t index = 0;
  // Wrong container tag.
  EXPECT_FALSE(e.fromTlv(Tlv(13110, TlvList{Tlv(13102, uint8_t{1})}), index));
  // No elements at all.
  EXPECT_FALSE(e.fromTlv(Tlv(13105, std::string_view()), index));
  // Stray bytes after the elements.
  EXPECT_FALSE(e.fromTlv(Tlv(13105, std::string_view("\x2E\x33\x01\x00\x01\x07", 6)), index));
  // An element the entry does not know.
  EXPECT_FALSE(e.fromTlv(
      Tlv(13105, TlvList{Tlv(13104, std::string_view("A")), Tlv(11021, std::string_view("B"))}),
      index));
}

TEST(TaxEntry, FromTlvWithoutKindReadsBackAsNotSet) {
  TaxEntry e = entry(1, 2000);
  size_t index = 0;
  // Container 13107 gives index 2, and it has no kind element.
  ASSERT_TRUE(e.fromTlv(
      Tlv(13107, TlvList{Tlv(13103, uint16_t{2000}), Tlv(13104, std::string_view("T"))}), index));
  EXPECT_EQ(index, 2u);
  // The kind does not keep the earlier 1: the entry is overwritten rather than merged, and a
  // missing kind reads as 3, which is invalid.
  EXPECT_EQ(e.kind(), 3);
  EXPECT_EQ(e.rate(), 2000);
  EXPECT_FALSE(e.isValid());
}

}  // namespace
