// The internal storage: its sums, its whole-record reading, and its rebuild
// from the archive under the lock file.
#include "storage/internal_storage.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/result_codes.h"
#include "tests/unit/storage/storage_fixture.h"

namespace {

using storage_test::StorageTest;

// Writes records straight through InternalStorage::append onto the StorageTest board; storage()
// returns the file's raw bytes so tests can check its size and content.
class Storage : public StorageTest {
 protected:
  // Appends records of (type, number, cycle, time); each cycle close's
  // counters hold `number` in every field that is summed.
  void write(std::initializer_list<std::tuple<uint8_t, uint32_t, uint16_t>> rows) {
    for (const auto& [type, number, cycle] : rows) {
      DocDescriptor d;
      d.type = type;
      d.fdNumber = number;
      d.cycleNumber = cycle;
      // The time is 1000 times the number, so a period of 25000 to 45000 takes the records
      // numbered 25 to 45.
      d.dateTime = 1000 * number;
      Counters c;
      // The expected cycles in the sums below equal the number of closes summed, not the sum of
      // this field: closes of cycles 2 and 3 give 2, not 5.
      c.cycles = cycle;
      c.deposits = 1;
      c.withdrawals = 2;
      c.depositSum = number;
      c.withdrawalSum = 2 * number;
      c.receipts = 3;
      c.cash = 10 * number;
      for (CounterBlock& b : c.blocks) {
        b.count = 1;
        b.total = number;
        b.cash = number;
        b.cashless = 1;
        b.taxes = {number, 0, 0, 0, 5};
      }
      ASSERT_TRUE(InternalStorage::append(d, &c));
    }
  }
  std::string storage() { return board.readFile(paths::kInternalStorage); }
};

TEST_F(Storage, SinceRegistrationSumsTheClosesAfterTheLastFiscalization) {
  // Only closes 11 and 20 follow the fiscalization 9: withdrawalSum 22 + 40 = 62, block cash 11 +
  // 20 = 31, and taxes[4] 5 + 5 = 10.
  write({{doc_type::kCycleClose, 5, 1},
         {doc_type::kFiscalization, 9, 1},
         {doc_type::kCycleClose, 11, 2},
         {doc_type::kCycleClose, 20, 3}});
  Counters sum;
  ASSERT_TRUE(InternalStorage::sumSinceRegistration(sum));
  EXPECT_EQ(sum.cycles, 2);
  EXPECT_EQ(sum.deposits, 2);
  EXPECT_EQ(sum.withdrawalSum, 62u);
  EXPECT_EQ(sum.receipts, 6u);
  EXPECT_EQ(sum.cash, 200u);  // the drawer of the last close, not a sum
  for (uint8_t k = 0; k < kCounterKinds; ++k) {
    EXPECT_EQ(sum.blocks[k].kind, k);
    EXPECT_EQ(sum.blocks[k].count, 2u);
    EXPECT_EQ(sum.blocks[k].cash, 31u);
    EXPECT_EQ(sum.blocks[k].taxes[0], 31u);
    EXPECT_EQ(sum.blocks[k].taxes[4], 10u);
  }
}

TEST_F(Storage, ArchiveTotalsPassOverFiscalizationsAndStopAtAnArchiveClose) {
  // Going back from the end, closes 6 and 4 are summed and both fiscalizations are passed over;
  // the archive close 2 stops the sum, so close 1 is left out: depositSum 4 + 6 = 10.
  write({{doc_type::kCycleClose, 1, 1},
         {doc_type::kArchiveClose, 2, 1},
         {doc_type::kFiscalization, 3, 1},
         {doc_type::kCycleClose, 4, 2},
         {doc_type::kFiscalization, 5, 2},
         {doc_type::kCycleClose, 6, 3}});
  GrossTotals sum;
  ASSERT_TRUE(InternalStorage::sumArchiveTotals(sum));
  EXPECT_EQ(sum.cycles, 2);
  EXPECT_EQ(sum.depositSum, 10u);
  EXPECT_EQ(sum.blocks[3].total, 10u);
  EXPECT_EQ(sum.blocks[3].cashless, 2u);
}

TEST_F(Storage, RangesTakeTheClosesBetweenTheBoundsInEitherOrder) {
  write({{doc_type::kCycleClose, 10, 2},
         {doc_type::kCycleClose, 20, 3},
         {doc_type::kFiscalization, 25, 3},
         {doc_type::kCycleClose, 30, 4},
         {doc_type::kCycleClose, 40, 5},
         {doc_type::kCycleClose, 50, 6}});
  DocDescriptor first, last;
  GrossTotals sum;
  // The bounds 5 and 3 take cycles 3 to 5, which are closes 20, 30 and 40 (depositSum 90); the
  // fiscalization 25 also carries cycle 3 but is not a close.
  ASSERT_EQ(InternalStorage::sumCycles(5, 3, first, last, sum),
            InternalStorage::RangeResult::found);
  EXPECT_EQ(first.fdNumber, 20u);
  EXPECT_EQ(last.fdNumber, 40u);
  EXPECT_EQ(sum.cycles, 3);
  EXPECT_EQ(sum.depositSum, 90u);
  // Times 25000 to 45000 cover records 25, 30 and 40; 25 is a fiscalization, so the first close is
  // 30 and two cycles are summed.
  ASSERT_EQ(InternalStorage::sumPeriod(25000, 45000, first, last, sum),
            InternalStorage::RangeResult::found);
  EXPECT_EQ(first.fdNumber, 30u);
  EXPECT_EQ(sum.cycles, 2);
  EXPECT_EQ(InternalStorage::sumCycles(7, 9, first, last, sum), InternalStorage::RangeResult::none);
  // A missing file gives readFailed rather than none, so a caller can tell an unreadable storage
  // from an empty range.
  board.remove(paths::kInternalStorage);
  EXPECT_EQ(InternalStorage::sumCycles(1, 9, first, last, sum),
            InternalStorage::RangeResult::readFailed);
}

TEST_F(Storage, LastRecordsOfEmptyAndCloselessFiles) {
  // An empty file has no last number (0), and lastCycleClose still succeeds, leaving the
  // descriptor empty.
  board.writeFile(paths::kInternalStorage, "");
  EXPECT_EQ(InternalStorage::lastFdNumber(), 0u);
  DocDescriptor d;
  EXPECT_TRUE(InternalStorage::lastCycleClose(d));
  EXPECT_TRUE(d.isEmpty());
  // Neither record is a cycle close, so lastCycleClose falls back to the first record, 7, while
  // lastFdNumber follows the last record, 8.
  write({{doc_type::kFiscalization, 7, 0}, {doc_type::kArchiveClose, 8, 0}});
  EXPECT_EQ(InternalStorage::lastFdNumber(), 8u);
  ASSERT_TRUE(InternalStorage::lastCycleClose(d));
  EXPECT_EQ(d.fdNumber, 7u);  // no close: the first record
}

TEST_F(Storage, ATrailingFragmentIsNeverReadAndIsCutBeforeTheNextAppend) {
  write({{doc_type::kCycleClose, 1, 1}, {doc_type::kCycleClose, 2, 2}});
  // The 64 trailing bytes are not a whole record, so counts, last numbers and sums skip them.
  board.writeFile(paths::kInternalStorage, storage() + Bytes(64, '\x7F'));
  EXPECT_EQ(InternalStorage::recordCount(), 2u);
  EXPECT_EQ(InternalStorage::lastFdNumber(), 2u);
  Counters sum;
  ASSERT_TRUE(InternalStorage::sumSinceRegistration(sum));
  EXPECT_EQ(sum.cycles, 2);
  write({{doc_type::kCycleClose, 3, 3}});
  // The append first cuts the fragment, so the file holds exactly three whole records.
  EXPECT_EQ(storage().size(), 3 * InternalStorage::kRecordSize);
  EXPECT_EQ(InternalStorage::lastFdNumber(), 3u);
}

TEST_F(Storage, AppendWithoutCountersOnlyForAFiscalization) {
  DocDescriptor d;
  d.type = doc_type::kCycleClose;
  // A cycle close needs counters; the refused append must not create the file.
  EXPECT_FALSE(InternalStorage::append(d, nullptr));
  EXPECT_FALSE(InternalStorage::exists());
  d.type = doc_type::kFiscalization;
  ASSERT_TRUE(InternalStorage::append(d, nullptr));
  // A fiscalization appended without counters gets an all-zero counter part after its descriptor.
  EXPECT_EQ(storage().substr(DocDescriptor::kSize), Bytes(Counters::kSize, '\0'));
}

TEST_F(Storage, LockFilesGoThroughTheBoardShellAndSurviveOnlyWhenSynced) {
  ASSERT_TRUE(InternalStorage::createLock());
  // The next write is the lock's removal, so the cut stops it from landing.
  power.cutPowerAtWrite(power.writes() + 1);
  InternalStorage::removeLock();  // the cut takes the removal with it
  power.restorePower();
  EXPECT_TRUE(InternalStorage::lockExists());
  ASSERT_TRUE(InternalStorage::removeLock());
  EXPECT_FALSE(InternalStorage::lockExists());
}

// fill stores one fiscalization and two cycles of open, receipt and close, so three closing
// documents reach the internal storage.
class Rebuild : public StorageTest {
 protected:
  // An archive with two cycles under one registration.
  void fill(ArchiveFile& archive) {
    ASSERT_EQ(store(archive, doc(doc_type::kFiscalization)), rc::kOk);
    for (uint16_t cycle = 1; cycle <= 2; ++cycle) {
      ASSERT_EQ(store(archive, doc(doc_type::kCycleOpen, cycle)), rc::kOk);
      auto sale = doc(doc_type::kReceipt, cycle);
      sale->total = sale->cash = 1000 * cycle;
      ASSERT_EQ(store(archive, sale), rc::kOk);
      ASSERT_EQ(store(archive, doc(doc_type::kCycleClose, cycle)), rc::kOk);
    }
  }
};

TEST_F(Rebuild, AMissingStorageIsRebuiltFromTheArchiveRecordForRecord) {
  auto archive = startArchive();
  fill(*archive);
  const std::string complete = board.readFile(paths::kInternalStorage);
  // Three records: the fiscalization and the two cycle closes; the opens and receipts add none.
  ASSERT_EQ(complete.size(), 3 * InternalStorage::kRecordSize);
  board.remove(paths::kInternalStorage);
  ASSERT_TRUE(InternalStorage::rebuildFromArchive(*archive));
  EXPECT_EQ(board.readFile(paths::kInternalStorage), complete);
  EXPECT_FALSE(InternalStorage::lockExists());
}

TEST_F(Rebuild, AStorageLeftWithTheLockIsThrownAwayAndBuiltAgain) {
  auto archive = startArchive();
  fill(*archive);
  const std::string complete = board.readFile(paths::kInternalStorage);
  // A one-record storage left with its lock is taken as an unfinished rebuild, so it is discarded
  // rather than extended.
  board.writeFile(paths::kInternalStorage, complete.substr(0, InternalStorage::kRecordSize));
  board.writeFile(paths::kInternalStorageLock, "");
  ASSERT_TRUE(InternalStorage::rebuildFromArchive(*archive));
  EXPECT_EQ(board.readFile(paths::kInternalStorage), complete);
  EXPECT_FALSE(InternalStorage::lockExists());
}

TEST_F(Rebuild, PowerCutDuringTheRebuildLeavesTheLockAndTheNextStartFinishesIt) {
  auto archive = startArchive();
  fill(*archive);
  const std::string complete = board.readFile(paths::kInternalStorage);
  board.remove(paths::kInternalStorage);
  // Lock, first append, cut at the second.
  power.cutPowerAtWrite(power.writes() + 3);
  EXPECT_FALSE(InternalStorage::rebuildFromArchive(*archive));
  power.restorePower();
  // The lock left standing tells the next rebuild that the partial file cannot be used as it is.
  EXPECT_TRUE(InternalStorage::lockExists());
  ASSERT_TRUE(InternalStorage::rebuildFromArchive(*archive));
  EXPECT_EQ(board.readFile(paths::kInternalStorage), complete);
  EXPECT_FALSE(InternalStorage::lockExists());
}

TEST_F(Rebuild, AnArchiveWithoutClosingDocumentsLeavesNoStorageAndNoLock) {
  auto archive = startArchive();
  // With nothing to rebuild, no file is created and no lock is left behind.
  EXPECT_TRUE(InternalStorage::rebuildFromArchive(*archive));
  EXPECT_FALSE(InternalStorage::exists());
  EXPECT_FALSE(InternalStorage::lockExists());
}

}  // namespace
