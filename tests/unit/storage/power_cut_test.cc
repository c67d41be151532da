// A store is all or nothing. For every type of document, the power is cut at
// each write of its store in turn (and, in a second table, that write fails
// instead); after the restart the archive must open, hold the documents
// before the store with or without the interrupted one and no gap, have
// counters equal to a recomputation from the stored records, agree with the
// internal storage and the EEPROM, and give the next document the next
// number.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "sim/fault_env.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_documents.h"

namespace {

using namespace archive_layout;
using testing_support::makeTestDocument;
using testing_support::TestDevice;
using testing_support::TestDocument;

const std::string kArchivePath =
    std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);

// The counter records kept in memory, for recomputing them from the records.
class MemoryRecords : public CounterRecords {
 public:
  bool readCounters(bool cycle, Counters& out) override {
    out = cycle ? cycle_ : since_;
    return true;
  }
  bool writeCounters(bool cycle, const Counters& record) override {
    (cycle ? cycle_ : since_) = record;
    return true;
  }
  bool readGrossTotals(GrossTotals& out) override {
    out = gross_;
    return true;
  }
  bool writeGrossTotals(const GrossTotals& record) override {
    gross_ = record;
    return true;
  }
  bool readSectionTotals(uint8_t kind, SectionTotals& out) override {
    out = sections_.at(kind);
    return true;
  }
  bool writeSectionTotals(uint8_t kind, const SectionTotals& record) override {
    sections_.at(kind) = record;
    return true;
  }

  Counters cycle_;
  Counters since_;
  GrossTotals gross_;
  std::array<SectionTotals, 4> sections_{};
};

// One power-on of a board: a fresh temporary board behind the power-cut Env.
class Board {
 public:
  Board() {
    fake_.setMounted(true);
    for (const char* dir : {"/nv", "/mnt", "/mnt/sd", "/dev"}) fake_.makeDirectory(dir);
    fake_.writeFile(paths::kSdPartition, "");
    platform::setEnv(&power_);
    testing_support::installTestDocuments();
    device_ = TestDevice::install();
  }
  ~Board() { platform::setEnv(&fake_); }

  sim::FaultEnv& power() { return power_; }
  testing_support::FakeEnv& fake() { return fake_; }
  const TestDevice& device() const { return device_; }

  // The device starts as it does at power-on.
  CoreWorker& start() {
    worker_.reset();
    worker_ = std::make_unique<CoreWorker>();
    worker_->printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker_->start();
    testing::internal::GetCapturedStdout();
    return *worker_;
  }
  ArchiveFile& archive() { return *worker_->archive(); }

  std::shared_ptr<TestDocument> doc(uint8_t type, uint16_t cycle) {
    fake_.advance(60);
    return makeTestDocument(type, fake_.now(), cycle);
  }

  uint32_t store(const std::shared_ptr<TestDocument>& doc) { return archive().storeDocument(doc); }

  // A day and a half of a shop's life.
  void history() {
    ASSERT_EQ(store(doc(doc_type::kFiscalization, 0)), rc::kOk);
    ASSERT_EQ(store(doc(doc_type::kCycleOpen, 1)), rc::kOk);
    auto cashIn = doc(doc_type::kCashIn, 1);
    cashIn->amount = 100000;
    ASSERT_EQ(store(cashIn), rc::kOk);
    auto sale = doc(doc_type::kReceipt, 1);
    sale->total = sale->cash = 5000;
    sale->section = 7;
    ASSERT_EQ(store(sale), rc::kOk);
    auto refund = doc(doc_type::kReceipt, 1);
    refund->kind = 2;
    refund->total = refund->cash = 3000;
    ASSERT_EQ(store(refund), rc::kOk);
    auto cashOut = doc(doc_type::kCashOut, 1);
    cashOut->amount = 2000;
    ASSERT_EQ(store(cashOut), rc::kOk);
    ASSERT_EQ(store(doc(doc_type::kCycleClose, 1)), rc::kOk);
    ASSERT_EQ(store(doc(doc_type::kCycleOpen, 2)), rc::kOk);
    auto purchase = doc(doc_type::kReceipt, 2);
    purchase->kind = 1;
    purchase->total = purchase->cashless = 4400;
    ASSERT_EQ(store(purchase), rc::kOk);
  }

  // The document whose store is interrupted.
  std::shared_ptr<TestDocument> target(uint8_t type) {
    auto d = doc(type, type == doc_type::kCycleOpen ? 3 : 2);
    if (type == doc_type::kCashIn || type == doc_type::kCashOut) d->amount = 700;
    if (type == doc_type::kReceipt) d->total = d->cash = 900;
    if (type == doc_type::kFiscalization) {
      d->regData() = device_.newRegistration(1695000000, "5001007322");
    }
    return d;
  }

  // Everything that must hold of an archive after a start; the number of
  // its last document.
  uint32_t verify() {
    ArchiveFile& a = archive();
    EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveUsable));
    const uint32_t last = a.lastDocument().fdNumber;
    EXPECT_EQ(FrStatus::lastDocNumber(), last);

    MemoryRecords expected;
    std::vector<DocDescriptor> closing;
    std::vector<uint32_t> fiscalizations;
    DocDescriptor lastOf[8];
    uint64_t end = kDataOffset;
    for (uint32_t n = 1; n <= last; ++n) {
      DocDescriptor d;
      EXPECT_TRUE(a.readEntry(n, d)) << n;
      EXPECT_EQ(d.fdNumber, n);
      EXPECT_EQ(d.recordOffset, end) << n;
      EXPECT_TRUE(d.headerCrcValid()) << n;
      end += d.recordSize;
      lastOf[d.type] = d;
      std::shared_ptr<BaseWorkDocument> loaded;
      EXPECT_EQ(a.loadDocument(n, loaded), rc::kOk) << n;
      if (!loaded) continue;
      EXPECT_TRUE(loaded->verifySign(device_.key, device_.model.serialText())) << n;
      auto t = std::dynamic_pointer_cast<TestDocument>(loaded);
      switch (d.type) {
        case doc_type::kFiscalization:
          resetSinceRegistration(expected);
          fiscalizations.push_back(n);
          closing.push_back(d);
          break;
        case doc_type::kCycleOpen:
          startCycle(expected, d.cycleNumber);
          break;
        case doc_type::kCashIn:
        case doc_type::kCashOut:
          applyCash(expected, d.type == doc_type::kCashIn, t->amount);
          break;
        case doc_type::kReceipt:
          applyReceipt(expected, *t);
          break;
        default:
          closing.push_back(d);
      }
    }
    EXPECT_EQ(platform::env().open(kArchivePath, platform::OpenMode::Read)->size(), end);

    Counters cycle, since;
    GrossTotals gross;
    EXPECT_TRUE(a.readCounters(true, cycle));
    EXPECT_TRUE(a.readCounters(false, since));
    EXPECT_TRUE(a.readGrossTotals(gross));
    EXPECT_EQ(cycle, expected.cycle_);
    EXPECT_EQ(since, expected.since_);
    EXPECT_EQ(gross, expected.gross_);
    for (uint8_t k = 0; k < 4; ++k) {
      SectionTotals s;
      EXPECT_TRUE(a.readSectionTotals(k, s));
      EXPECT_EQ(s, expected.sections_[k]) << int{k};
    }

    const std::pair<ArchiveFile::Slot, uint8_t> slots[] = {
        {ArchiveFile::Slot::lastCycleOpen, doc_type::kCycleOpen},
        {ArchiveFile::Slot::lastCycleClose, doc_type::kCycleClose},
        {ArchiveFile::Slot::lastFiscalization, doc_type::kFiscalization}};
    for (const auto& [slot, type] : slots) {
      DocDescriptor d;
      EXPECT_TRUE(a.readSlot(slot, d));
      EXPECT_EQ(d, lastOf[type]) << int{type};
    }
    EXPECT_EQ(a.fiscalizationCount(), fiscalizations.size());
    for (uint8_t i = 0; i < fiscalizations.size(); ++i) {
      uint32_t f = 0;
      EXPECT_TRUE(a.fiscalizationNumber(i, f));
      EXPECT_EQ(f, fiscalizations[i]);
    }

    // One storage record per closing document, no more, no fewer.
    EXPECT_EQ(InternalStorage::recordCount(), closing.size());
    auto storage = platform::env().open(paths::kInternalStorage, platform::OpenMode::Read);
    for (size_t i = 0; storage && i < closing.size(); ++i) {
      Bytes bytes(DocDescriptor::kSize, '\0');
      storage->readAt(i * InternalStorage::kRecordSize, bytes.data(), bytes.size());
      EXPECT_EQ(bytes, closing[i].encode()) << i;
    }

    // The registration in force is the archive's, in the EEPROM as well.
    RegData eepromReg;
    EXPECT_TRUE(eeprom::readRegData(eepromReg));
    EXPECT_EQ(eepromReg, device_data::regDataCopy());
    EXPECT_TRUE(FrStatus::testBits(FrStatus::kRegistered));
    return last;
  }

 private:
  testing_support::FakeEnv fake_;
  sim::FaultEnv power_{fake_};
  TestDevice device_;
  std::unique_ptr<CoreWorker> worker_;
};

struct StoreCase {
  const char* name;
  uint8_t type;
};

const StoreCase kStores[] = {
    {"Fiscalization", doc_type::kFiscalization},
    {"CycleClose", doc_type::kCycleClose},
    {"Receipt", doc_type::kReceipt},
    {"ArchiveClose", doc_type::kArchiveClose},
    {"CashIn", doc_type::kCashIn},
    {"CashOut", doc_type::kCashOut},
    {"CycleOpen", doc_type::kCycleOpen},
};

class StoreInterrupted : public testing::TestWithParam<StoreCase> {
 protected:
  // The writes of the target store, as numbers counted from power-on.
  std::pair<uint64_t, uint64_t> storeWrites() {
    Board board;
    board.start();
    board.history();
    const uint64_t before = board.power().writes();
    EXPECT_EQ(board.store(board.target(GetParam().type)), rc::kOk);
    return {before + 1, board.power().writes()};
  }
};

TEST_P(StoreInterrupted, PowerCutAtEveryWriteLeavesTheArchiveBeforeOrAfterTheStore) {
  const auto [first, last] = storeWrites();
  ASSERT_LT(first, last);
  for (uint64_t k = first; k <= last; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k));
    Board board;
    board.start();
    board.history();
    const uint32_t before = board.archive().lastDocument().fdNumber;
    board.power().cutPowerAtWrite(k);
    board.store(board.target(GetParam().type));
    ASSERT_TRUE(board.power().powerLost());

    board.power().restorePower();
    board.start();
    const uint32_t after = board.verify();
    EXPECT_TRUE(after == before || after == before + 1) << after;
    // The interrupted number is the next one's when the store did not land.
    ASSERT_EQ(board.store(board.target(GetParam().type)), rc::kOk);
    EXPECT_EQ(board.archive().lastDocument().fdNumber, after + 1);
    board.start();
    EXPECT_EQ(board.verify(), after + 1);
  }
}

TEST_P(StoreInterrupted, FailedWriteAnywhereStoresNothingAndTheRetryGetsTheSameNumber) {
  const auto [first, last] = storeWrites();
  for (uint64_t k = first; k <= last; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " fails");
    Board board;
    board.start();
    board.history();
    const uint32_t before = board.archive().lastDocument().fdNumber;
    board.power().failWrite(k);
    const uint32_t code = board.store(board.target(GetParam().type));
    const uint32_t now = board.archive().lastDocument().fdNumber;
    if (code == rc::kOk) {
      // Only the EEPROM copy after the commit may fail without failing
      // the store; the next start brings it back from the archive.
      EXPECT_EQ(GetParam().type, doc_type::kFiscalization);
      EXPECT_EQ(now, before + 1);
    } else {
      EXPECT_EQ(code, rc::kArchiveUnusable);
      EXPECT_EQ(now, before);
      ASSERT_EQ(board.store(board.target(GetParam().type)), rc::kOk);
      EXPECT_EQ(board.archive().lastDocument().fdNumber, before + 1);
    }
    board.start();
    EXPECT_EQ(board.verify(), before + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, StoreInterrupted, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<StoreCase>& info) {
                           return info.param.name;
                         });

}  // namespace
