// The commands the link answers itself, on the process-wide status and
// device data.
#include "link/direct_commands.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <atomic>
#include <thread>
#include <vector>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "tests/support/exec_only_queue.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::hex;

// One 16-byte key both initialises the factory data and seals the registration record, so the two
// records match.
const Bytes kKey = hex("000102030405060708090A0B0C0D0E0F");

// Records what the link hands to the core thread; the "core" answers the
// printer poll by setting the paper-near-end bit, as a real poll would.
class RecordingQueue : public testing_support::ExecOnlyQueue {
 public:
  // Records the transaction and sets the paper-near-end bit in the process-wide status before
  // answering code 0. A status read after this call therefore shows the bit.
  bool exec(const CoreTransaction& t, CoreApiResult& result) override {
    executed.push_back(t);
    FrStatus::setBit(FrStatus::kPaperNearEnd, true);
    result = CoreApiResult(0, "printer");
    return true;
  }

  // Every transaction the link passed to the queue, in call order.
  std::vector<CoreTransaction> executed;
};

class DirectCommands : public ::testing::Test {
 protected:
  // Each request carries id 0x11223344. The expectation checks that serveDirectCommand claims the
  // command, returning true, rather than leaving it to the core.
  CoreApiResult serve(uint32_t command, Bytes data = {}) {
    CoreApiResult result;
    EXPECT_TRUE(serveDirectCommand(CoreTransaction(command, 0x11223344, data), result, queue));
    return result;
  }

  // The device as a fresh board leaves it: blank EEPROM loaded.
  void startBlank() {
    // Fills the EEPROM file with eeprom::kSize bytes of 0xFF, then loads the device data from that
    // file.
    board.writeFile(paths::kEeprom, Bytes(eeprom::kSize, '\xFF'));
    eeprom::loadDeviceData();
  }

  void setFactoryNumber() {
    ModelData m;
    ASSERT_TRUE(m.initFactoryData("0123456789", kKey));
    device_data::setModelData(m);
  }

  void setRegistration() {
    RegData r;
    r.setFiscalNumber("9999078900001234");
    r.setInn("7700000000");
    r.setUserName("USER");
    r.setSettlementPlace("PLACE");
    r.setSettlementAddress("ADDRESS");
    r.setRegTime(1700000000);
    // Seals with the same serial and key used by setFactoryNumber; isValid is checked only after
    // sealing.
    r.seal("0123456789", kKey);
    ASSERT_TRUE(r.isValid());
    device_data::setRegData(r);
  }

  testing_support::FakeEnv board;
  RecordingQueue queue;
};

TEST_F(DirectCommands, OtherCommandsAreLeftToTheCore) {
  CoreApiResult result;
  // For each of these codes serveDirectCommand returns false, and nothing reaches the queue.
  for (uint32_t code : {0u, 1u, 0x11u, 0x34u, 0x45u, 63u, 192u}) {
    EXPECT_FALSE(serveDirectCommand(CoreTransaction(code, 1, ""), result, queue)) << code;
  }
  EXPECT_TRUE(queue.executed.empty());
}

TEST_F(DirectCommands, BlankDeviceHasAKeyButNoModelOrRegistrationData) {
  startBlank();
  EXPECT_EQ(serve(0x31).code(), rc::kModelDataInvalid);
  EXPECT_EQ(serve(0x10).code(), rc::kModelDataInvalid);
  EXPECT_EQ(serve(0x44, hex("2C2B")).code(), rc::kNoRegistrationData);  // 11052

  // The 27-byte answer is an 11-byte fixed head followed by the device key, which is therefore 16
  // bytes long.
  const CoreApiResult key = serve(0x32);
  EXPECT_EQ(key.code(), rc::kOk);
  ASSERT_EQ(key.data().size(), 27u);
  EXPECT_EQ(key.data().substr(0, 11), hex("000008 3E 00000000000000"));
  EXPECT_EQ(key.data().substr(11), device_data::deviceKey());
}

TEST_F(DirectCommands, DeviceKeyMissingGives25) {
  // No EEPROM has been loaded here, unlike startBlank, so there is no device key: the error code
  // comes back with empty data.
  const CoreApiResult r = serve(0x32);
  EXPECT_EQ(r.code(), rc::kDeviceDataError);
  EXPECT_TRUE(r.data().empty());
}

TEST_F(DirectCommands, ModelDataIsItsFirst44Bytes) {
  setFactoryNumber();
  const CoreApiResult r = serve(0x31);
  EXPECT_EQ(r.code(), rc::kOk);
  // 2 + 10 + 9 + 23 = 44 bytes: the factory number sits after two leading bytes, and the tail is
  // zero-filled.
  Bytes expected = hex("1382") + "0123456789" + hex("8E8A92802D38302D94") + Bytes(23, '\0');
  EXPECT_EQ(r.data(), expected);
}

TEST_F(DirectCommands, CycleSummaryCopiesTheStatusRecords) {
  setFactoryNumber();
  FrStatus::update([](FrStatus::StatusStruct& s, FrStatus::CycleStatus& c) {
    s.setCycleNumber(0x0102);
    s.setCycleReceipts(0x0304);
    c.setCycleOpenDocNumber(7);
    c.setCycleCloseTime(1700000000);
  });
  const CoreApiResult r = serve(0x10);
  EXPECT_EQ(r.code(), rc::kOk);
  // 29 bytes = 1 cycle-open flag + 4 bytes of counters + the 24-byte cycle status record. Cycle
  // number 0x0102 and receipts 0x0304 appear little-endian as 02 01 04 03.
  ASSERT_EQ(r.data().size(), 29u);
  EXPECT_EQ(r.data()[0], '\0');  // closed cycle
  EXPECT_EQ(r.data().substr(1, 4), hex("02010403"));
  EXPECT_EQ(r.data().substr(5), FrStatus::cycleStatusBytes());
  // The close time sits 12 bytes into the cycle status record, which starts at offset 5.
  EXPECT_NE(le::getU32(r.data(), 5 + 12), 0u);  // close time set

  // Setting the cycle-open bit is enough to turn the first answer byte from 0 to 1.
  FrStatus::setBit(FrStatus::kCycleOpen, true);
  EXPECT_EQ(serve(0x10).data()[0], '\1');
}

TEST_F(DirectCommands, StatusReportPollsThePrinterThroughTheQueueFirst) {
  setFactoryNumber();
  FrStatus::update([](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) {
    s.setFiscalizationLimit(0);  // the report writes 50 again
    s.setLastDocNumber(42);
  });
  // The status report first sends command 192 with the caller's id and data through the queue.
  // Because the fake queue sets paper-near-end there, the status read afterwards must carry that
  // bit.
  const CoreApiResult r = serve(0x30, "xy");
  ASSERT_EQ(queue.executed.size(), 1u);
  EXPECT_EQ(queue.executed[0], CoreTransaction(192, 0x11223344, "xy"));

  EXPECT_EQ(r.code(), rc::kOk);
  // 31 bytes = the 10-byte factory number + the 21-byte status record. In the record, the U16 at
  // offset 0 holds the bits, byte 3 the limit and the U32 at offset 6 the last document number.
  ASSERT_EQ(r.data().size(), 31u);
  EXPECT_EQ(r.data().substr(0, 10), "0123456789");
  const Bytes status = r.data().substr(10);
  EXPECT_EQ(status, FrStatus::statusBytes());
  EXPECT_EQ(le::getU16(status, 0) & FrStatus::kPaperNearEnd, FrStatus::kPaperNearEnd);
  EXPECT_EQ(status[3], 50);
  EXPECT_EQ(le::getU32(status, 6), 42u);
}

TEST_F(DirectCommands, StatusReportWithoutModelDataStillPollsThePrinter) {
  const CoreApiResult r = serve(0x30);
  // The printer poll happens before the model data is checked, so it is executed even though the
  // answer is an error.
  EXPECT_EQ(queue.executed.size(), 1u);
  EXPECT_EQ(r.code(), rc::kModelDataInvalid);
  EXPECT_TRUE(r.data().empty());
}

// One tag request: the 0x44 parameter bytes as hex, the expected code, and the expected answer as
// hex.
struct FieldCase {
  const char* name;
  const char* parameterHex;
  uint32_t code;
  const char* dataHex;
};

class RegistrationField : public DirectCommands, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(RegistrationField, AnswersByTag) {
  setFactoryNumber();
  setRegistration();
  // The parameter is a two-byte little-endian tag. A found field comes back as tag, U16 length,
  // then value. RegTime 1700000000 = 0x6553F100 appears as length 04 00 and bytes 00 F1 53 65.
  const CoreApiResult r = serve(0x44, hex(GetParam().parameterHex));
  EXPECT_EQ(r.code(), GetParam().code);
  EXPECT_EQ(r.data(), hex(GetParam().dataHex));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationField,
    ::testing::Values(FieldCase{"RegTime", "042B", 0, "042B 0400 00F15365"},
                      FieldCase{"Inn", "0A2B", 0, "0A2B 0A00 37373030303030303030"},
                      FieldCase{"UserName", "282B", 0, "282B 0400 55534552"},
                      FieldCase{"CycleTagIsNoRegistrationField", "1E2B", 0, ""},  // 11038
                      FieldCase{"ThreeBytes", "042B00", 22, ""}, FieldCase{"OneByte", "04", 22, ""},
                      FieldCase{"NoParameter", "", 22, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectCommands, RegistrationFieldNeedsValidData) {
  setRegistration();
  RegData r = device_data::regDataCopy();
  // The time is changed after sealing and the record is stored unsealed again. The link then
  // answers as if no registration existed.
  r.setRegTime(0x80000000);
  device_data::setRegData(r);
  EXPECT_EQ(serve(0x44, hex("042B")).code(), rc::kNoRegistrationData);
}

// The link thread reads while the core thread replaces the records: every
// answer is one whole record, never a mix (and ThreadSanitizer sees the
// locking).
TEST_F(DirectCommands, AnswersStayWholeWhileTheCoreChangesTheData) {
  ModelData a;
  ASSERT_TRUE(a.initFactoryData("1111111111", kKey));
  ModelData b;
  ASSERT_TRUE(b.initFactoryData("2222222222", kKey));
  // The first 44 encoded bytes are the public part that command 0x31 returns, as checked by
  // ModelDataIsItsFirst44Bytes.
  const Bytes aPublic = a.encode().substr(0, 44);
  const Bytes bPublic = b.encode().substr(0, 44);
  device_data::setModelData(a);

  std::atomic<bool> stop{false};
  // The core thread alternates the two records and rewrites the cycle number until stop is set.
  // The main thread meanwhile makes 2000 pairs of requests.
  std::thread core([&] {
    for (int i = 0; !stop; ++i) {
      device_data::setModelData(i % 2 ? a : b);
      FrStatus::setCycleNumber(static_cast<uint16_t>(i));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const CoreApiResult model = serve(0x31);
    // A torn read would mix bytes of both records and match neither whole copy.
    ASSERT_TRUE(model.data() == aPublic || model.data() == bPublic);
    const CoreApiResult status = serve(0x30);
    ASSERT_EQ(status.data().size(), 31u);
    const Bytes serial = status.data().substr(0, 10);
    ASSERT_TRUE(serial == "1111111111" || serial == "2222222222");
  }
  stop = true;
  core.join();
}

}  // namespace
