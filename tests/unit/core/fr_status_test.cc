/*
 * Tests FrStatus, a single status held behind static functions. The status consists of a 21-byte
 * and a 24-byte little-endian record plus a bit word. The tests fix the byte offsets and the order
 * in which deviceCheck and each per-document check refuse. They also fix the layout of the cycle
 * summary and status report and show that an update is seen whole. Status set by one test can
 * carry into the next, so tests that need a known start call reset() first. DocumentCheck does
 * this in its SetUp.
 */
#include "core/fr_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/result_codes.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;

// Card present plus archive usable (0x0011, as the bit test shows) are the two bits deviceCheck
// needs before it can pass.
constexpr uint16_t kHealthy = FrStatus::kSdCardPresent | FrStatus::kArchiveUsable;

// A fresh status record is all zero except byte 3, the fiscalization limit of 50. reset() must
// restore that and a zeroed 24-byte cycle record, even after bits, cycle number, cash and limit
// were changed.
TEST(FrStatusRecords, StartZeroWithLimitFiftyAndResetRestoresThat) {
  Bytes expectedStatus(21, '\0');
  expectedStatus[3] = 50;
  EXPECT_EQ(toHex(FrStatus::statusBytes()), toHex(expectedStatus));
  EXPECT_EQ(FrStatus::cycleStatusBytes(), Bytes(24, '\0'));

  FrStatus::setBits(0x4013);
  FrStatus::setCycleNumber(9);
  FrStatus::setCash(500);
  FrStatus::update(
      [](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) { s.setFiscalizationLimit(7); });
  FrStatus::reset();
  EXPECT_EQ(toHex(FrStatus::statusBytes()), toHex(expectedStatus));
  EXPECT_EQ(FrStatus::cycleStatusBytes(), Bytes(24, '\0'));
}

// Status offsets: bits 0–1, fiscalization count 2, limit 3, cycle number 4–5, last document number
// 6–9, its time 10–13, receipts 14–15, open document type 16 and free space 17–20. Multi-byte
// fields are little-endian.
TEST(FrStatusRecords, StatusFieldsSitLittleEndianAtTheirOffsets) {
  FrStatus::setBits(0x4013);
  FrStatus::setFiscalizationCount(3);
  FrStatus::setCycleNumber(0x0102);
  FrStatus::setLastDocNumber(0x0A0B0C0D);
  FrStatus::setLastDocTime(0x11223344);
  FrStatus::setCycleReceipts(0x0BB8);
  FrStatus::setOpenDocType(3);
  FrStatus::setFreeSpace(250000);  // 0x0003D090
  EXPECT_EQ(toHex(FrStatus::statusBytes()),
            "1340"        // bits
            "03"          // fiscalization count
            "32"          // limit 50
            "0201"        // cycle number
            "0D0C0B0A"    // last document number
            "44332211"    // last document time
            "B80B"        // receipts in the cycle
            "03"          // open document type
            "90D00300");  // free space

  // Cycle record offsets: open document number 0–3, open time 4–7, last document number 8–11,
  // close time 12–15 and cash as 8 bytes at 16–23.
  FrStatus::setCycleOpenDocNumber(0x01020304);
  FrStatus::setCycleOpenTime(0x65000000);
  FrStatus::setCycleLastDocNumber(0x0000FFFE);
  FrStatus::setCycleCloseTime(0x65001000);
  FrStatus::setCash(0x0102030405060708ull);
  EXPECT_EQ(toHex(FrStatus::cycleStatusBytes()),
            "04030201"
            "00000065"
            "FEFF0000"
            "00100065"
            "0807060504030201");

  // The getters read back what the setters wrote.
  EXPECT_EQ(FrStatus::bits(), 0x4013);
  EXPECT_EQ(FrStatus::cycleNumber(), 0x0102);
  EXPECT_EQ(FrStatus::lastDocNumber(), 0x0A0B0C0Du);
  EXPECT_EQ(FrStatus::cycleReceipts(), 3000);
  EXPECT_EQ(FrStatus::freeSpace(), 250000u);
  EXPECT_EQ(FrStatus::cycleCloseTime(), 0x65001000u);
  EXPECT_EQ(FrStatus::cash(), 0x0102030405060708ull);
}

// setBit sets or clears only the masked bits. 0x4011 plus 0x0008 gives 0x4019, and clearing 0x4008
// leaves 0x0011. testBits is true when any masked bit is set, not all of them.
TEST(FrStatusBits, SetBitTouchesOnlyTheMaskAndTestBitsMeansAny) {
  FrStatus::setBits(FrStatus::kSdCardPresent | FrStatus::kPaperOut);
  FrStatus::setBit(FrStatus::kCycleOpen | FrStatus::kArchiveUsable, true);
  EXPECT_EQ(FrStatus::bits(), 0x4019);
  FrStatus::setBit(FrStatus::kPaperOut | FrStatus::kCycleOpen, false);
  EXPECT_EQ(FrStatus::bits(), 0x0011);
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveUsable | FrStatus::kPaperOut));
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kPaperOut | FrStatus::kCycleOpen));
}

struct DeviceCase {
  const char* name;
  uint16_t bits;
  bool withPrinter;
  // expected is the result code deviceCheck must return for these bits with or without the
  // printer.
  uint32_t expected;
};

class DeviceCheck : public testing::TestWithParam<DeviceCase> {};

// The table fixes the order of refusals. A foreign archive is refused first, even over a missing
// card. Then come a missing card, an unusable archive, a closed archive and a device data error.
// Printer faults follow only when withPrinter is true: not answering is refused before paper out,
// and paper near end never refuses.
TEST_P(DeviceCheck, FirstRefusalInOrderWins) {
  FrStatus::setBits(GetParam().bits);
  EXPECT_EQ(FrStatus::deviceCheck(GetParam().withPrinter), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCheck,
    testing::Values(
        DeviceCase{"FreshDeviceWithoutCard", 0, true, rc::kNoSdCard},
        DeviceCase{"ForeignArchiveWinsOverNoCard", FrStatus::kForeignArchive, true,
                   rc::kForeignArchive},
        DeviceCase{"ForeignArchiveWinsOverEverything", 0x7FFF, true, rc::kForeignArchive},
        DeviceCase{"CardWithoutUsableArchive", FrStatus::kSdCardPresent | 0x7000, true,
                   rc::kArchiveUnusable},
        DeviceCase{"ArchiveClosedBeforeDeviceData",
                   kHealthy | FrStatus::kArchiveClosed | FrStatus::kDeviceDataError, true,
                   rc::kArchiveClosed},
        DeviceCase{"DeviceDataError", kHealthy | FrStatus::kDeviceDataError | 0x7000, true,
                   rc::kDeviceDataError},
        DeviceCase{"PrinterIgnoredWithoutPrinter", kHealthy | 0x7000, false, rc::kOk},
        DeviceCase{"PrinterSilentBeforePaperOut", kHealthy | 0x5000, true,
                   rc::kPrinterNotAnswering},
        DeviceCase{"PaperOut", kHealthy | FrStatus::kPaperOut, true, rc::kPaperOut},
        DeviceCase{"PaperNearEndOnlyPasses", kHealthy | FrStatus::kPaperNearEnd, true, rc::kOk},
        DeviceCase{"RegisteredOpenCycleHealthy",
                   kHealthy | FrStatus::kRegistered | FrStatus::kCycleOpen, true, rc::kOk}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Document checks start from a healthy device with an open cycle that opened
// "now", 100 free units, one kopeck in the drawer; each case changes that.
struct DocCase {
  const char* name;
  // A FrStatus check function taking no arguments. It reads only the shared status and, for the
  // cycle-length checks, the fake clock.
  uint32_t (*check)();
  // Applied to the healthy starting state before the check runs, so each case states only what it
  // changes.
  std::function<void(FakeEnv&)> change;
  uint32_t expected;
};

void closeCycle(FakeEnv&) {
  FrStatus::setBit(FrStatus::kCycleOpen, false);
}

class DocumentCheck : public testing::TestWithParam<DocCase> {
 protected:
  // reset() comes first so that values left by earlier tests don't leak in. The cycle opens at the
  // fake clock's current time, which makes the cycle length start at zero.
  void SetUp() override {
    FrStatus::reset();
    FrStatus::setBits(kHealthy | FrStatus::kCycleOpen);
    FrStatus::setFreeSpace(100);
    FrStatus::setCash(1);
    FrStatus::setCycleOpenTime(env_.now());
  }
  FakeEnv env_;
};

TEST_P(DocumentCheck, GivesItsCode) {
  GetParam().change(env_);
  EXPECT_EQ(GetParam().check(), GetParam().expected);
}

// Runs a then b on the same environment. Nesting both() combines three changes.
auto both(std::function<void(FakeEnv&)> a, std::function<void(FakeEnv&)> b) {
  return [a, b](FakeEnv& e) {
    a(e);
    b(e);
  };
}
auto freeSpace(uint32_t units) {
  return [units](FakeEnv&) { FrStatus::setFreeSpace(units); };
}
auto bitsOn(uint16_t mask) {
  return [mask](FakeEnv&) { FrStatus::setBit(mask, true); };
}
auto receipts(uint16_t n) {
  return [n](FakeEnv&) { FrStatus::setCycleReceipts(n); };
}
auto secondsLater(uint32_t s) {
  return [s](FakeEnv& e) { e.advance(s); };
}
auto clockBeforeOpen() {
  // Puts the clock one second before the cycle opened. The receipt and cash-in checks treat that
  // as a cycle that is too long, not as a negative length.
  return [](FakeEnv& e) { e.setNow(FrStatus::cycleOpenTime() - 1); };
}
void nothing(FakeEnv&) {}

// Fiscalization needs a closed cycle and fewer than 50 fiscalizations (49 passes). The limit is
// checked before space, and at least 10 free units are needed (9 is refused). The device check
// comes last.
INSTANTIATE_TEST_SUITE_P(
    Fiscalization, DocumentCheck,
    testing::Values(DocCase{"CycleOpen", FrStatus::checkFiscalization, nothing, rc::kCycleOpen},
                    DocCase{"LimitReached", FrStatus::checkFiscalization,
                            both(closeCycle, [](FakeEnv&) { FrStatus::setFiscalizationCount(50); }),
                            rc::kFiscalizationLimit},
                    DocCase{"LimitBeforeSpace", FrStatus::checkFiscalization,
                            both(both(closeCycle, freeSpace(0)),
                                 [](FakeEnv&) { FrStatus::setFiscalizationCount(50); }),
                            rc::kFiscalizationLimit},
                    DocCase{"NineUnitsFree", FrStatus::checkFiscalization,
                            both(closeCycle, freeSpace(9)), rc::kNoArchiveSpace},
                    DocCase{"Passes", FrStatus::checkFiscalization,
                            both(both(closeCycle, freeSpace(10)),
                                 [](FakeEnv&) { FrStatus::setFiscalizationCount(49); }),
                            rc::kOk},
                    DocCase{"EndsWithDeviceCheck", FrStatus::checkFiscalization,
                            both(closeCycle, bitsOn(FrStatus::kPaperOut)), rc::kPaperOut}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Closing a cycle needs an open one and no free space, then ends with the device check.
INSTANTIATE_TEST_SUITE_P(
    CycleClose, DocumentCheck,
    testing::Values(DocCase{"NoCycle", FrStatus::checkCycleClose, closeCycle, rc::kCycleNotOpen},
                    DocCase{"NoSpaceNeeded", FrStatus::checkCycleClose, freeSpace(0), rc::kOk},
                    DocCase{"EndsWithDeviceCheck", FrStatus::checkCycleClose,
                            bitsOn(FrStatus::kArchiveClosed), rc::kArchiveClosed}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// A receipt needs an open cycle, then 10 free units. The space check precedes the receipt count,
// since 9 units with 3000 receipts gives the space code. The cycle may last at most 86400 seconds
// and a clock behind the open time is refused; this precedes the count. Fewer than 3000 receipts
// are allowed. Setting only the cycle-open bit drops the card bits, so the device check answers
// kNoSdCard.
INSTANTIATE_TEST_SUITE_P(
    Receipt, DocumentCheck,
    testing::Values(
        DocCase{"NoCycle", FrStatus::checkReceipt, both(closeCycle, freeSpace(0)),
                rc::kCycleNotOpen},
        DocCase{"NineUnitsFree", FrStatus::checkReceipt, both(freeSpace(9), receipts(3000)),
                rc::kNoArchiveSpace},
        DocCase{"Receipts2999", FrStatus::checkReceipt, receipts(2999), rc::kOk},
        DocCase{"Receipts3000", FrStatus::checkReceipt, receipts(3000), rc::kCycleReceiptLimit},
        DocCase{"At86400Seconds", FrStatus::checkReceipt, secondsLater(86400), rc::kOk},
        DocCase{"At86401Seconds", FrStatus::checkReceipt, secondsLater(86401), rc::kCycleTooLong},
        DocCase{"TimeBeforeReceiptCount", FrStatus::checkReceipt,
                both(secondsLater(86401), receipts(3000)), rc::kCycleTooLong},
        DocCase{"ClockBeforeCycleOpen", FrStatus::checkReceipt, clockBeforeOpen(),
                rc::kCycleTooLong},
        DocCase{"NoCard", FrStatus::checkReceipt,
                [](FakeEnv&) { FrStatus::setBits(FrStatus::kCycleOpen); }, rc::kNoSdCard},
        DocCase{"PaperNearEndOnly", FrStatus::checkReceipt, bitsOn(FrStatus::kPaperNearEnd),
                rc::kOk}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Closing the archive needs a closed cycle and no free space. An already closed archive is refused
// with kArchiveClosed.
INSTANTIATE_TEST_SUITE_P(
    ArchiveClose, DocumentCheck,
    testing::Values(DocCase{"CycleOpen", FrStatus::checkArchiveClose, nothing, rc::kCycleOpen},
                    DocCase{"NoSpaceNeeded", FrStatus::checkArchiveClose,
                            both(closeCycle, freeSpace(0)), rc::kOk},
                    DocCase{"AlreadyClosed", FrStatus::checkArchiveClose,
                            both(closeCycle, bitsOn(FrStatus::kArchiveClosed)),
                            rc::kArchiveClosed}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Cash-in checks space before the cycle length: 9 units at 86401 seconds gives the space code. The
// same 86400-second limit applies, and an empty drawer is no obstacle.
INSTANTIATE_TEST_SUITE_P(
    CashIn, DocumentCheck,
    testing::Values(DocCase{"NoCycle", FrStatus::checkCashIn, closeCycle, rc::kCycleNotOpen},
                    DocCase{"NineUnitsFree", FrStatus::checkCashIn,
                            both(freeSpace(9), secondsLater(86401)), rc::kNoArchiveSpace},
                    DocCase{"At86400Seconds", FrStatus::checkCashIn, secondsLater(86400), rc::kOk},
                    DocCase{"At86401Seconds", FrStatus::checkCashIn, secondsLater(86401),
                            rc::kCycleTooLong},
                    DocCase{"ClockBeforeCycleOpen", FrStatus::checkCashIn, clockBeforeOpen(),
                            rc::kCycleTooLong},
                    DocCase{"EmptyDrawerIsFine", FrStatus::checkCashIn,
                            [](FakeEnv&) { FrStatus::setCash(0); }, rc::kOk},
                    DocCase{"EndsWithDeviceCheck", FrStatus::checkCashIn,
                            bitsOn(FrStatus::kPrinterNotAnswering), rc::kPrinterNotAnswering}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Cash-out needs 5 free units (4 is refused) and cash above zero. It has no day limit, so 200000
// seconds passes. With enough space the device check still refuses a foreign archive.
INSTANTIATE_TEST_SUITE_P(
    CashOut, DocumentCheck,
    testing::Values(DocCase{"NoCycle", FrStatus::checkCashOut, closeCycle, rc::kCycleNotOpen},
                    DocCase{"FiveUnitsAndOneKopeck", FrStatus::checkCashOut, freeSpace(5), rc::kOk},
                    DocCase{"FourUnits", FrStatus::checkCashOut, freeSpace(4), rc::kNoArchiveSpace},
                    DocCase{"EmptyDrawer", FrStatus::checkCashOut,
                            [](FakeEnv&) { FrStatus::setCash(0); }, rc::kNoCash},
                    DocCase{"NoDayLimit", FrStatus::checkCashOut, secondsLater(200000), rc::kOk},
                    DocCase{"FiveUnitsThenDeviceCheck", FrStatus::checkCashOut,
                            both(freeSpace(5), bitsOn(FrStatus::kForeignArchive)),
                            rc::kForeignArchive}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Opening a cycle needs it closed and 10 free units. After reset() the device has no card bits and
// zero space but gets kNoArchiveSpace, so space is checked before the device check. With space
// kept, clearing all bits gives kNoSdCard.
INSTANTIATE_TEST_SUITE_P(
    CycleOpen, DocumentCheck,
    testing::Values(DocCase{"AlreadyOpen", FrStatus::checkCycleOpen, nothing, rc::kCycleOpen},
                    DocCase{"NineUnitsFree", FrStatus::checkCycleOpen,
                            both(closeCycle, freeSpace(9)), rc::kNoArchiveSpace},
                    DocCase{"TenUnitsFree", FrStatus::checkCycleOpen,
                            both(closeCycle, freeSpace(10)), rc::kOk},
                    DocCase{"FreshDeviceRefusedForSpaceFirst", FrStatus::checkCycleOpen,
                            [](FakeEnv&) { FrStatus::reset(); }, rc::kNoArchiveSpace},
                    DocCase{"NoCardWithSpace", FrStatus::checkCycleOpen,
                            [](FakeEnv&) { FrStatus::setBits(0); }, rc::kNoSdCard},
                    DocCase{"PaperNearEndOnly", FrStatus::checkCycleOpen,
                            both(closeCycle, bitsOn(FrStatus::kPaperNearEnd)), rc::kOk}),
    [](const testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// The cycle summary is 29 bytes. Byte 0 is 1 only while the cycle-open bit is set, the cycle
// number is a u16 at 1 and receipts a u16 at 3, then the 24-byte cycle record from byte 5. The
// close time therefore sits at 5 + 12.
TEST(FrStatusCycleSummary, ClosedCycleGivesZeroFlagAndCloseTimeAtTheEnd) {
  FrStatus::setBits(kHealthy);
  FrStatus::setCycleNumber(7);
  FrStatus::setCycleReceipts(12);
  FrStatus::setCycleOpenDocNumber(40);
  FrStatus::setCycleOpenTime(1700000000);
  FrStatus::setCycleLastDocNumber(55);
  FrStatus::setCycleCloseTime(1700003600);
  FrStatus::setCash(12345);

  Bytes summary = FrStatus::cycleSummary();
  ASSERT_EQ(summary.size(), 29u);
  EXPECT_EQ(summary[0], 0);
  EXPECT_EQ(le::getU16(summary, 1), 7);
  EXPECT_EQ(le::getU16(summary, 3), 12);
  EXPECT_EQ(summary.substr(5), FrStatus::cycleStatusBytes());
  EXPECT_EQ(le::getU32(summary, 5 + 12), 1700003600u);

  FrStatus::setBit(FrStatus::kCycleOpen, true);
  EXPECT_EQ(FrStatus::cycleSummary()[0], 1);
}

// The report is the 10-byte serial text followed by the 21-byte status. Building it writes the
// limit 50 into the shared record, so byte 13 reads 50 even though the limit was set to 0. Free
// space appears at 10 + 17.
TEST(FrStatusReport, RewritesTheLimitByteAndFollowsTheSerialText) {
  FrStatus::setFreeSpace(24);
  FrStatus::update(
      [](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) { s.setFiscalizationLimit(0); });
  Bytes report = FrStatus::statusReport("0000012345");
  ASSERT_EQ(report.size(), 31u);
  EXPECT_EQ(report.substr(0, 10), "0000012345");
  EXPECT_EQ(static_cast<uint8_t>(report[10 + 3]), 50);
  EXPECT_EQ(le::getU32(report, 10 + 17), 24u);
  // The shared record itself now holds 50 again.
  EXPECT_EQ(FrStatus::fiscalizationLimit(), 50);
  EXPECT_EQ(report.substr(10), FrStatus::statusWithLimit());
}

// The link thread reads while the core thread changes several fields at
// once; a reader must never see half of one change.
TEST(FrStatusConcurrency, ReadersSeeWholeUpdates) {
  // Each update writes the same i into cycle number, receipts and cycle open document number. The
  // reader counts any summary where the two u16 fields and the low 16 bits of the u32 disagree.
  // 20000 fits in 16 bits, so the final cycle number is 20000.
  FrStatus::reset();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 20000; ++i) {
      FrStatus::update([i](FrStatus::StatusStruct& s, FrStatus::CycleStatus& c) {
        s.setCycleNumber(static_cast<uint16_t>(i));
        s.setCycleReceipts(static_cast<uint16_t>(i));
        c.setCycleOpenDocNumber(i);
      });
    }
    done = true;
  });
  size_t torn = 0;
  while (!done) {
    Bytes s = FrStatus::cycleSummary();
    uint16_t number = le::getU16(s, 1);
    if (number != le::getU16(s, 3) || number != (le::getU32(s, 5) & 0xFFFF)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(FrStatus::cycleNumber(), 20000 & 0xFFFF);
}

}  // namespace
