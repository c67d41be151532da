// A store is all or nothing. For every type of document, the power is cut at
// each write of its store in turn (and, in a second table, that write fails
// instead); the start after the cut is cut again at each of its own writes
// (the undo and the storage's roll-forward among them), and the board starts
// once more. After every start the archive must open, hold the documents
// before the store with or without the interrupted one and no gap, have
// counters equal to a recomputation from the stored records, agree with the
// internal storage (one record per committed closing document) and the
// EEPROM, and give the retried document the next number, once.
#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <memory>
#include <string>
#include <tuple>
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
#include "tests/support/archive_check.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_documents.h"
#include "tests/unit/storage/storage_fixture.h"

namespace {

using namespace archive_layout;
using storage_test::kArchivePath;
using testing_support::makeTestDocument;
using testing_support::TestDevice;
using testing_support::TestDocument;

// The files of a board as they stand, kept in memory without the archive's
// long runs of zeros: a prepared board is put back this way for every case
// instead of being made again store by store.
class Image {
 public:
  void take(testing_support::FakeEnv& fake) {
    files_.clear();
    now_ = fake.now();
    for (const std::string& path : boardFiles()) {
      File& f = files_[path];
      auto file = fake.open(path, platform::OpenMode::Read);
      f.exists = file != nullptr;
      if (!file) continue;
      f.size = file->size();
      Bytes block(kBlock, '\0');
      for (uint64_t at = 0; at < f.size; at += kBlock) {
        const size_t n = file->readAt(at, block.data(), kBlock);
        const std::string_view read(block.data(), n);
        if (read.find_first_not_of('\0') != std::string_view::npos) f.blocks[at] = Bytes(read);
      }
    }
  }

  // Straight onto the board under the power-cut model: nothing is counted
  // or pending.
  void put(testing_support::FakeEnv& fake) const {
    fake.setNow(now_);
    for (const auto& [path, f] : files_) {
      if (!f.exists) {
        if (fake.exists(path)) fake.remove(path);
        continue;
      }
      auto file = fake.open(path, platform::OpenMode::Truncate);
      ASSERT_TRUE(file) << path;
      for (const auto& [at, bytes] : f.blocks) file->writeAt(at, bytes.data(), bytes.size());
      ASSERT_TRUE(file->truncate(f.size));
    }
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  struct File {
    bool exists = false;
    uint64_t size = 0;
    std::map<uint64_t, Bytes> blocks;
  };
  static std::vector<std::string> boardFiles() {
    return {kArchivePath, platform::temporaryName(kArchivePath),
            std::string(paths::kInternalStorage), std::string(paths::kInternalStorageLock),
            std::string(paths::kEeprom)};
  }

  std::map<std::string, File> files_;
  uint32_t now_ = 0;
};

// One power-on of a board: a fresh temporary board behind the power-cut Env.
class Board {
 public:
  Board() {
    fake_.layOutWithCard();
    platform::setEnv(&power_);
    testing_support::installTestDocuments();
    device_ = TestDevice::install();
  }
  ~Board() { platform::setEnv(&fake_); }

  sim::FaultEnv& power() { return power_; }
  testing_support::FakeEnv& fake() { return fake_; }
  const TestDevice& device() const { return device_; }

  Image image() {
    Image out;
    out.take(fake_);
    return out;
  }
  // A new power-on on the board the image holds.
  void put(const Image& image) {
    worker_.reset();
    power_.restorePower();
    image.put(fake_);
  }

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

  // A store as the core makes it: the document, the answer, then the clear
  // of the store's marker.
  uint32_t store(const std::shared_ptr<TestDocument>& doc) {
    const uint32_t code = storeUncleared(doc);
    worker_->afterAnswer();
    return code;
  }
  // The store up to its answer: its marker still stands.
  uint32_t storeUncleared(const std::shared_ptr<TestDocument>& doc) {
    return archive().storeDocument(doc);
  }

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
    const testing_support::ArchiveCheck check =
        testing_support::checkArchive(archive(), device_.key);
    for (const std::string& fault : check.faults) ADD_FAILURE() << fault;
    return check.last;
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
  bool firstOfTheDevice = false;  // on a new device: nothing stored before
};

const StoreCase kStores[] = {
    {"FirstFiscalization", doc_type::kFiscalization, true},
    {"Fiscalization", doc_type::kFiscalization},
    {"CycleClose", doc_type::kCycleClose},
    {"Receipt", doc_type::kReceipt},
    {"ArchiveClose", doc_type::kArchiveClose},
    {"CashIn", doc_type::kCashIn},
    {"CashOut", doc_type::kCashOut},
    {"CycleOpen", doc_type::kCycleOpen},
};

// What a cut does with the writes not yet flushed: loses them, keeps them,
// keeps a subset (the card wrote them out of order), or keeps a torn prefix
// of each and of the write the power stopped. A tear of 4 bytes lands just
// the marker of a journal over the last store's journal, which is still
// whole on the card behind its cleared marker.
struct CutMode {
  const char* name;
  sim::FaultEnv::OnCut (*keep)(uint64_t cut);
  uint64_t tear;  // bytes of the write the power stops that land; 0: none
};

const CutMode kCutModes[] = {
    {"KeepNone", [](uint64_t) { return sim::FaultEnv::keepNone(); }, 0},
    {"KeepAll", [](uint64_t) { return sim::FaultEnv::keepAll(); }, 0},
    {"KeepRandom", [](uint64_t cut) { return sim::FaultEnv::keepRandom(cut); }, 0},
    {"Torn", [](uint64_t) { return sim::FaultEnv::keepTorn(20); }, 20},
    {"TornAfterTheMarker", [](uint64_t) { return sim::FaultEnv::keepTorn(4); }, 4},
};

// One store kind on a prepared board, with what it takes to interrupt its
// store anywhere and check every start after it.
class StoreTable {
 protected:
  // The board as the store finds it, and the writes and flushes of the
  // store, as numbers counted from power-on.
  void prepare(const StoreCase& store) {
    store_ = store;
    board.start();
    if (!store_.firstOfTheDevice) board.history();
    prepared = board.image();
    board.put(prepared);
    board.start();
    before = board.archive().lastDocument().fdNumber;
    firstWrite = board.power().writes() + 1;
    firstFlush = board.power().flushes() + 1;
    ASSERT_EQ(storeTarget(), rc::kOk);
    lastWrite = board.power().writes();
    lastFlush = board.power().flushes();
    ASSERT_LT(firstWrite, lastWrite);
    ASSERT_LE(firstFlush, lastFlush);
  }

  uint32_t storeTarget() {
    testing::internal::CaptureStdout();
    const uint32_t code = board.store(board.target(store_.type));
    testing::internal::GetCapturedStdout();
    return code;
  }

  // Whether a store whose write or flush `k` failed may still have
  // committed: only what follows the commit may fail without failing the
  // store: the EEPROM copy of a registration and a closing document's
  // storage record, which the next start brings up from the archive, and
  // the marker's clear after the answer, the last write and flush, which
  // the next start makes.
  bool mayFailAfterCommit(uint64_t k, uint64_t last) const {
    return k == last || store_.type == doc_type::kFiscalization ||
           store_.type == doc_type::kCycleClose || store_.type == doc_type::kArchiveClose;
  }

  // After an interrupted store, on the board as the power left it: every
  // start from there is cut at each of its writes in turn (as `mode` says),
  // and each board so left must pass `check`: by default start, verify and
  // take the retried document once.
  void restartCutAtEveryWrite(const CutMode* mode = nullptr,
                              const std::function<void()>& check = {}) {
    const Image interrupted = board.image();
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE("the start after it cut at write " + std::to_string(k));
      board.put(interrupted);
      board.power().cutPowerAtWrite(k);
      if (mode) {
        board.power().setOnCut(mode->keep(k));
        board.power().tearCutWrite(mode->tear);
      }
      board.start();
      const bool cut = board.power().powerLost();
      board.power().cutPowerAtWrite(0);
      if (cut) {
        board.power().restorePower();
        board.start();
      }
      if (check) {
        check();
      } else {
        verifyAndRetry();
      }
      if (!cut || testing::Test::HasFatalFailure()) return;
    }
  }

  // The interrupted store is there once or not at all; the retry gets the
  // next number and survives a restart.
  void verifyAndRetry() {
    const uint32_t after = board.verify();
    EXPECT_TRUE(after == before || after == before + 1) << after;
    ASSERT_EQ(storeTarget(), rc::kOk);
    EXPECT_EQ(board.archive().lastDocument().fdNumber, after + 1);
    board.start();
    EXPECT_EQ(board.verify(), after + 1);
  }

  StoreCase store_;
  Board board;
  Image prepared;
  uint32_t before = 0;
  uint64_t firstWrite = 0;
  uint64_t lastWrite = 0;
  uint64_t firstFlush = 0;
  uint64_t lastFlush = 0;
};

// A test name of a store kind and a cut mode: "Receipt_KeepAll".
std::string storeAndModeName(const testing::TestParamInfo<std::tuple<StoreCase, CutMode>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class StoreInterrupted : public testing::TestWithParam<std::tuple<StoreCase, CutMode>>,
                         protected StoreTable {
 protected:
  void SetUp() override { prepare(std::get<0>(GetParam())); }
};

TEST_P(StoreInterrupted, PowerCutAtEveryWriteLeavesTheArchiveBeforeOrAfterTheStore) {
  const CutMode& mode = std::get<1>(GetParam());
  for (uint64_t k = firstWrite; k <= lastWrite; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k));
    board.put(prepared);
    board.start();
    board.power().cutPowerAtWrite(k);
    board.power().setOnCut(mode.keep(k));
    board.power().tearCutWrite(mode.tear);
    storeTarget();
    ASSERT_TRUE(board.power().powerLost());
    board.power().restorePower();
    restartCutAtEveryWrite(&mode);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, StoreInterrupted,
                         testing::Combine(testing::ValuesIn(kStores), testing::ValuesIn(kCutModes)),
                         storeAndModeName);

// A store is done at its second flush, and its answer does not wait for the
// marker's clear, which follows the answer. A cut anywhere from the answer
// through the clear and the next store's writes keeps the finished
// document: after the restart it is in the archive under its number with
// its counters, and the status names it as the last document, so a host
// that asks before sending it again does not send it twice. Each start from
// there is cut at each of its writes too.
class StoreFinished : public testing::TestWithParam<std::tuple<StoreCase, CutMode>>,
                      protected StoreTable {
 protected:
  void SetUp() override { prepare(std::get<0>(GetParam())); }

  uint32_t markerOnCard() {
    auto card = board.fake().open(kArchivePath, platform::OpenMode::Read);
    uint8_t marker[4] = {};
    EXPECT_EQ(card->readAt(kJournalOffset, marker, sizeof marker), sizeof marker);
    return le::load<uint32_t>(marker);
  }

  // The finished document is there, whole, and the status says so.
  void expectKept(uint32_t number) {
    EXPECT_GE(board.verify(), number);
    std::shared_ptr<BaseWorkDocument> kept;
    ASSERT_EQ(board.archive().loadDocument(number, kept), rc::kOk);
    EXPECT_EQ(kept->type(), store_.type);
    EXPECT_EQ(kept->fdNumber, number);
    EXPECT_GE(FrStatus::lastDocNumber(), number);
  }

  uint32_t storeAnswered() {
    testing::internal::CaptureStdout();
    const uint32_t code = board.storeUncleared(board.target(store_.type));
    testing::internal::GetCapturedStdout();
    return code;
  }

  // What follows the answer: the clear, then the next document.
  void clearAndStoreNext() {
    testing::internal::CaptureStdout();
    board.archive().clearStoreMarker();
    board.store(board.target(doc_type::kCashIn));
    testing::internal::GetCapturedStdout();
  }
};

TEST_P(StoreFinished, BeforeItsMarkerIsClearedKeepsTheDocument) {
  const CutMode& mode = std::get<1>(GetParam());
  const uint32_t number = before + 1;
  board.put(prepared);
  board.start();
  ASSERT_EQ(storeAnswered(), rc::kOk);
  ASSERT_EQ(markerOnCard(), 0x4C4E524Au ^ number) << "the answer came before the clear";
  uint64_t answered = board.power().writes();
  board.archive().clearStoreMarker();
  ASSERT_EQ(markerOnCard(), 0u) << "cleared after the answer";
  ASSERT_EQ(board.power().writes(), answered + 1) << "the clear is one write";
  board.archive().clearStoreMarker();
  ASSERT_EQ(board.power().writes(), answered + 1) << "and only the first time";
  ASSERT_EQ(board.store(board.target(doc_type::kCashIn)), rc::kOk);
  const uint64_t nextWrites = board.power().writes() - answered;

  for (uint64_t k = 1; k <= nextWrites; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k) + " after the answer");
    board.put(prepared);
    board.start();
    ASSERT_EQ(storeAnswered(), rc::kOk);
    answered = board.power().writes();
    board.power().cutPowerAtWrite(answered + k);
    board.power().setOnCut(mode.keep(answered + k));
    board.power().tearCutWrite(mode.tear);
    clearAndStoreNext();
    ASSERT_TRUE(board.power().powerLost());
    board.power().restorePower();
    restartCutAtEveryWrite(&mode, [&] {
      expectKept(number);
      // A cut at the clear keeps exactly the finished document.
      if (k == 1) {
        EXPECT_EQ(board.verify(), number);
      }
    });
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, StoreFinished,
                         testing::Combine(testing::ValuesIn(kStores), testing::ValuesIn(kCutModes)),
                         storeAndModeName);

class StoreFails : public testing::TestWithParam<StoreCase>, protected StoreTable {
 protected:
  void SetUp() override { prepare(GetParam()); }
};

TEST_P(StoreFails, FailedWriteAnywhereStoresNothingAndTheRetryGetsTheSameNumber) {
  for (uint64_t k = firstWrite; k <= lastWrite; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " fails");
    board.put(prepared);
    board.start();
    board.power().failWrite(k);
    const uint32_t code = storeTarget();
    const uint32_t now = board.archive().lastDocument().fdNumber;
    if (code == rc::kOk) {
      EXPECT_TRUE(mayFailAfterCommit(k, lastWrite));
      EXPECT_EQ(now, before + 1);
    } else {
      EXPECT_EQ(code, rc::kArchiveUnusable);
      EXPECT_EQ(now, before);
      ASSERT_EQ(storeTarget(), rc::kOk);
      EXPECT_EQ(board.archive().lastDocument().fdNumber, before + 1);
    }
    board.start();
    EXPECT_EQ(board.verify(), before + 1);
  }
}

// A failed flush leaves nothing the page cache shows trustworthy, the
// cleared commit marker included. Whatever flush fails, the store either
// committed (and says so) or is undone: retried at once, the document is
// stored once, under the same number, and it stays so when the power goes
// before anything else is flushed; and a start after such a failure, cut at
// each of its writes, finds the archive before or after the store.
TEST_P(StoreFails, FailedFlushAnywhereIsUndoneAndTheRetryIsStoredOnce) {
  for (uint64_t k = firstFlush; k <= lastFlush; ++k) {
    for (const bool retryAtOnce : {true, false}) {
      SCOPED_TRACE("flush " + std::to_string(k) + " fails" +
                   (retryAtOnce ? ", retried at once" : ", then the power goes"));
      board.put(prepared);
      board.start();
      board.power().failFlush(k);
      const uint32_t code = storeTarget();
      const uint32_t now = board.archive().lastDocument().fdNumber;
      if (code == rc::kOk) {
        EXPECT_TRUE(mayFailAfterCommit(k, lastFlush));
        EXPECT_EQ(now, before + 1);
      } else {
        EXPECT_EQ(code, rc::kArchiveUnusable);
        EXPECT_EQ(now, before);
      }
      if (retryAtOnce) {
        if (code != rc::kOk) {
          ASSERT_EQ(storeTarget(), rc::kOk);
          EXPECT_EQ(board.archive().lastDocument().fdNumber, before + 1);
        }
        board.power().restorePower();
        board.start();
        EXPECT_EQ(board.verify(), before + 1);
      } else {
        board.power().restorePower();
        restartCutAtEveryWrite();
      }
      if (HasFatalFailure()) return;
    }
  }
}

// After a failed flush the store is undone with writes of its own; the power
// may go among them too, and the card may keep any of what was not flushed:
// the cleared marker, the journal written again (of it, perhaps only half a
// marker), the saved head and index entry, the archive's old length. Every
// start from there finds the archive before or after the store.
TEST_P(StoreFails, FailedFlushThenACutAnywhereInTheUndo) {
  // What was not flushed kept or lost at random; of a write over the
  // journal only its first two bytes: half a marker over the cleared one.
  const CutMode halfMarker{
      "HalfMarker",
      [](uint64_t cut) -> sim::FaultEnv::OnCut {
        return [random = sim::FaultEnv::keepRandom(cut)](const auto& change) -> uint64_t {
          const uint64_t kept = random(change);
          const bool journal = change.kind == sim::FaultEnv::PendingChange::Kind::kWrite &&
                               change.offset == kJournalOffset;
          return journal && kept ? std::min<uint64_t>(kept, 2) : kept;
        };
      },
      0};
  std::vector<CutMode> modes(std::begin(kCutModes), std::end(kCutModes));
  modes.push_back(halfMarker);
  uint64_t cuts = 0;
  for (uint64_t k = firstFlush; k <= lastFlush; ++k) {
    board.put(prepared);
    board.start();
    board.power().failFlush(k);
    storeTarget();
    const uint64_t lastOfTheFailedStore = board.power().writes();
    for (const CutMode& mode : modes) {
      for (uint64_t cut = firstWrite; cut <= lastOfTheFailedStore; ++cut) {
        SCOPED_TRACE("flush " + std::to_string(k) + " fails, cut at write " + std::to_string(cut) +
                     ", " + mode.name);
        board.put(prepared);
        board.start();
        board.power().failFlush(k);
        board.power().cutPowerAtWrite(cut);
        board.power().setOnCut(mode.keep(cut));
        board.power().tearCutWrite(mode.tear);
        storeTarget();
        if (!board.power().powerLost()) continue;
        ++cuts;
        board.power().restorePower();
        board.start();
        verifyAndRetry();
        if (HasFatalFailure()) return;
      }
    }
  }
  // The failed stores were cut at their writes, the undo's among them.
  EXPECT_GT(cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryType, StoreFails, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<StoreCase>& info) {
                           return info.param.name;
                         });

// When the undo after a failed commit flush fails as well, nothing is known
// of what the card holds: every store is refused, and the status says the
// archive is unusable, until the next start undoes the store from the card.
TEST(FailedFlush, WhoseUndoFailsTooRefusesStoresUntilTheNextStart) {
  Board board;
  board.start();
  board.history();
  const Image prepared = board.image();
  board.put(prepared);
  board.start();
  const uint64_t flushes = board.power().flushes();
  const uint64_t writes = board.power().writes();
  ASSERT_EQ(board.storeUncleared(board.target(doc_type::kCashIn)), rc::kOk);
  // A cash-in's last flush before its answer: the commit.
  const uint64_t commitFlush = board.power().flushes() - flushes;
  const uint64_t storeWrites = board.power().writes() - writes;

  board.put(prepared);
  board.start();
  const uint32_t before = board.archive().lastDocument().fdNumber;
  board.power().failFlush(board.power().flushes() + commitFlush);
  // The undo's first write: the journal written again.
  board.power().failWrite(board.power().writes() + storeWrites + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board.store(board.target(doc_type::kCashIn)), rc::kArchiveUnusable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ARCHIVE: FAILED STORE OF DOCUMENT " + std::to_string(before + 1) +
                " NOT UNDONE, NO MORE STORES UNTIL RESTART\n");
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kArchiveUsable));
  const uint64_t refusedAt = board.power().writes();
  EXPECT_EQ(board.store(board.target(doc_type::kCashIn)), rc::kArchiveUnusable);
  EXPECT_EQ(board.power().writes(), refusedAt);

  board.power().restorePower();
  board.start();
  EXPECT_EQ(board.verify(), before);
  ASSERT_EQ(board.store(board.target(doc_type::kCashIn)), rc::kOk);
  board.start();
  EXPECT_EQ(board.verify(), before + 1);
}

// A storage file that cannot be opened is neither taken for a missing one
// nor touched: a failed store leaves it as it is, a committed closing
// document is still stored (and says so), and the next start appends the
// record that could not be written.
TEST(StorageUnopenable, IsLeftAsItIsAndMadeUpForAtTheNextStart) {
  Board board;
  board.start();
  board.history();
  const std::string storage = board.fake().readFile(paths::kInternalStorage);
  ASSERT_EQ(storage.size(), 2 * InternalStorage::kRecordSize);
  const uint32_t before = board.archive().lastDocument().fdNumber;
  board.power().failOpen(paths::kInternalStorage, 1000);

  // The close's record fails to be written: nothing is stored.
  board.power().failWrite(board.power().writes() + 2);
  EXPECT_EQ(board.store(board.target(doc_type::kCycleClose)), rc::kArchiveUnusable);
  EXPECT_EQ(board.fake().readFile(paths::kInternalStorage), storage);
  // Stored, though its storage record cannot be appended.
  EXPECT_EQ(board.store(board.target(doc_type::kCycleClose)), rc::kOk);
  EXPECT_EQ(board.archive().lastDocument().fdNumber, before + 1);
  EXPECT_EQ(board.fake().readFile(paths::kInternalStorage), storage);

  board.power().restorePower();
  board.start();
  EXPECT_EQ(board.verify(), before + 1);
  EXPECT_EQ(InternalStorage::recordCount(), 3u);
}

// The card of another device, with a store cut short on it: its journal is
// its own archive's business, and this device's internal storage stays
// exactly as it was.
TEST(AnotherDevicesCard, WithAStoreCutShortLeavesThisDevicesStorageAsItIs) {
  Board board;
  board.start();
  board.history();
  // The other device's cycle close: the power goes just after its journal.
  board.power().cutPowerAtWrite(board.power().writes() + 2);
  board.store(board.target(doc_type::kCycleClose));
  ASSERT_TRUE(board.power().powerLost());
  board.power().restorePower();

  // This device: another factory number, and a longer storage of its own.
  const std::string theirs = board.fake().readFile(paths::kInternalStorage);
  ASSERT_EQ(theirs.size(), 2 * InternalStorage::kRecordSize);
  const std::string ours = theirs + theirs;
  board.fake().writeFile(paths::kInternalStorage, ours);
  ModelData model;
  model.initFactoryData("0087654321", board.device().key);
  ASSERT_TRUE(eeprom::writeModelData(model));

  board.start();
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kForeignArchive));
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kArchiveUsable));
  EXPECT_EQ(board.fake().readFile(paths::kInternalStorage), ours);
}

// A cycle close cut short, then a new card: the new archive's numbering,
// totals and status continue from what the old card holds committed, never
// from the close that did not land.
TEST(NewCard, AfterACloseCutShortContinuesFromTheCommittedDocumentsOnly) {
  Board board;
  board.start();
  board.history();  // its last closing document: 7, the close of cycle 1
  const Image prepared = board.image();
  board.put(prepared);
  board.start();
  const uint64_t first = board.power().writes() + 1;
  ASSERT_EQ(board.store(board.target(doc_type::kCycleClose)), rc::kOk);
  const uint64_t last = board.power().writes();
  for (uint64_t k = first; k <= last; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k));
    board.put(prepared);
    board.start();
    board.power().cutPowerAtWrite(k);
    board.store(board.target(doc_type::kCycleClose));
    ASSERT_TRUE(board.power().powerLost());
    board.power().restorePower();
    // Committed on the old card: the close's slot written, and no store cut
    // short in the journal (cleared, or finished before its clear).
    bool committed = false;
    {
      ArchiveFile old(std::string{kArchivePath});
      DocDescriptor lastOnCard;
      ASSERT_TRUE(old.readSlot(ArchiveFile::Slot::lastDocument, lastOnCard));
      committed =
          lastOnCard.fdNumber == 10 && old.journalState() != ArchiveFile::JournalState::kCutShort;
    }

    ASSERT_TRUE(board.fake().remove(kArchivePath));
    board.start();
    const uint32_t base = board.archive().baseNumber();
    EXPECT_EQ(InternalStorage::lastFdNumber(), base);
    if (!committed) {
      EXPECT_EQ(base, 7u);
      EXPECT_EQ(FrStatus::cycleNumber(), 1);
    } else {
      EXPECT_TRUE(base == 7 || base == 10) << base;
    }
  }
}

}  // namespace
