// The start of the device as the paper and the status show it: SD card and
// archive, the internal storage warning, the greeting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "sim/escpos_decoder.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/test_documents.h"

namespace {

using testing_support::TestDevice;

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    board.setNow(1714737600);  // 03.05.2024 12:00 UTC
    board.makeDirectory("/nv");
    board.makeDirectory("/mnt");
    board.makeDirectory("/mnt/sd");
    printer.answer(0);
    testing_support::installTestDocuments();
  }

  void insertCard() {
    board.writeFile(paths::kSdPartition, "");
    board.setMounted(true);
  }

  // Starts the device; what it printed as words joined by single blanks
  // (lines are laid out and wrapped for the paper), a cut as "|".
  std::string start() {
    printer.clear();
    CoreWorker worker;
    worker.printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker.start();
    log = testing::internal::GetCapturedStdout();
    sim::EscPosDecoder paper;
    paper.feed(printer.received());
    std::string words;
    for (const sim::PaperLine& line : paper.lines()) {
      words += line.cut ? std::string("|") : line.text;
      words += ' ';
    }
    return squeeze(words);
  }

  static std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  testing_support::FakeEnv board;
  testing_support::PrinterPty printer;
  std::string log;
};

const std::string kWarning =
    "ВНИМАНИЕ! ИДЕТ ФОРМИРОВАНИЕ ВНУТРЕННЕГО ИДЕТ ФОРМИРОВАНИЕ ХРАНИЛИЩА! "
    "НЕ ВЫКЛЮЧАЙТЕ АППАРАТ ДО ПЕЧАТИ ПРИВЕТСТВИЯ! |";

TEST_F(Startup, WithoutACardTheGreetingStillPrints) {
  TestDevice::install();
  const std::string paper = start();
  EXPECT_EQ(log, "NO SD CARD\n");
  EXPECT_EQ(paper,
            "ОКТА-80-Ф ЗН 0012345678 03.05.2024 12:00 ООО \"Ромашка\" Магазин №1 "
            "г. Москва, ул. Тверская, 1 ИНН 7701234567 ФН 9999078900012345 |");
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kSdCardPresent | FrStatus::kArchiveUsable));
}

TEST_F(Startup, MissingStorageIsAnnouncedBeforeItIsRebuiltAndTheGreetingFollows) {
  insertCard();
  const TestDevice device = TestDevice::install();
  device_data::setRegData(RegData());  // the greeting without a registration
  eeprom::writeRegData(RegData());
  // A new card: the archive is created, the storage is missing.
  EXPECT_EQ(start(), kWarning + " ОКТА-80-Ф ЗН 0012345678 03.05.2024 12:00 |");
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kSdCardPresent | FrStatus::kArchiveUsable));
  EXPECT_EQ(FrStatus::freeSpace(), 26214u);  // 80 % of the fake card's 1 GiB
}

TEST_F(Startup, StatusIsRestoredFromTheArchiveAtEveryStart) {
  insertCard();
  TestDevice::install();
  {
    CoreWorker worker;
    worker.printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
    ArchiveFile& archive = *worker.archive();
    board.advance(10);
    ASSERT_EQ(archive.storeDocument(
                  testing_support::makeTestDocument(doc_type::kFiscalization, board.now(), 0)),
              rc::kOk);
    board.advance(10);
    ASSERT_EQ(archive.storeDocument(
                  testing_support::makeTestDocument(doc_type::kCycleOpen, board.now(), 5)),
              rc::kOk);
  }
  const uint32_t openTime = board.now();
  FrStatus::reset();
  // The storage exists now (the fiscalization is in it): no warning.
  EXPECT_TRUE(start().starts_with("ОКТА-80-Ф ЗН 0012345678"));
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kCycleOpen | FrStatus::kRegistered));
  EXPECT_EQ(FrStatus::cycleNumber(), 5);
  EXPECT_EQ(FrStatus::lastDocNumber(), 2u);
  EXPECT_EQ(FrStatus::lastDocTime(), openTime);
  EXPECT_EQ(FrStatus::fiscalizationCount(), 1);
  EXPECT_EQ(FrStatus::cycleOpenTime(), openTime);
}

TEST_F(Startup, CounterRecordsGoToTheHostAsTheArchiveHoldsThem) {
  {
    CoreWorker worker;
    worker.printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
    // No card: no archive to read.
    EXPECT_EQ(worker.dispatch(CoreTransaction(57, 1, "")).code(), rc::kArchiveUnusable);
  }
  insertCard();
  TestDevice::install();
  CoreWorker worker;
  worker.printer().setSleeper([](unsigned) {});
  testing::internal::CaptureStdout();
  worker.start();
  testing::internal::GetCapturedStdout();
  for (const auto& [code, size] :
       {std::pair<uint32_t, size_t>{54, 406}, {55, 406}, {56, 238}, {57, 640}}) {
    const CoreApiResult r = worker.dispatch(CoreTransaction(code, 1, "ignored"));
    EXPECT_EQ(r.code(), rc::kOk) << code;
    EXPECT_EQ(r.data().size(), size) << code;
  }
}

// A re-registration reaches the EEPROM after the archive has committed it.
// A power cut in that write leaves the record new up to a page boundary and
// old after it: it may read as valid, even with the new time, but it does
// not verify. Wherever the write was cut (8- and 16-byte pages), the start
// takes the archive's registration over, in the EEPROM too, and the archive
// stays usable.
TEST_F(Startup, ARegistrationTornInTheEepromIsTakenOverFromTheArchive) {
  insertCard();
  const TestDevice device = TestDevice::install();
  const RegData renewed = device.newRegistration(1695000000, "5001007322");
  {
    CoreWorker worker;
    worker.printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
    auto reregistration =
        testing_support::makeTestDocument(doc_type::kFiscalization, board.now(), 0);
    reregistration->regData() = renewed;
    ASSERT_EQ(worker.archive()->storeDocument(reregistration), rc::kOk);
  }
  const Bytes before = device.reg.encode();
  const Bytes after = renewed.encode();
  static_assert(eeprom::kRegDataOffset % 16 == 0);
  for (size_t written = 8; written < RegData::kSize; written += 8) {
    SCOPED_TRACE("torn after " + std::to_string(written) + " bytes");
    const Bytes torn = after.substr(0, written) + before.substr(written);
    {
      auto file = board.open(paths::kEeprom, platform::OpenMode::Update);
      ASSERT_EQ(file->writeAt(eeprom::kRegDataOffset, torn.data(), torn.size()), torn.size());
      ASSERT_TRUE(file->flush());
    }
    start();
    EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveUsable | FrStatus::kRegistered));
    EXPECT_EQ(device_data::regDataCopy(), renewed);
    RegData stored;
    ASSERT_TRUE(eeprom::readRegData(stored));
    EXPECT_EQ(stored.encode(), after);
  }
}

TEST_F(Startup, WithoutAFactoryNumberTheGreetingSaysSo) {
  EXPECT_TRUE(start().starts_with("ОКТА-80-Ф НЕ УСТАНОВЛЕН ЗАВОДСКОЙ НОМЕР"));
}

}  // namespace
