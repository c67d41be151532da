/*
 * Checks conversion between UTF-8 and code page 866 in both directions: both Russian alphabets,
 * ASCII and control bytes kept as they are, a table of single characters outside the letters, a
 * round trip of all 256 byte values, and input that cannot be converted. tryToCp866 reports a
 * refusal by returning false and keeps in its output what it converted before the bad character,
 * while the unchecked toCp866 aborts instead.
 */
#include "encoding/cp866.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <string>

#include "encoding/bytes.h"

namespace {

using testing_support::hex;

// Every byte value once, 0 to 255 in order.
Bytes allBytes() {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  return all;
}

// The Russian alphabet in its own order, with Ё and ё after Е and е; code
// page 866 keeps those two outside the contiguous rows.
TEST(Cp866, UpperCaseAlphabet) {
  EXPECT_EQ(toHex(toCp866("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ")),
            "808182838485F0868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F");
}

TEST(Cp866, LowerCaseAlphabet) {
  EXPECT_EQ(toHex(toCp866("абвгдеёжзийклмнопрстуфхцчшщъыьэюя")),
            "A0A1A2A3A4A5F1A6A7A8A9AAABACADAEAFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF");
}

TEST(Cp866, AlphabetConvertsBack) {
  const std::string upper = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
  const std::string lower = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
  EXPECT_EQ(cp866ToUtf8(toCp866(upper)), upper);
  EXPECT_EQ(cp866ToUtf8(toCp866(lower)), lower);
}

TEST(Cp866, MixedPrinterTextKeepsAsciiAndControlBytes) {
  // The literal is split after \x1b because a following a would be read as another hex digit of
  // the escape.
  EXPECT_EQ(toCp866("Итог: 123.45\n\x1b"
                    "a"),
            hex("88 E2 AE A3 3A 20 31 32 33 2E 34 35 0A 1B 61"));
}

// One character as UTF-8 and the single cp866 byte it must map to and come back from.
struct Special {
  const char* utf8;
  uint8_t byte;
};

class Cp866Special : public ::testing::TestWithParam<Special> {};

TEST_P(Cp866Special, ConvertsBothWays) {
  const Special& c = GetParam();
  EXPECT_EQ(toCp866(c.utf8), Bytes(1, static_cast<char>(c.byte)));
  EXPECT_EQ(cp866ToUtf8(Bytes(1, static_cast<char>(c.byte))), c.utf8);
}

// The last entry is the no-break space, written as an escape because it would not show.
INSTANTIATE_TEST_SUITE_P(
    Table, Cp866Special,
    ::testing::Values(
        Special{"Ё", 0xF0}, Special{"ё", 0xF1}, Special{"Є", 0xF2}, Special{"є", 0xF3},
        Special{"Ї", 0xF4}, Special{"ї", 0xF5}, Special{"Ў", 0xF6}, Special{"ў", 0xF7},
        Special{"°", 0xF8}, Special{"∙", 0xF9}, Special{"·", 0xFA}, Special{"√", 0xFB},
        Special{"№", 0xFC}, Special{"¤", 0xFD}, Special{"■", 0xFE}, Special{"\u00a0", 0xFF},
        Special{"░", 0xB0}, Special{"▒", 0xB1}, Special{"▓", 0xB2}, Special{"│", 0xB3},
        Special{"╣", 0xB9}, Special{"║", 0xBA}, Special{"┐", 0xBF}, Special{"└", 0xC0},
        Special{"─", 0xC4}, Special{"┼", 0xC5}, Special{"╔", 0xC9}, Special{"═", 0xCD},
        Special{"╬", 0xCE}, Special{"╨", 0xD0}, Special{"╪", 0xD8}, Special{"┘", 0xD9},
        Special{"┌", 0xDA}, Special{"█", 0xDB}, Special{"▄", 0xDC}, Special{"▌", 0xDD},
        Special{"▐", 0xDE}, Special{"▀", 0xDF}));

// Bytes below 0x20, ESC among them, are the same in both encodings, so printer commands pass
// through unchanged.
TEST(Cp866, ControlBytesMapToThemselves) {
  for (int b = 0; b < 0x20; ++b) {
    const Bytes one(1, static_cast<char>(b));
    EXPECT_EQ(cp866ToUtf8(one), one) << b;
    EXPECT_EQ(toCp866(one), one) << b;
  }
}

TEST(Cp866, AllBytesRoundTrip) {
  const Bytes all = allBytes();
  // 256 bytes go in; the bound is 383, which is met only if each of the 128 upper bytes takes at
  // least two UTF-8 bytes (128 + 256 = 384).
  const std::string utf8 = cp866ToUtf8(all);
  // The upper half becomes multi-byte UTF-8, so each byte had its own character.
  EXPECT_GT(utf8.size(), all.size() + 127);
  Bytes back;
  ASSERT_TRUE(tryToCp866(utf8, back));
  EXPECT_EQ(back, all);
}

// name labels the test instance; convertedBefore is what the output must already hold when the
// refusal comes.
struct Refused {
  const char* name;
  std::string utf8;
  std::string convertedBefore;  // cp866 bytes in hex
};

class Cp866Refused : public ::testing::TestWithParam<Refused> {};

TEST_P(Cp866Refused, CheckedFormReportsIt) {
  const Refused& c = GetParam();
  Bytes out;
  EXPECT_FALSE(tryToCp866(c.utf8, out));
  // For "Цена €" the five bytes before the euro sign stay in out, while malformed input at the
  // very start leaves it empty.
  EXPECT_EQ(out, hex(c.convertedBefore));
}

INSTANTIATE_TEST_SUITE_P(Table, Cp866Refused,
                         ::testing::Values(Refused{"EuroSign", "Цена €", "96 A5 AD A0 20"},
                                           Refused{"LatinAccent", "caf\u00e9", "63 61 66"},
                                           Refused{"Emoji", "ok \U0001F600", "6F 6B 20"},
                                           Refused{"TruncatedSequence", "А\xd0", "80"},
                                           Refused{"StrayContinuation", "\x80", ""},
                                           Refused{"Overlong", "\xc0\x80", ""},
                                           Refused{"Surrogate", "\xed\xa0\x80", ""},
                                           Refused{"BadContinuation", "\xd0\x41", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unchecked form dies with a message containing toCp866, both for a character with no byte and
// for a truncated sequence.
TEST(Cp866DeathTest, UnprintableCharacterInPrinterTextAborts) {
  EXPECT_DEATH(toCp866("Итого €"), "toCp866");
  EXPECT_DEATH(toCp866("\xd0"), "toCp866");
}

}  // namespace
