/*
 * Tests Decimal, a signed 64-bit mantissa over a 32-bit divisor: construction, fraction digits,
 * rescaling with the rounding mode read through rounding::setModeSource, setting from a double,
 * sums, comparisons and text. A divisor of 0 acts as an integer in conversion and rescaling, adds
 * nothing to sums and sorts below every proper value. Parameterized tables carry the worked cases,
 * and fixtures that need a mode install testMode, whose answer each test sets through gMode.
 */
#include "encoding/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "encoding/rounding.h"

namespace {

// The rounding mode the settings would report; each test runs in its own
// process, so the installed source starts fresh.
uint8_t gMode = 0;
// Read at every rescaling, so changing gMode in the middle of a test changes the next result.
uint8_t testMode() {
  return gMode;
}

// Installs the mode source before each test and removes it after, so tests outside the fixture run
// with none, which rounds half up.
class DecimalWithMode : public ::testing::Test {
 protected:
  void SetUp() override { rounding::setModeSource(&testMode); }
  void TearDown() override { rounding::setModeSource(nullptr); }
};

// Compares both fields, since == treats 15/10 and 150/100 as equal.
void expectExact(Decimal d, uint32_t divisor, int64_t mantissa) {
  EXPECT_EQ(d.divisor(), divisor);
  EXPECT_EQ(d.mantissa(), mantissa);
}

// The default is divisor 100 and mantissa 0; setDivisor keeps the mantissa, so -7/100 becomes
// -7/1000, a different value.
TEST(Decimal, ConstructionAndFields) {
  expectExact(Decimal(), 100, 0);
  expectExact(Decimal(1000), 1000, 0);
  expectExact(Decimal(10, -15), 10, -15);
  Decimal d(100, 5);
  d.setMantissa(-7);
  expectExact(d, 100, -7);
  d.setDivisor(1000);
  expectExact(d, 1000, -7);
}

struct DigitsCase {
  uint32_t divisor;
  int digits;
};

class DecimalDigits : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(DecimalDigits, CountsFractionDigits) {
  EXPECT_EQ(Decimal(GetParam().divisor).digits(), GetParam().digits);
}

// A divisor of 0 has no fraction digits.
INSTANTIATE_TEST_SUITE_P(Table, DecimalDigits,
                         ::testing::Values(DigitsCase{1, 0}, DigitsCase{10, 1}, DigitsCase{100, 2},
                                           DigitsCase{1000, 3}, DigitsCase{1000000000, 9},
                                           DigitsCase{0, 0}));

struct SetDigitsCase {
  int n;
  uint32_t divisor;
};

class DecimalSetDigits : public ::testing::TestWithParam<SetDigitsCase> {};

TEST_P(DecimalSetDigits, SetsPowerOfTenAndKeepsMantissa) {
  Decimal d(100, -12345);
  d.setDigits(GetParam().n);
  expectExact(d, GetParam().divisor, -12345);
}

// setDigits computes 10^n in 32 bits: 10^10 wraps to 1410065408, and any n of 32 or more gives 0
// because 2^32 divides 10^n; a negative n leaves the divisor alone.
INSTANTIATE_TEST_SUITE_P(Table, DecimalSetDigits,
                         ::testing::Values(SetDigitsCase{0, 1}, SetDigitsCase{3, 1000},
                                           SetDigitsCase{9, 1000000000},
                                           SetDigitsCase{-1, 100},  // unchanged
                                           // 10^10 no longer fits: 32-bit arithmetic wraps
                                           SetDigitsCase{10, 1410065408u}, SetDigitsCase{32, 0},
                                           SetDigitsCase{255, 0}));

TEST(Decimal, ToDouble) {
  EXPECT_DOUBLE_EQ(Decimal(100, 12345).toDouble(), 123.45);
  EXPECT_DOUBLE_EQ(Decimal(1000, -5).toDouble(), -0.005);
  EXPECT_DOUBLE_EQ(Decimal(0, 7).toDouble(), 7.0);  // divisor 0 counts as an integer
}

struct RescaleCase {
  uint32_t from;
  int64_t mantissa;
  uint32_t to;
  int64_t halfUp;    // mode 0
  int64_t halfEven;  // mode 1
};

// Mixes in the fixture so the mode source is set while each parameter runs.
class DecimalRescale : public DecimalWithMode, public ::testing::WithParamInterface<RescaleCase> {};

TEST_P(DecimalRescale, HalfUpInModeZero) {
  const RescaleCase& c = GetParam();
  gMode = 0;
  expectExact(Decimal(Decimal(c.from, c.mantissa), c.to), c.to, c.halfUp);
}

// Mode 2 rounds like mode 0; only mode 1 selects half to even.
TEST_P(DecimalRescale, HalfUpInAnyModeButOne) {
  const RescaleCase& c = GetParam();
  gMode = 2;
  expectExact(Decimal(Decimal(c.from, c.mantissa), c.to), c.to, c.halfUp);
}

TEST_P(DecimalRescale, HalfToEvenInModeOne) {
  const RescaleCase& c = GetParam();
  gMode = 1;
  expectExact(Decimal(Decimal(c.from, c.mantissa), c.to), c.to, c.halfEven);
}

// The same cases negated round to the negated results, so ties go by magnitude and not toward plus
// infinity.
TEST_P(DecimalRescale, NegativeRescalesToNegatedResult) {
  const RescaleCase& c = GetParam();
  gMode = 0;
  expectExact(Decimal(Decimal(c.from, -c.mantissa), c.to), c.to, -c.halfUp);
  gMode = 1;
  expectExact(Decimal(Decimal(c.from, -c.mantissa), c.to), c.to, -c.halfEven);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalRescale,
    ::testing::Values(RescaleCase{1000, 1235, 100, 124, 124},  // dropped 5, odd kept digit
                      RescaleCase{1000, 1245, 100, 125, 124},  // dropped 5, even kept digit
                      RescaleCase{1000, 1250, 10, 13, 12}, RescaleCase{1000, 1234, 100, 123, 123},
                      RescaleCase{1000, 1249, 100, 125, 125},
                      // only the first dropped digit counts, though the rest is above a half
                      RescaleCase{10000000, 12450001, 100, 125, 124},
                      RescaleCase{10000, 9999, 1, 1, 1}, RescaleCase{100, 5, 1000, 50, 50},
                      RescaleCase{1, 7, 10000, 70000, 70000}, RescaleCase{100, 7, 100, 7, 7},
                      RescaleCase{0, 5, 100, 500, 500},  // divisor 0: an integer
                      RescaleCase{100, 250, 0, 3, 2}, RescaleCase{100, 0, 10, 0, 0}));

TEST_F(DecimalWithMode, ModeIsReadAtEveryRescaling) {
  const Decimal amount(1000, 1245);
  gMode = 0;
  EXPECT_EQ(Decimal(amount, 100).mantissa(), 125);
  gMode = 1;
  EXPECT_EQ(Decimal(amount, 100).mantissa(), 124);
}

TEST(Decimal, RescalingWithoutModeSourceRoundsHalfUp) {
  EXPECT_EQ(Decimal(Decimal(1000, 1245), 100).mantissa(), 125);
}

// min / 10 truncates toward zero and drops an 8, which rounds away from zero, so one more is taken
// off.
TEST(Decimal, RescalingLargestNegativeDoesNotOverflow) {
  const int64_t min = std::numeric_limits<int64_t>::min();  // ...5808
  EXPECT_EQ(Decimal(Decimal(10, min), 1).mantissa(), min / 10 - 1);
}

struct FromDoubleCase {
  uint32_t divisor;
  double x;
  int64_t mantissa;
};

class DecimalFromDouble : public DecimalWithMode,
                          public ::testing::WithParamInterface<FromDoubleCase> {};

// Starts from mantissa 999 so a result that kept the old mantissa would show; the constructor
// taking a double must give the same result.
TEST_P(DecimalFromDouble, RoundsHalfToEvenWhateverTheMode) {
  const FromDoubleCase& c = GetParam();
  for (uint8_t mode : {0, 1}) {
    gMode = mode;
    Decimal d(c.divisor, int64_t{999});
    d.setFromDouble(c.x);
    expectExact(d, c.divisor, c.mantissa);
    expectExact(Decimal(c.divisor, c.x), c.divisor, c.mantissa);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalFromDouble,
    ::testing::Values(FromDoubleCase{100, 0.125, 12}, FromDoubleCase{100, 0.135, 14},
                      FromDoubleCase{100, 0.126, 13}, FromDoubleCase{100, 0.1349, 14},
                      FromDoubleCase{100, 2.675, 268}, FromDoubleCase{100, 1.005, 100},
                      FromDoubleCase{100, 0.145, 14}, FromDoubleCase{100, 12.949, 1295},
                      FromDoubleCase{100, 0.0, 0}, FromDoubleCase{1, 2.5, 2},
                      FromDoubleCase{1, 3.5, 4}, FromDoubleCase{10000, 1.23456, 12346},
                      FromDoubleCase{0, 5.0, 0},
                      // negative values round like their magnitude
                      FromDoubleCase{100, -0.125, -12}, FromDoubleCase{100, -0.126, -13},
                      FromDoubleCase{100, -2.675, -268}, FromDoubleCase{100, -0.135, -14}));

// NaN gives 0, and values beyond the range saturate at the int64 limits.
TEST(Decimal, FromDoubleOutsideTheRange) {
  Decimal d(100, int64_t{5});
  d.setFromDouble(std::nan(""));
  EXPECT_EQ(d.mantissa(), 0);
  d.setFromDouble(std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.mantissa(), std::numeric_limits<int64_t>::max());
  d.setFromDouble(-1e300);
  EXPECT_EQ(d.mantissa(), std::numeric_limits<int64_t>::min());
}

struct SumCase {
  Decimal a;
  Decimal b;
  Decimal sum;
  Decimal difference;
};

class DecimalSum : public ::testing::TestWithParam<SumCase> {};

// Worked: 150/100 plus 1/1000 is taken to divisor 1000, so 1500 + 1 = 1501 and the difference is
// 1499; the compound forms must agree.
TEST_P(DecimalSum, AddsAndSubtractsAtTheLargerScale) {
  const SumCase& c = GetParam();
  expectExact(c.a + c.b, c.sum.divisor(), c.sum.mantissa());
  expectExact(c.a - c.b, c.difference.divisor(), c.difference.mantissa());
  Decimal inPlace = c.a;
  inPlace += c.b;
  expectExact(inPlace, c.sum.divisor(), c.sum.mantissa());
  inPlace = c.a;
  inPlace -= c.b;
  expectExact(inPlace, c.difference.divisor(), c.difference.mantissa());
}

// With divisor 0 on the left, the right operand's divisor is used and its mantissa is added or
// subtracted as if the left were zero.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalSum,
    ::testing::Values(SumCase{{100, 150}, {1000, 1}, {1000, 1501}, {1000, 1499}},
                      SumCase{{1000, 1}, {100, 150}, {1000, 1501}, {1000, -1499}},
                      SumCase{{100, 150}, {100, 25}, {100, 175}, {100, 125}},
                      SumCase{{100, -150}, {1, 2}, {100, 50}, {100, -350}},
                      // a divisor of 0 contributes nothing; on the left it is replaced
                      SumCase{{100, 150}, {0, 7}, {100, 150}, {100, 150}},
                      SumCase{{0, 7}, {100, 150}, {100, 150}, {100, -150}},
                      // overflow wraps
                      SumCase{{1, std::numeric_limits<int64_t>::max()},
                              {1, 1},
                              {1, std::numeric_limits<int64_t>::min()},
                              {1, std::numeric_limits<int64_t>::max() - 1}}));

struct CompareCase {
  Decimal a;
  Decimal b;
  bool equal;
  bool less;
  bool greater;
};

class DecimalCompare : public ::testing::TestWithParam<CompareCase> {};

// Values are compared across scales: 15/10 equals 150/100, and 1/1 equals 10^9/10^9.
TEST_P(DecimalCompare, AllOperators) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.a != c.b, !c.equal);
  EXPECT_EQ(c.a < c.b, c.less);
  EXPECT_EQ(c.a > c.b, c.greater);
  EXPECT_EQ(c.a <= c.b, c.equal || c.less);
  EXPECT_EQ(c.a >= c.b, c.equal || c.greater);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalCompare,
    ::testing::Values(CompareCase{{100, 150}, {100, 150}, true, false, false},
                      CompareCase{{10, 15}, {100, 150}, true, false, false},
                      CompareCase{{1, 1}, {1000000000, 1000000000}, true, false, false},
                      CompareCase{{100, 150}, {1000, 1501}, false, true, false},
                      CompareCase{{1000, 1501}, {100, 150}, false, false, true},
                      // one unit of the last digit is never within the tolerance
                      CompareCase{{100, 150}, {100, 151}, false, true, false},
                      CompareCase{{1000000000, 2}, {1000000000, 1}, false, false, true},
                      CompareCase{{100, -5}, {1, 0}, false, true, false},
                      CompareCase{{100, -150}, {10, -16}, false, false, true},
                      // divisor 0 sorts below every proper value
                      CompareCase{{0, 5}, {100, -100000}, false, true, false},
                      CompareCase{{100, -100000}, {0, 5}, false, false, true},
                      CompareCase{{0, 3}, {0, 5}, false, true, false}));

struct TextCase {
  Decimal value;
  char separator;
  char group;
  const char* text;
};

class DecimalText : public ::testing::TestWithParam<TextCase> {};

// A group of 0 means no grouping; otherwise the integer part is split into threes from the right.
TEST_P(DecimalText, Formats) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.value.toString(c.separator, c.group), c.text);
}

// The int64 minimum still prints every digit, -92233720368547758.08.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalText,
    ::testing::Values(
        TextCase{{100, 12345}, '.', 0, "123.45"}, TextCase{{100, 5}, '.', 0, "0.05"},
        TextCase{{100, -5}, '.', 0, "-0.05"}, TextCase{{100, 0}, '.', 0, "0.00"},
        TextCase{{1000, 1500}, '.', 0, "1.500"}, TextCase{{10, -15}, '.', 0, "-1.5"},
        TextCase{{1, -5}, '.', 0, "-5"}, TextCase{{1, 120}, '.', ' ', "120"},
        TextCase{{0, -7}, '.', 0, "-7"}, TextCase{{100, 12345}, ',', 0, "123,45"},
        TextCase{{100, 123456789}, '.', ' ', "1 234 567.89"},
        TextCase{{100, 123456789}, '.', 0, "1234567.89"},
        TextCase{{100, 12345}, '.', ' ', "123.45"}, TextCase{{100, 123456}, '.', ' ', "1 234.56"},
        TextCase{{100, 12345678}, '.', ' ', "123 456.78"},
        TextCase{{100, 100000}, '.', ' ', "1 000.00"},
        TextCase{{100, -123456789}, ',', ' ', "-1 234 567,89"},
        TextCase{{100, std::numeric_limits<int64_t>::min()}, '.', 0, "-92233720368547758.08"}));

// Without arguments, toString uses '.' as the separator and no grouping.
TEST(Decimal, DefaultTextIsThePrintedForm) {
  EXPECT_EQ(Decimal(100, 123456789).toString(), "1234567.89");
  EXPECT_EQ(Decimal(1000, -1).toString(), "-0.001");
}

}  // namespace
