/*
 * Checks the discount table: each discount's 141-byte record and how it reads back, the amount a
 * discount takes off an item, its printed title, and the table of 20 records kept in a file and in
 * a map. loadDiscounts builds the file and the map at start, findDiscount answers from the map,
 * and saveDiscount writes one record into the file and then updates the map. Every table test
 * calls loadDiscounts before the other calls. Each table test makes its own FaultyBoard, whose
 * faults break writes, flushes or renames of the discount file. They show that a failure leaves
 * the file, the temporary file and the map as they were.
 */
#include "config/discount.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/cp866.h"
#include "platform/paths.h"
#include "tests/unit/config/faulty_board.h"

namespace {

using config_test::Fault;
using Board = config_test::FaultyBoard;

// Builds a discount field by field. The name is taken as raw bytes, so tests that need Cyrillic
// pass it already converted to CP866.
Discount discount(uint8_t number, uint32_t type, int64_t value, std::string_view name = "") {
  Discount d;
  d.number = number;
  d.type = type;
  d.value = value;
  d.name = Bytes(name);
  return d;
}

TEST(DiscountRecord, Layout) {
  // Number 2, type 1, value 1050 and a three-letter name: of the 141 bytes, only the first 16 hold
  // anything.
  const Bytes r = discount(2, 1, 1050, "Ten").toRecord();
  ASSERT_EQ(r.size(), 141u);
  EXPECT_EQ(r.substr(0, 16), Bytes("\x02\x01\x00\x00\x00\x1A\x04\x00\x00\x00\x00\x00\x00"
                                   "Ten",
                                   16));
  // Everything after the first 16 bytes, including the rest of the name field, is zero padding.
  EXPECT_EQ(r.substr(16), Bytes(125, '\0'));
  Discount back;
  ASSERT_TRUE(back.fromRecord(r));
  EXPECT_EQ(back, discount(2, 1, 1050, "Ten"));

  // Negative values are two's complement; a full name field reads 127 bytes.
  Bytes full = discount(3, 0, -5, std::string(127, 'n')).toRecord();
  // The record's last byte is made non-zero, yet the name still reads as the 127 'n's, so the
  // field's final byte is never taken into the name.
  full[140] = 'X';
  ASSERT_TRUE(back.fromRecord(full));
  EXPECT_EQ(back.value, -5);
  EXPECT_EQ(back.name, std::string(127, 'n'));

  // A record one byte short is refused, and so is a record whose number is 0.
  EXPECT_FALSE(back.fromRecord(Bytes(140, '\x01')));
  EXPECT_FALSE(back.fromRecord(discount(0, 0, 1).toRecord()));
}

// ---- amount and title ---------------------------------------------------

struct AmountCase {
  const char* name;
  uint32_t type;
  int64_t value;
  Decimal amount;
  Decimal expected;
};

class DiscountAmount : public testing::TestWithParam<AmountCase> {};

TEST_P(DiscountAmount, OfAnItemAmount) {
  const AmountCase& c = GetParam();
  // Every case uses number 1; only the type, the value and the item amount vary.
  const Decimal got = discount(1, c.type, c.value).amountFor(c.amount);
  // Divisor and mantissa are compared separately, so the right value on another scale still fails.
  EXPECT_EQ(got.divisor(), c.expected.divisor());
  EXPECT_EQ(got.mantissa(), c.expected.mantissa());
}

// Type 0 takes the value as kopecks whatever the item amount. Type 1 takes it as hundredths of a
// percent: 1000 is 10 %, and 10.5 % of 200.00 is 21.00. A percentage keeps the item's divisor (10
// % of 12.345 is 1.2345, rounded to 1.234), while a fixed sum comes back in kopecks. A zero or
// negative item amount, or a zero or negative value, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscountAmount,
    testing::Values(
        // A fixed sum is not limited to the item.
        AmountCase{"FixedAboveTheItem", 0, 500, Decimal(100, int64_t{300}),
                   Decimal(100, int64_t{500})},
        AmountCase{"FixedKeepsKopecksOnOtherScales", 0, 500, Decimal(1000, int64_t{3000}),
                   Decimal(100, int64_t{500})},
        // Percentages round half to even: 123.5 and 124.5 kopecks.
        AmountCase{"TenPercentOf12_35", 1, 1000, Decimal(100, int64_t{1235}),
                   Decimal(100, int64_t{124})},
        AmountCase{"TenPercentOf12_45", 1, 1000, Decimal(100, int64_t{1245}),
                   Decimal(100, int64_t{124})},
        AmountCase{"FractionalPercentage", 1, 1050, Decimal(100, int64_t{20000}),
                   Decimal(100, int64_t{2100})},
        AmountCase{"PercentageKeepsTheScale", 1, 1000, Decimal(1000, int64_t{12345}),
                   Decimal(1000, int64_t{1234})},
        AmountCase{"ZeroAmount", 0, 500, Decimal(100, int64_t{0}), Decimal(100, int64_t{0})},
        AmountCase{"NegativeAmount", 1, 1000, Decimal(10, int64_t{-5}), Decimal(10, int64_t{0})},
        AmountCase{"ZeroValue", 1, 0, Decimal(100, int64_t{1000}), Decimal(100, int64_t{0})},
        AmountCase{"NegativeValue", 0, -100, Decimal(100, int64_t{1000}),
                   Decimal(100, int64_t{0})}),
    [](const testing::TestParamInfo<AmountCase>& info) { return std::string(info.param.name); });

struct TitleCase {
  const char* name;
  uint32_t type;
  int64_t value;
  const char* discountName;  // UTF-8
  const char* title;         // UTF-8
};

class DiscountTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(DiscountTitle, IsCp866) {
  const TitleCase& c = GetParam();
  // Both the name and the expected title are converted to CP866 first, so the comparison is on the
  // bytes the printer gets.
  EXPECT_EQ(discount(4, c.type, c.value, toCp866(c.discountName)).title(), toCp866(c.title));
}

// A set name is the title. Without one, a percentage reads as СКИДКА with the value as a percent
// to two decimals (1050 gives 10.50%), and a fixed sum reads as plain СКИДКА. A discount that is
// not valid (type 2, a zero percentage, a negative value) has an empty title even when named.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscountTitle,
    testing::Values(TitleCase{"Named", 1, 1050, "Пенсионная", "Пенсионная"},
                    TitleCase{"UnnamedPercentage", 1, 1050, "", "СКИДКА 10.50%"},
                    TitleCase{"UnnamedSum", 0, 1050, "", "СКИДКА"},
                    TitleCase{"PercentageZeroIsInvalid", 1, 0, "Имя", ""},
                    TitleCase{"NegativeIsInvalid", 1, -1000, "", ""},
                    TitleCase{"NotSet", 2, 1000, "Имя", ""}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// ---- the table ----------------------------------------------------------

TEST(DiscountTable, FirstStartCreatesEmptyRecords) {
  // The board starts with no discount file, so loadDiscounts has to create one.
  Board board;
  loadDiscounts();
  const Bytes file = board.readFile(paths::kDiscounts);
  // 20 records of 141 bytes, each zero except for its number in the first byte.
  ASSERT_EQ(file.size(), 20u * 141u);
  for (uint8_t n = 1; n <= 20; ++n) {
    Bytes expected(141, '\0');
    expected[0] = static_cast<char>(n);
    EXPECT_EQ(file.substr((n - 1) * 141u, 141), expected);
  }
  // The file is built under a temporary name; after a good start that name must be gone.
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kDiscounts)));
  Discount d;
  ASSERT_TRUE(findDiscount(7, d));
  // An unconfigured number is still found, and comes back as type 2 with value 0 under its own
  // number.
  EXPECT_EQ(d, discount(7, 2, 0));  // not configured
  // Only numbers 1 to 20 are found.
  EXPECT_FALSE(findDiscount(0, d));
  EXPECT_FALSE(findDiscount(21, d));
}

TEST(DiscountTable, LoadsOnlyValidDiscounts) {
  Board board;
  Bytes file(20 * 141, '\0');
  // Records 1 and 5 are valid. Records 2 to 4 hold a zero percentage, a negative percentage and
  // type 2, and these load as not set.
  file.replace(0, 141, discount(1, 0, 500, "Fixed").toRecord());
  file.replace(141, 141, discount(2, 1, 0, "Zero").toRecord());
  file.replace(2 * 141, 141, discount(3, 1, -10, "Negative").toRecord());
  file.replace(3 * 141, 141, discount(4, 2, 100, "NotSet").toRecord());
  file.replace(4 * 141, 141, discount(5, 1, 1000).toRecord());
  // The cut falls inside record 6, so records 6 to 20 come from partial or missing bytes and load
  // as not-set entries under their own numbers.
  file.resize(5 * 141 + 20);  // short file: the rest reads as zeros
  board.writeFile(paths::kDiscounts, file);
  loadDiscounts();

  Discount d;
  ASSERT_TRUE(findDiscount(1, d));
  EXPECT_EQ(d, discount(1, 0, 500, "Fixed"));
  ASSERT_TRUE(findDiscount(5, d));
  EXPECT_EQ(d, discount(5, 1, 1000));
  for (uint8_t n : {2, 3, 4, 6, 20}) {
    ASSERT_TRUE(findDiscount(n, d));
    EXPECT_EQ(d, discount(n, 2, 0)) << int(n);
  }
}

TEST(DiscountTable, SaveUpdatesFileAndMap) {
  Board board;
  loadDiscounts();
  // Discount 2 lands in the file at offset (2 − 1) × 141 = 141.
  ASSERT_TRUE(saveDiscount(discount(2, 1, 1050, "Ten")));
  EXPECT_EQ(board.readFile(paths::kDiscounts).substr(141, 141),
            discount(2, 1, 1050, "Ten").toRecord());
  Discount d;
  ASSERT_TRUE(findDiscount(2, d));
  EXPECT_EQ(d, discount(2, 1, 1050, "Ten"));

  // An entry that is no longer valid leaves the map but is written.
  ASSERT_TRUE(saveDiscount(discount(2, 1, 0, "Off")));
  // A zero percentage is written to the file as given, while the map answers with a not-set entry.
  ASSERT_TRUE(findDiscount(2, d));
  EXPECT_EQ(d, discount(2, 2, 0));
  EXPECT_EQ(board.readFile(paths::kDiscounts).substr(141, 141),
            discount(2, 1, 0, "Off").toRecord());

  // What was saved is what the next start loads.
  ASSERT_TRUE(saveDiscount(discount(20, 0, 99)));
  // Reloading rebuilds the map from the file, so finding entry 20 proves the save reached the
  // file.
  loadDiscounts();
  ASSERT_TRUE(findDiscount(20, d));
  EXPECT_EQ(d, discount(20, 0, 99));
}

TEST(DiscountTable, SaveWithoutAFileFailsAndKeepsTheEntry) {
  Board board;
  loadDiscounts();
  ASSERT_TRUE(saveDiscount(discount(3, 0, 100)));
  // The file is removed after a good save; the next save must not create it again.
  board.remove(paths::kDiscounts);
  EXPECT_FALSE(saveDiscount(discount(3, 0, 200)));
  EXPECT_FALSE(board.exists(paths::kDiscounts));
  Discount d;
  ASSERT_TRUE(findDiscount(3, d));
  // The map keeps the value of the last save that succeeded.
  EXPECT_EQ(d, discount(3, 0, 100));
  // Number 21 is outside the table and is refused.
  EXPECT_FALSE(saveDiscount(discount(21, 0, 1)));
}

// A flash that fails while the discount file is written, at the first start
// or in a save: never a short file, a stray temporary file or a map that
// disagrees with the file.
class DiscountFileFault : public testing::TestWithParam<Fault> {};

TEST_P(DiscountFileFault, AtFirstStartLeavesNoFileAndTheNextStartMakesItWhole) {
  Board board;
  // The fault also hits the temporary name the file is built under.
  board.fail(GetParam(), paths::kDiscounts);
  loadDiscounts();
  EXPECT_FALSE(board.exists(paths::kDiscounts));
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kDiscounts)));
  EXPECT_FALSE(saveDiscount(discount(1, 0, 100)));  // no file to save into

  board.heal();
  // A stray temporary file, as a cut write would leave one. Loading must still create the full
  // file and remove this one.
  board.writeFile(platform::temporaryName(paths::kDiscounts), "left by a power cut");
  loadDiscounts();
  EXPECT_EQ(board.readFile(paths::kDiscounts).size(), 20u * 141u);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kDiscounts)));
}

TEST_P(DiscountFileFault, InASaveKeepsTheOldRecordInFileAndMap) {
  Board board;
  loadDiscounts();
  ASSERT_TRUE(saveDiscount(discount(2, 1, 1050, "Ten")));
  const Bytes before = board.readFile(paths::kDiscounts);

  board.fail(GetParam(), paths::kDiscounts);
  // Each of these saves is refused while the fault holds.
  EXPECT_FALSE(saveDiscount(discount(2, 0, 500, "Five")));
  EXPECT_FALSE(saveDiscount(discount(2, 1, 0, "Off")));  // would drop it from the map
  // A save to an entry that is still not set fails as well and leaves the entry not set.
  EXPECT_FALSE(saveDiscount(discount(4, 0, 300)));
  board.heal();

  // The file is byte for byte what the last successful save left.
  EXPECT_EQ(board.readFile(paths::kDiscounts), before);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kDiscounts)));
  Discount d;
  ASSERT_TRUE(findDiscount(2, d));
  EXPECT_EQ(d, discount(2, 1, 1050, "Ten"));
  ASSERT_TRUE(findDiscount(4, d));
  EXPECT_EQ(d, discount(4, 2, 0));
}

// Each test runs three times: with writes cut in half, with flushes failing, and with renames onto
// the file failing.
INSTANTIATE_TEST_SUITE_P(Table, DiscountFileFault,
                         testing::Values(Fault::Write, Fault::Flush, Fault::Rename),
                         config_test::faultName);

}  // namespace
