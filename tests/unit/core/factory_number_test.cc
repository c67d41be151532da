// Command 63: setting the factory number, with its checks in their order.
#include <gtest/gtest.h>

#include "config/cashier.h"
#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"

namespace {

constexpr uint8_t kService = 20;
constexpr uint8_t kSeller = 3;  // may sell, may not set the factory number
constexpr uint32_t kSellerPassword = 777;

// Builds the request body as one cashier-number byte, the password through le::putU32, then the
// number text with no terminator. The first five bytes form the prelude that the malformed-request
// test cuts short.
Bytes numberRequest(uint8_t cashier, uint32_t password, std::string_view number) {
  Bytes out(1, static_cast<char>(cashier));
  le::putU32(out, password);
  out += number;
  return out;
}

class FactoryNumber : public ::testing::Test {
 protected:
  // Fills the EEPROM file with kSize bytes of 0xFF before anything loads, then saves a seller
  // without the factory-number right. The device key must exist afterwards, because the success
  // test verifies the stored model data against it.
  void SetUp() override {
    board.writeFile(paths::kEeprom, Bytes(eeprom::kSize, '\xFF'));
    ASSERT_TRUE(board.makeDirectory("/nv"));
    loadCashiers();
    Cashier seller;
    seller.number = kSeller;
    seller.rights = Cashier::kRightSales;
    seller.password = kSellerPassword;
    seller.name = "SELLER";
    ASSERT_TRUE(saveCashier(seller));
    eeprom::loadDeviceData();
    ASSERT_FALSE(device_data::deviceKey().empty());
  }

  CoreApiResult set(uint8_t cashier, uint32_t password, std::string_view number) {
    // Every request goes through the worker as command 63 with transaction id 5.
    return worker.dispatch(CoreTransaction(63, 5, numberRequest(cashier, password, number)));
  }
  CoreApiResult setAsService(std::string_view number) {
    // kService is cashier 20, and its password comes from factoryServicePassword(). Cashier 21 is
    // refused as malformed in the refusal table.
    return set(kService, factoryServicePassword(), number);
  }

  testing_support::FakeEnv board;
  CoreWorker worker;
};

TEST_F(FactoryNumber, ServiceCashierSetsItOnceAndItIsStored) {
  const CoreApiResult r = setAsService("0123456789");
  EXPECT_EQ(r.code(), rc::kOk);
  EXPECT_TRUE(r.data().empty());

  const ModelData current = device_data::modelDataCopy();
  EXPECT_TRUE(current.isValid());
  EXPECT_EQ(current.serialText(), "0123456789");
  EXPECT_TRUE(current.verify(device_data::deviceKey()));
  ModelData stored;
  ASSERT_TRUE(eeprom::readModelData(stored));
  EXPECT_EQ(stored, current);
  // A successful EEPROM write leaves the device-data error bit clear. The failed-write test shows
  // the same bit set.
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kDeviceDataError));

  // Once set, any further attempt is refused before the number is looked at.
  EXPECT_EQ(setAsService("9876543210").code(), rc::kSerialAlreadySet);
  // "12" would fail the length check and kSeller lacks the right, yet both calls get
  // kSerialAlreadySet. The already-set check therefore comes before the length, rights and
  // password checks.
  EXPECT_EQ(setAsService("12").code(), rc::kSerialAlreadySet);
  EXPECT_EQ(set(kSeller, kSellerPassword, "x").code(), rc::kSerialAlreadySet);
  EXPECT_EQ(device_data::modelDataCopy().serialText(), "0123456789");
}

struct RefusalCase {
  const char* name;
  uint8_t cashier;
  bool rightPassword;
  const char* number;
  uint32_t code;
};

class FactoryNumberRefusal : public FactoryNumber,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FactoryNumberRefusal, LeavesTheDeviceWithoutANumber) {
  const RefusalCase& c = GetParam();
  // The wrong password is the right one plus one, so only the password differs between the passing
  // and failing requests.
  const uint32_t password = c.cashier == kService ? factoryServicePassword() : kSellerPassword;
  // A snapshot of the whole EEPROM file. Every refusal must leave it byte for byte unchanged and
  // the model data still invalid.
  const Bytes before = board.readFile(paths::kEeprom);
  EXPECT_EQ(set(c.cashier, c.rightPassword ? password : password + 1, c.number).code(), c.code);
  EXPECT_FALSE(device_data::modelDataCopy().isValid());
  EXPECT_EQ(board.readFile(paths::kEeprom), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryNumberRefusal,
    ::testing::Values(RefusalCase{"ElevenDigits", kService, true, "01234567890", rc::kWrongLength},
                      RefusalCase{"NineDigits", kService, true, "012345678", rc::kWrongLength},
                      RefusalCase{"Letter", kService, true, "01234A6789", rc::kWrongLength},
                      RefusalCase{"Blank", kService, true, "01234 6789", rc::kWrongLength},
                      // Rights are checked after the length but before the digits.
                      RefusalCase{"LetterWithoutRight", kSeller, true, "01234A6789", rc::kNoRights},
                      RefusalCase{"DigitsWithoutRight", kSeller, true, "0123456789", rc::kNoRights},
                      RefusalCase{"ElevenDigitsWithoutRight", kSeller, true, "01234567890",
                                  rc::kWrongLength},
                      RefusalCase{"WrongPassword", kService, false, "0123456789", rc::kAuthFailed},
                      RefusalCase{"NoSuchCashier", 21, true, "0123456789", rc::kMalformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FactoryNumber, RequestShorterThanThePreludeIsMalformed) {
  // Three bytes (cashier 0x14 = 20 and part of a password) are shorter than the five-byte prelude,
  // so the request is rejected as malformed.
  EXPECT_EQ(worker.dispatch(CoreTransaction(63, 5, Bytes("\x14\x1E\x00", 3))).code(),
            rc::kMalformed);
}

TEST_F(FactoryNumber, FailedEepromWriteGives25AndKeepsTheNumberUntilRestart) {
  ASSERT_TRUE(board.remove(paths::kEeprom));
  EXPECT_EQ(setAsService("0123456789").code(), rc::kDeviceDataError);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kDeviceDataError));
  EXPECT_FALSE(board.exists(paths::kEeprom));
  EXPECT_EQ(device_data::modelDataCopy().serialText(), "0123456789");
}

}  // namespace
