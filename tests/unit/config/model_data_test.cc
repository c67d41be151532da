// The factory data record: its stored layout, texts, validity and the check
// value that binds it to the device key.
#include "config/model_data.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

using testing_support::hex;

const Bytes kKey = hex("000102030405060708090A0B0C0D0E0F");

TEST(ModelData, DefaultRecordAndItsStoredLayout) {
  ModelData m;
  EXPECT_EQ(m.modelCode, 0x8213);
  EXPECT_EQ(m.serialText(), "");
  EXPECT_EQ(m.modelNameText(), hex("8E8A92802D38302D94"));  // "ОКТА-80-Ф" in CP866
  EXPECT_EQ(m.checkValue, 0u);
  EXPECT_FALSE(m.isValid());

  m.initFactoryData("0123456789", kKey);
  const Bytes stored = m.encode();
  ASSERT_EQ(stored.size(), 48u);
  EXPECT_EQ(stored.substr(0, 2), hex("1382"));
  EXPECT_EQ(stored.substr(2, 10), "0123456789");  // no terminator at full width
  EXPECT_EQ(stored.substr(12, 9), hex("8E8A92802D38302D94"));
  EXPECT_EQ(stored.substr(21, 23), Bytes(23, '\0'));
  EXPECT_EQ(stored.substr(44), hex("516A6BC9"));  // check value, little-endian

  ModelData back;
  ASSERT_TRUE(back.decode(stored));
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.encode(), stored);
  EXPECT_FALSE(back.decode(stored.substr(1)));  // wrong length: refused, unchanged
  EXPECT_EQ(back.encode(), stored);
}

TEST(ModelData, CheckValueCoversCodeSerialAndKey) {
  ModelData m;
  ASSERT_TRUE(m.initFactoryData("0123456789", kKey));
  // CRC-32 of "33299", "0123456789" and the 16 key bytes.
  EXPECT_EQ(m.checkValue, 0xC96B6A51u);
  EXPECT_TRUE(m.verify(kKey));

  Bytes otherKey = kKey;
  otherKey[7] ^= 0x01;
  EXPECT_FALSE(m.verify(otherKey));

  ModelData copied = m;
  copied.serialNumber[9] = '8';  // a record altered outside the device
  EXPECT_FALSE(copied.verify(kKey));
}

struct ModelDataCase {
  const char* name;
  void (*change)(ModelData&);
  bool valid;
};

class ModelDataValidity : public ::testing::TestWithParam<ModelDataCase> {};

TEST_P(ModelDataValidity, FollowsEveryField) {
  ModelData m;
  ASSERT_TRUE(m.initFactoryData("0123456789", kKey));
  GetParam().change(m);
  EXPECT_EQ(m.isValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDataValidity,
    ::testing::Values(
        ModelDataCase{"Sealed", [](ModelData&) {}, true},
        ModelDataCase{"ShortSerial",
                      [](ModelData& m) {
                        m.serialNumber.fill(0);
                        m.serialNumber[0] = '7';
                      },
                      true},
        // A letter makes the record invalid even with a matching check value.
        ModelDataCase{"LetterInSerial",
                      [](ModelData& m) {
                        m.serialNumber[3] = 'A';
                        m.seal(kKey);
                      },
                      false},
        ModelDataCase{"NoSerial", [](ModelData& m) { m.serialNumber.fill(0); }, false},
        ModelDataCase{"ErasedSerial", [](ModelData& m) { m.serialNumber.fill(0xFF); }, false},
        ModelDataCase{"ModelCodeZero", [](ModelData& m) { m.modelCode = 0; }, false},
        ModelDataCase{"NoName", [](ModelData& m) { m.modelName.fill(0); }, false},
        ModelDataCase{"CheckValueZero", [](ModelData& m) { m.checkValue = 0; }, false},
        ModelDataCase{"CheckValueAllOnes", [](ModelData& m) { m.checkValue = 0xFFFFFFFF; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelData, InitFactoryDataResetsCodeAndNameButOnlyOverwritesTheSerialStart) {
  ModelData m;
  m.modelCode = 1;
  m.modelName.fill(0xFF);
  m.serialNumber.fill('9');
  EXPECT_TRUE(m.initFactoryData("123", kKey));
  EXPECT_EQ(m.modelCode, 0x8213);
  EXPECT_EQ(m.modelNameText(), hex("8E8A92802D38302D94"));
  EXPECT_EQ(m.serialText(), "1239999999");
  EXPECT_TRUE(m.verify(kKey));

  // Longer than the field: not copied at all.
  EXPECT_TRUE(m.initFactoryData("01234567890", kKey));
  EXPECT_EQ(m.serialText(), "1239999999");
}

TEST(ModelData, EqualityComparesTextsNotPadding) {
  ModelData a;
  a.initFactoryData("12345", kKey);
  ModelData b = a;
  b.serialNumber[7] = '5';  // after the terminator: not part of the text
  EXPECT_EQ(a, b);
  b.checkValue ^= 1;
  EXPECT_NE(a, b);
}

}  // namespace
