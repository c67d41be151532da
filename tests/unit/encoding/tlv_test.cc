/*
 * Checks a tag-length-value element. On the wire each element is a 2-byte little-endian tag, a
 * 2-byte little-endian length and then the value, so tag 11023 (0x2B0F) shows up as "0f 2b". Typed
 * constructors and setters turn integers, decimals, text and element lists into value bytes. Typed
 * readers turn them back, with an optional flag that reports whether the value had a readable
 * width. Decoders rebuild elements from bytes, either requiring exactly one element or taking the
 * first one off a buffer, and container values are parsed into ordered lists or tag-keyed maps.
 */
#include "encoding/tlv.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace {

using testing_support::hex;

// Builds an element straight from hex value bytes, so readers can be fed lengths and contents that
// no typed constructor would produce.
Tlv withValue(uint16_t tag, std::string_view valueHex) {
  return Tlv(tag, hex(valueHex));
}

// ---- Wire forms of each value form ------------------------------------------

struct WireCase {
  // Becomes the suffix of each parameterised test's name through the lambda at the end of the
  // instantiation, so it has to be unique and made only of letters, digits and underscores.
  const char* name;
  Tlv element;
  // Expected encoding as lowercase hex pairs split by single spaces, the exact shape
  // toHexLower(..., ' ') gives; hex() parses the same text back for the decode half of the test.
  const char* wire;
};

class TlvWireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(TlvWireForm, EncodesAndDecodesBack) {
  const WireCase& c = GetParam();
  EXPECT_EQ(toHexLower(c.element.encode(), ' '), c.wire);
  // A default element is filled wholly by decodeExact, and the ASSERT keeps the equality check
  // from running after a failed decode.
  Tlv back;
  ASSERT_TRUE(back.decodeExact(hex(c.wire)));
  EXPECT_EQ(back, c.element);
}

const uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Worked rows: U32 gives tag "0f 2b", length "04 00", then 5 in four little-endian bytes. Unsigned
// 64-bit values take the fewest bytes but at least one, so 0 and 255 take one byte, 256 takes two
// and 2^32 takes five. A decimal is one digit-count byte then the mantissa, so Decimal(100, 12345)
// is "02" plus "39 30" (0x3039), while a negative mantissa keeps all eight bytes. The container
// drops its tag-0 child, leaving 5 + 6 = 11 bytes, and the decoded element still compares equal.
INSTANTIATE_TEST_SUITE_P(
    Table, TlvWireForm,
    ::testing::Values(
        WireCase{"U32", Tlv(0x2B0F, uint32_t{5}), "0f 2b 04 00 05 00 00 00"},
        WireCase{"Byte", Tlv(11023, uint8_t{0xAB}), "0f 2b 01 00 ab"},
        WireCase{"U16", Tlv(1, uint16_t{0x1234}), "01 00 02 00 34 12"},
        WireCase{"ShortestZero", Tlv(11023, uint64_t{0}), "0f 2b 01 00 00"},
        WireCase{"Shortest255", Tlv(11023, uint64_t{255}), "0f 2b 01 00 ff"},
        WireCase{"Shortest256", Tlv(11023, uint64_t{256}), "0f 2b 02 00 00 01"},
        WireCase{"Shortest2Pow32", Tlv(11023, uint64_t{1} << 32), "0f 2b 05 00 00 00 00 00 01"},
        WireCase{"ShortestTopByte", Tlv(11023, uint64_t{1} << 56),
                 "0f 2b 08 00 00 00 00 00 00 00 00 01"},
        WireCase{"ShortestMax", Tlv(11023, kMax64), "0f 2b 08 00 ff ff ff ff ff ff ff ff"},
        WireCase{"Decimal", Tlv(11023, Decimal(100, 12345)), "0f 2b 03 00 02 39 30"},
        WireCase{"DecimalZero", Tlv(11023, Decimal()), "0f 2b 02 00 02 00"},
        WireCase{"DecimalInteger", Tlv(11023, Decimal(1, 5)), "0f 2b 02 00 00 05"},
        WireCase{"DecimalNegative", Tlv(11023, Decimal(1000, -1)),
                 "0f 2b 09 00 03 ff ff ff ff ff ff ff ff"},
        WireCase{"Text", Tlv(12000, std::string_view("AB")), "e0 2e 02 00 41 42"},
        WireCase{"EmptyText", Tlv(7, std::string_view()), "07 00 00 00"},
        WireCase{"Container",
                 Tlv(11059, TlvList{Tlv(1, uint8_t{1}), Tlv(0, uint8_t{2}), Tlv(2, uint16_t{3})}),
                 "33 2b 0b 00 01 00 01 00 01 02 00 02 00 03 00"},
        WireCase{"EmptyContainer", Tlv(11059, TlvList{}), "33 2b 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// An element is valid only with a non-zero tag and a value of at most 65534 bytes. A 65535-byte
// value fits the 16-bit length field yet is still refused, and an invalid element encodes to an
// empty string rather than a partial one.
TEST(Tlv, InvalidElementsEncodeToNothing) {
  EXPECT_FALSE(Tlv().isValid());
  EXPECT_EQ(Tlv().encode(), "");
  EXPECT_EQ(Tlv(0, uint32_t{5}).encode(), "");

  // The longest accepted value: 4 header bytes plus 65534 value bytes give 65538.
  const Tlv longest(1, Bytes(65534, 'x'));
  EXPECT_TRUE(longest.isValid());
  EXPECT_EQ(longest.encode().size(), 65538u);
  EXPECT_EQ(longest.length(), 65534);

  const Tlv tooLong(1, Bytes(65535, 'x'));
  EXPECT_FALSE(tooLong.isValid());
  EXPECT_EQ(tooLong.encode(), "");
}

TEST(Tlv, ListEncodingSkipsInvalidElements) {
  // The default element and the 70000-byte one stay in the list, which still counts four entries,
  // but they add no bytes to its encoding.
  const TlvList list{Tlv(1, uint8_t{7}), Tlv(), Tlv(2, Bytes(70000, 'x')), Tlv(3, uint8_t{8})};
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.encode(), hex("01 00 01 00 07 03 00 01 00 08"));
}

TEST(Tlv, ContainerTooLongForItsLengthIsInvalid) {
  TlvList list;
  // Each child encodes to 30004 bytes, so three make 90012, past the 65534 a value may hold. The
  // list itself accepts them, and only the container element built from it is invalid.
  for (int i = 0; i < 3; ++i) list.add(Tlv(1, Bytes(30000, 'x')));
  EXPECT_FALSE(Tlv(11059, list).isValid());
}

// ---- Setters -----------------------------------------------------------------

TEST(Tlv, SettersReplaceTheValueAndKeepTheTag) {
  // Starts from a text value, so every setter must replace a value of another width, and each
  // result must match the constructor for the same type.
  Tlv t(9, std::string_view("old value"));
  t.setByte(0xAB);
  EXPECT_EQ(t, Tlv(9, uint8_t{0xAB}));
  t.setU16(0x1234);
  EXPECT_EQ(t, Tlv(9, uint16_t{0x1234}));
  t.setU32(5);
  EXPECT_EQ(t, Tlv(9, uint32_t{5}));
  t.setUnsigned(256);
  EXPECT_EQ(t, Tlv(9, uint64_t{256}));
  t.setDecimal(Decimal(100, 12345));
  EXPECT_EQ(t, Tlv(9, Decimal(100, 12345)));
  t.setValue("text");
  EXPECT_EQ(t, Tlv(9, std::string_view("text")));
  t.setList(TlvList{Tlv(1, uint8_t{1})});
  EXPECT_EQ(t, Tlv(9, TlvList{Tlv(1, uint8_t{1})}));
  // setTag leaves the value alone: the list value is still its encoding of tag 1, length 1, byte
  // 1.
  t.setTag(10);
  EXPECT_EQ(t.tag(), 10);
  EXPECT_EQ(t.value(), hex("01 00 01 00 01"));
}

// ---- Typed readers -----------------------------------------------------------

// Which fixed-width reader accepts a value of a given length.
class TlvReadersByLength : public ::testing::TestWithParam<size_t> {};

// Value byte i is 0x11 * (i + 1), so a little-endian read of two bytes gives 0x2211, and any
// skipped or misordered byte changes the number.
TEST_P(TlvReadersByLength, ReadOnlyTheirExactWidth) {
  const size_t n = GetParam();
  Bytes value;
  for (size_t i = 0; i < n; ++i) value.push_back(static_cast<char>(0x11 * (i + 1)));
  const Tlv t(1, value);
  bool found = !(n == 1);  // preset to the wrong answer: every reader must set it
  EXPECT_EQ(t.toByte(&found), n == 1 ? 0x11 : 0);
  EXPECT_EQ(found, n == 1);
  found = !(n == 2);
  EXPECT_EQ(t.toU16(&found), n == 2 ? 0x2211 : 0);
  EXPECT_EQ(found, n == 2);
  found = !(n == 4);
  EXPECT_EQ(t.toU32(&found), n == 4 ? 0x44332211u : 0u);
  EXPECT_EQ(found, n == 4);
  found = !(n == 8);
  EXPECT_EQ(t.toU64(&found), n == 8 ? 0x8877665544332211u : 0u);
  EXPECT_EQ(found, n == 8);
  // toU32OrU64 is the one reader taking two widths, 4 and 8; every reader returns 0 for any other
  // length, an empty value included.
  found = !(n == 4 || n == 8);
  EXPECT_EQ(t.toU32OrU64(&found), n == 4 ? 0x44332211u : (n == 8 ? 0x8877665544332211u : 0u));
  EXPECT_EQ(found, n == 4 || n == 8);
  // The readers work without a flag as well.
  EXPECT_EQ(t.toU16(), n == 2 ? 0x2211 : 0);
}

// Range's end is exclusive, so lengths 0 through 9 are covered, one past the widest reader.
INSTANTIATE_TEST_SUITE_P(Lengths, TlvReadersByLength, ::testing::Range<size_t>(0, 10));

struct UnsignedCase {
  const char* value;
  uint64_t expected;
};

class TlvToUnsigned : public ::testing::TestWithParam<UnsignedCase> {};

// toUnsigned accepts any length. Fewer than eight bytes are read little-endian and zero-extended,
// no bytes give 0, and bytes from the ninth on are dropped, so "01 ... 09" reads as
// 0x0807060504030201.
TEST_P(TlvToUnsigned, ZeroExtendsOrTakesTheFirstEightBytes) {
  EXPECT_EQ(withValue(1, GetParam().value).toUnsigned(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TlvToUnsigned,
                         ::testing::Values(UnsignedCase{"", 0}, UnsignedCase{"00", 0},
                                           UnsignedCase{"01 02 03", 0x030201},
                                           UnsignedCase{"00 00 00 00 01", uint64_t{1} << 32},
                                           UnsignedCase{"01 02 03 04 05 06 07 08 09",
                                                        0x0807060504030201u}));

// The shortest-form encoding and toUnsigned must agree at each byte-count boundary, from 0 up to
// the largest 64-bit value.
TEST(Tlv, ShortestFormReadsBackThroughToUnsigned) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{65536},
                     uint64_t{1} << 32, uint64_t{0x0123456789ABCDEF}, kMax64}) {
    EXPECT_EQ(Tlv(1, v).toUnsigned(), v) << v;
  }
}

struct DecimalCase {
  const char* value;
  uint32_t divisor;
  int64_t mantissa;
};

class TlvToDecimal : public ::testing::TestWithParam<DecimalCase> {};

// The first value byte is the count of decimal digits and the divisor is ten to that power, so 02
// gives 100. The remaining bytes are a signed little-endian mantissa: eight ff bytes read as -1,
// and a top byte of 80 gives the smallest int64. With no bytes the divisor is 1 and the mantissa
// 0; with only the count byte the mantissa is 0.
TEST_P(TlvToDecimal, ReadsDigitCountAndMantissa) {
  const Decimal d = withValue(1, GetParam().value).toDecimal();
  EXPECT_EQ(d.divisor(), GetParam().divisor);
  EXPECT_EQ(d.mantissa(), GetParam().mantissa);
}

INSTANTIATE_TEST_SUITE_P(Table, TlvToDecimal,
                         ::testing::Values(DecimalCase{"02 39 30", 100, 12345},
                                           DecimalCase{"", 1, 0}, DecimalCase{"03", 1000, 0},
                                           DecimalCase{"02 ff ff ff ff ff ff ff ff", 100, -1},
                                           DecimalCase{"00 00 00 00 00 00 00 00 80", 1,
                                                       std::numeric_limits<int64_t>::min()},
                                           // a tenth byte of mantissa is ignored
                                           DecimalCase{"02 01 00 00 00 00 00 00 00 07", 100, 1},
                                           // 40 digits no longer fit the 32-bit divisor
                                           DecimalCase{"28 05", 0, 5}));

// Covers a negative mantissa, a divisor of 1, and the smallest int64 mantissa under a divisor of
// 10^9.
TEST(Tlv, DecimalRoundTrips) {
  for (Decimal d : {Decimal(100, 12345), Decimal(1000, -5), Decimal(1, 0), Decimal(10000, 1),
                    Decimal(1000000000, std::numeric_limits<int64_t>::min())}) {
    const Decimal back = Tlv(1, d).toDecimal();
    EXPECT_EQ(back.divisor(), d.divisor()) << d.toString();
    EXPECT_EQ(back.mantissa(), d.mantissa()) << d.toString();
  }
}

// ---- Decoders ----------------------------------------------------------------

struct ExactCase {
  const char* name;
  const char* bytes;
  bool ok;
  uint16_t tag;
  const char* value;
};

class TlvDecodeExact : public ::testing::TestWithParam<ExactCase> {};

// Each target starts as tag 5 with a text value, so a failure shows what decodeExact leaves
// behind. With a full 4-byte header the tag is taken from the header and the value emptied; with
// less than a header both are reset.
TEST_P(TlvDecodeExact, NeedsExactlyOneElement) {
  const ExactCase& c = GetParam();
  Tlv t(5, std::string_view("previous"));
  EXPECT_EQ(t.decodeExact(hex(c.bytes)), c.ok);
  EXPECT_EQ(t.tag(), c.tag);
  EXPECT_EQ(t.value(), hex(c.value));
}

// A tag-0 element decodes successfully even though it is not valid for encoding; a length reaching
// past the bytes and a single trailing byte both fail.
INSTANTIATE_TEST_SUITE_P(
    Table, TlvDecodeExact,
    ::testing::Values(ExactCase{"Whole", "0f 2b 04 00 05 00 00 00", true, 11023, "05 00 00 00"},
                      ExactCase{"EmptyValue", "0f 2b 00 00", true, 11023, ""},
                      ExactCase{"LengthBeyondBytes", "0f 2b 05 00 01 02 03 04", false, 11023, ""},
                      ExactCase{"TrailingByte", "0f 2b 01 00 aa bb", false, 11023, ""},
                      ExactCase{"ShortHeader", "0f 2b 00", false, 0, ""},
                      ExactCase{"Nothing", "", false, 0, ""},
                      ExactCase{"TagZero", "00 00 01 00 aa", true, 0, "aa"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FirstCase {
  const char* name;
  const char* bytes;
  bool ok;
  uint16_t tag;
  const char* value;
  const char* rest;
};

class TlvDecodeFirst : public ::testing::TestWithParam<FirstCase> {};

// On success decodeFirst removes the element from the front of the buffer and leaves the rest. On
// failure the buffer is unchanged and the target is reset to tag 0 with no value, even when the
// header was complete.
TEST_P(TlvDecodeFirst, TakesTheFirstElementOffTheBytes) {
  const FirstCase& c = GetParam();
  Tlv t(5, std::string_view("previous"));
  Bytes bytes = hex(c.bytes);
  EXPECT_EQ(t.decodeFirst(bytes), c.ok);
  EXPECT_EQ(t.tag(), c.tag);
  EXPECT_EQ(t.value(), hex(c.value));
  EXPECT_EQ(bytes, hex(c.rest));
}

// The string_view overload advances the view past the element in the same way, and leaves it as it
// was on failure.
TEST_P(TlvDecodeFirst, ViewFormAgrees) {
  const FirstCase& c = GetParam();
  Tlv t(5, std::string_view("previous"));
  const Bytes bytes = hex(c.bytes);
  std::string_view view(bytes);
  EXPECT_EQ(t.decodeFirst(view), c.ok);
  EXPECT_EQ(t.tag(), c.tag);
  EXPECT_EQ(t.value(), hex(c.value));
  EXPECT_EQ(Bytes(view), hex(c.rest));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlvDecodeFirst,
    ::testing::Values(FirstCase{"Truncated", "0f 2b 02 00 aa", false, 0, "", "0f 2b 02 00 aa"},
                      FirstCase{"ShortHeader", "0f 2b", false, 0, "", "0f 2b"},
                      FirstCase{"Exact", "0f 2b 02 00 aa bb", true, 11023, "aa bb", ""},
                      FirstCase{"WithRest", "0f 2b 02 00 aa bb 01 00 00 00", true, 11023, "aa bb",
                                "01 00 00 00"},
                      FirstCase{"EmptyValue", "0f 2b 00 00 cc", true, 11023, "", "cc"},
                      FirstCase{"TagZero", "00 00 01 00 aa 01 00", true, 0, "aa", "01 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Lists and maps ----------------------------------------------------------

struct ParseCase {
  const char* name;
  uint16_t containerTag;
  // Raw bytes of the container's value, wrapped in an element with containerTag before parsing.
  const char* value;
  std::vector<uint16_t> listTags;  // in order
  std::vector<uint16_t> mapTags;   // sorted
  // Expected found flag, shared by toList and toMap.
  bool found;
};

class TlvParse : public ::testing::TestWithParam<ParseCase> {};

// Collects tags in list order, so a test can compare order and count at once.
std::vector<uint16_t> tagsOf(const TlvList& list) {
  std::vector<uint16_t> tags;
  for (const Tlv& t : list) tags.push_back(t.tag());
  return tags;
}

// found is preset to the wrong answer so the call must write it. toList keeps each element read
// before the first bad byte and drops tag-0 elements. found is true only when the value was read
// to its end and at least one element was kept.
TEST_P(TlvParse, ToListKeepsWhatParsedBeforeDamage) {
  const ParseCase& c = GetParam();
  bool found = !c.found;
  const TlvList list = withValue(c.containerTag, c.value).toList(&found);
  EXPECT_EQ(tagsOf(list), c.listTags);
  EXPECT_EQ(found, c.found);
}

TEST_P(TlvParse, ToMapFollowsTheSameRules) {
  const ParseCase& c = GetParam();
  bool found = !c.found;
  // The expected map tags are sorted because map entries come back ordered by tag, and each
  // entry's key must equal its element's own tag.
  const TlvMap map = withValue(c.containerTag, c.value).toMap(&found);
  std::vector<uint16_t> tags;
  for (const auto& [tag, element] : map) {
    EXPECT_EQ(element.tag(), tag);
    tags.push_back(tag);
  }
  EXPECT_EQ(tags, c.mapTags);
  EXPECT_EQ(found, c.found);
}

// Row "TagZeroDropped" holds tag 1 empty, tag 0 with one byte and tag 3 empty, and yields tags 1
// and 3 with found true. Row "InvalidContainer" has a well-formed value but container tag 0, and
// gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, TlvParse,
    ::testing::Values(
        ParseCase{"TwoElements", 9, "02 00 01 00 aa 01 00 00 00", {2, 1}, {1, 2}, true},
        ParseCase{
            "StrayBytesAfterTwo", 9, "02 00 01 00 aa 01 00 00 00 01 02 03", {2, 1}, {1, 2}, false},
        ParseCase{"TruncatedSecond", 9, "01 00 01 00 05 02 00 04 00 aa", {1}, {1}, false},
        ParseCase{"OnlyTagZero", 9, "00 00 01 00 aa", {}, {}, false},
        ParseCase{
            "TagZeroDropped", 9, "01 00 00 00 00 00 01 00 aa 03 00 00 00", {1, 3}, {1, 3}, true},
        ParseCase{"EmptyValue", 9, "", {}, {}, false},
        ParseCase{"InvalidContainer", 0, "01 00 00 00", {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// toMap keeps the first element of a repeated tag and still reports found, while toList keeps both
// copies in order.
TEST(Tlv, ToMapKeepsTheFirstOfARepeatedTag) {
  const Tlv container(9, TlvList{Tlv(1, uint8_t{10}), Tlv(2, uint8_t{20}), Tlv(1, uint8_t{11})});
  bool found = false;
  const TlvMap map = container.toMap(&found);
  EXPECT_TRUE(found);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(1).toByte(), 10);
  EXPECT_EQ(map.at(2).toByte(), 20);
  // The list keeps both, in order.
  EXPECT_EQ(tagsOf(container.toList()), (std::vector<uint16_t>{1, 2, 1}));
}

TEST(Tlv, NestedContainersRoundTrip) {
  const TlvList inner{Tlv(11023, uint32_t{5}), Tlv(11030, std::string_view("\x8c\xa8"))};
  // Two levels deep: a container inside the outer list, with a decimal beside it.
  const TlvList outer{Tlv(11059, inner), Tlv(11020, Decimal(1000, 2500))};
  Tlv document;
  // The whole tree is encoded once and decoded back as one element before each level is parsed
  // again.
  ASSERT_TRUE(document.decodeExact(Tlv(12000, outer).encode()));

  bool found = false;
  const TlvList items = document.toList(&found);
  ASSERT_TRUE(found);
  EXPECT_EQ(items, outer);
  const TlvList nested = items[0].toList(&found);
  EXPECT_TRUE(found);
  EXPECT_EQ(nested, inner);
  // A divisor of 1000 gives three decimal places, so mantissa 2500 prints as "2.500".
  EXPECT_EQ(items[1].toDecimal().toString(), "2.500");
}

}  // namespace
