// The EEPROM of the board: loading the device data at start, the device key,
// the records' reads and writes, and the erase and dump service modes.
#include "config/eeprom.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::hex;

// A board whose random source is counted and predictable.
class CountingRandomBoard : public testing_support::FakeEnv {
 public:
  // Fills the buffer with 0xA0, 0xA1 and so on, so a 16-byte draw always equals kNewKey. It also
  // counts the calls, so tests can see whether a key was made.
  void randomBytes(uint8_t* out, size_t n) override {
    ++randomCalls;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
  }
  int randomCalls = 0;
};

const Bytes kNewKey = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

class EepromTest : public ::testing::Test {
 protected:
  // An erased chip: kSize bytes of 0xFF.
  void blank() { board.writeFile(paths::kEeprom, Bytes(eeprom::kSize, '\xFF')); }
  Bytes contents() const { return board.readFile(paths::kEeprom); }

  CountingRandomBoard board;
};

TEST_F(EepromTest, BlankEepromGetsANewKeyAndLoadsRecordsThatAreNotValid) {
  blank();
  eeprom::loadDeviceData();

  // A blank chip has no key, so exactly one random draw makes it.
  EXPECT_EQ(board.randomCalls, 1);
  EXPECT_EQ(device_data::deviceKey(), kNewKey);
  // The key lives in the last 16 bytes, at offset 4080 of the 4096-byte image.
  EXPECT_EQ(contents().substr(4080), kNewKey);  // kept for the next start
  EXPECT_EQ(contents().size(), eeprom::kSize);

  const ModelData model = device_data::modelDataCopy();
  EXPECT_FALSE(model.isValid());
  EXPECT_EQ(model.modelNameText(), "");  // 0xFF in the name reads as 0
  EXPECT_EQ(model.modelCode, 0xFFFF);    // the other fields as read
  EXPECT_EQ(model.serialText(), Bytes(10, '\xFF'));
  EXPECT_FALSE(device_data::regDataCopy().isValid());
  EXPECT_EQ(device_data::regDataCopy().encode(), Bytes(968, '\xFF'));
  // The records read as 0xFF are not valid, yet with both records read and a key made the error
  // bit stays clear.
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kDeviceDataError));
}

TEST_F(EepromTest, AnExistingKeyIsKeptAndTheRecordsLoad) {
  blank();
  const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
  ModelData model;
  // The records are written through eeprom first; the key is then patched into the image by hand
  // at 4080.
  ASSERT_TRUE(model.initFactoryData("0123456789", key));
  RegData reg;
  reg.setFiscalNumber("FN");
  ASSERT_TRUE(eeprom::writeModelData(model));
  ASSERT_TRUE(eeprom::writeRegData(reg));
  Bytes image = contents();
  image.replace(4080, 16, key);
  board.writeFile(paths::kEeprom, image);

  // A snapshot taken before loading; after the load it must still be the default record.
  const auto before = device_data::modelData();
  eeprom::loadDeviceData();
  // An existing key means no random draw.
  EXPECT_EQ(board.randomCalls, 0);
  EXPECT_EQ(device_data::deviceKey(), key);
  EXPECT_EQ(contents(), image);  // the key written back unchanged
  EXPECT_EQ(*device_data::modelData(), model);
  EXPECT_EQ(*before, ModelData());  // a snapshot handed out never changes
  EXPECT_TRUE(device_data::modelDataCopy().verify(key));
  EXPECT_EQ(device_data::regDataCopy().fiscalNumber(), "FN");
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kDeviceDataError));
}

TEST_F(EepromTest, MissingEepromLeavesDefaultsAndSetsTheErrorBit) {
  // No EEPROM file exists on this board at all.
  eeprom::loadDeviceData();
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kDeviceDataError));
  EXPECT_EQ(device_data::deviceKey(), "");
  EXPECT_EQ(device_data::modelDataCopy().encode(), ModelData().encode());
  EXPECT_EQ(device_data::regDataCopy().encode(), RegData().encode());
  EXPECT_FALSE(board.exists(paths::kEeprom));  // never created

  ModelData m;
  EXPECT_FALSE(eeprom::readModelData(m));
  EXPECT_FALSE(eeprom::writeModelData(m));
  RegData r;
  EXPECT_FALSE(eeprom::readRegData(r));
  EXPECT_FALSE(eeprom::writeRegData(r));
  // Making a key fails too, as there is no file to keep it in.
  EXPECT_FALSE(eeprom::ensureDeviceKey());
}

struct ShortCase {
  const char* name;
  size_t size;
  bool keyLoaded;
  bool modelLoaded;
  bool regLoaded;
  bool errorBit;
};

class ShortEeprom : public EepromTest, public ::testing::WithParamInterface<ShortCase> {};

// A file that ends early fails the reads past its end; the error bit follows
// the rule: set when the registration data fails, or when it loads while the
// key or the model data did not.
TEST_P(ShortEeprom, LoadsWhatItCanAndFlagsTheRest) {
  const ShortCase& c = GetParam();
  // Every byte is 0x30, so a record that was read shows 0x3030 as its model code and sixteen '0'
  // characters plus a terminator as its fiscal number.
  board.writeFile(paths::kEeprom, Bytes(c.size, '\x30'));
  eeprom::loadDeviceData();
  EXPECT_EQ(!device_data::deviceKey().empty(), c.keyLoaded);
  EXPECT_EQ(device_data::modelDataCopy().modelCode == 0x3030, c.modelLoaded);
  EXPECT_EQ(device_data::regDataCopy().fiscalNumber() == Bytes(16, '\x30') + '\0', c.regLoaded);
  EXPECT_EQ(FrStatus::testBits(FrStatus::kDeviceDataError), c.errorBit);
}

// 48 bytes hold only the model record. 1016 bytes hold both records but not the key at 4080, so
// the registration data loads while the key does not, and the bit is set. Only the whole 4096
// bytes load everything with the bit clear.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortEeprom,
                         ::testing::Values(ShortCase{"Empty", 0, false, false, false, true},
                                           ShortCase{"ModelOnly", 48, false, true, false, true},
                                           ShortCase{"BothRecordsNoKey", 1016, false, true, true,
                                                     true},
                                           ShortCase{"Whole", 4096, true, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EepromTest, RecordsRoundTripAtTheirOffsets) {
  blank();
  ModelData m;
  ASSERT_TRUE(m.initFactoryData("5555555555", kNewKey));
  RegData r;
  r.setUserName("SHOP");
  r.setRegTime(1700000000);
  ASSERT_TRUE(eeprom::writeModelData(m));
  ASSERT_TRUE(eeprom::writeRegData(r));
  const Bytes image = contents();
  // The model record sits at 0 to 48 and the registration record at 48 for 968 bytes; every byte
  // after them stays 0xFF.
  EXPECT_EQ(image.substr(0, 48), m.encode());
  EXPECT_EQ(image.substr(48, 968), r.encode());
  EXPECT_EQ(image.substr(1016), Bytes(4096 - 1016, '\xFF'));

  ModelData m2;
  RegData r2;
  ASSERT_TRUE(eeprom::readModelData(m2));
  ASSERT_TRUE(eeprom::readRegData(r2));
  EXPECT_EQ(m2.encode(), m.encode());
  EXPECT_EQ(r2.encode(), r.encode());
}

TEST_F(EepromTest, DumpShowsSixtyFourBlocksInGroupsOfEightBytes) {
  Bytes image(eeprom::kSize, '\xFF');
  // The first 64 bytes count up and the last byte is 0x5A, so the first and last lines show where
  // each byte lands.
  for (size_t i = 0; i < 64; ++i) image[i] = static_cast<char>(i);
  image[4095] = '\x5A';
  board.writeFile(paths::kEeprom, image);

  ::testing::internal::CaptureStdout();
  eeprom::dumpEeprom();
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 4096 bytes at 64 per line. Each line is eight groups of eight bytes, and each group is 16 hex
  // digits and two spaces.
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0],
            "0001020304050607  08090A0B0C0D0E0F  1011121314151617  18191A1B1C1D1E1F  "
            "2021222324252627  28292A2B2C2D2E2F  3031323334353637  38393A3B3C3D3E3F  ");
  const std::string ff = "FFFFFFFFFFFFFFFF  ";
  std::string blankLine;
  for (int i = 0; i < 8; ++i) blankLine += ff;
  EXPECT_EQ(lines[1], blankLine);
  // Seven full 18-character groups, then the last group, which ends with byte 4095.
  EXPECT_EQ(lines[63], blankLine.substr(0, 7 * 18) + "FFFFFFFFFFFFFF5A  ");
}

TEST_F(EepromTest, DumpOfAShortFileFillsTheRestWithFF) {
  board.writeFile(paths::kEeprom, Bytes(3, '\0'));
  ::testing::internal::CaptureStdout();
  eeprom::dumpEeprom();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Three zero bytes, then 0xFF fill for the 4093 bytes missing from the file.
  EXPECT_EQ(out.substr(0, 18), "000000FFFFFFFFFF  ");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
}

TEST_F(EepromTest, EraseWritesFFEverywhereAndDumps) {
  board.writeFile(paths::kEeprom, Bytes(eeprom::kSize, '\x12'));
  ::testing::internal::CaptureStdout();
  eeprom::eraseEeprom();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(contents(), Bytes(eeprom::kSize, '\xFF'));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
  EXPECT_EQ(out.find('1'), std::string::npos);  // the dump shows the erased bytes

  // The next start creates a new key.
  eeprom::loadDeviceData();
  // Erasing also wiped the key at 4080, so the start draws the same new key again.
  EXPECT_EQ(device_data::deviceKey(), kNewKey);
}

TEST_F(EepromTest, ServiceModesDoNothingWithoutTheFile) {
  ::testing::internal::CaptureStdout();
  eeprom::eraseEeprom();
  eeprom::dumpEeprom();
  // When the file is missing, neither mode prints anything or creates it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(board.exists(paths::kEeprom));
}

}  // namespace
