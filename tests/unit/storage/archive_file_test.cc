// The archive file: creation, the start checks, numbering and the index,
// storing, loading and the status it restores.
#include "storage/archive_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/result_codes.h"
#include "encoding/crc.h"
#include "storage/internal_storage.h"
#include "tests/unit/storage/storage_fixture.h"

namespace {

using namespace archive_layout;
using storage_test::kArchivePath;
using storage_test::StorageTest;
using testing_support::TestDocument;

uint32_t u32At(const Bytes& bytes, size_t offset) {
  return le::getU32(bytes, offset);
}

// Adds descriptor reading and internal-storage seeding to StorageTest. The tests also use
// startArchive, store, doc, readArchive, writeArchive, board, power and device, which it inherits.
class Archive : public StorageTest {
 protected:
  // Decodes one index entry or fixed slot at a file offset. A failed decode marks the test failed
  // but still returns the default descriptor, so the comparisons that follow run on it.
  DocDescriptor descriptorAt(uint64_t offset) {
    DocDescriptor d;
    EXPECT_TRUE(d.decode(readArchive(offset, DocDescriptor::kSize)));
    return d;
  }
  // An internal storage with one record per (type, number, cycle, drawer).
  void writeStorage(std::initializer_list<std::tuple<uint8_t, uint32_t, uint16_t, uint64_t>> rows) {
    // Every value comes from the row, so later sums can be checked. Rows numbered 1220 and 1234
    // give a deposit sum of 100·1220 + 100·1234, and each row adds 2 blocks with total 1000 and
    // tax 7.
    for (const auto& [type, number, cycle, drawer] : rows) {
      DocDescriptor d;
      d.type = type;
      d.fdNumber = number;
      d.cycleNumber = cycle;
      d.dateTime = 1700000000 + number;
      Counters c;
      c.cycles = cycle;
      c.deposits = 1;
      c.depositSum = 100 * number;
      c.receipts = 2;
      c.cash = drawer;
      c.blocks[0].count = 2;
      c.blocks[0].total = 1000;
      c.blocks[0].taxes[0] = 7;
      // An ASSERT in a void helper returns from the helper only, so a failed append leaves the
      // remaining rows unwritten.
      ASSERT_TRUE(InternalStorage::append(d, &c));
    }
  }
};

// Preparing on an empty board writes the head and nothing more. The file is exactly kDataOffset
// long, no temporary file is left, both copies of the magic match, and the base number is 0.
TEST_F(Archive, NewArchiveIsTheBareHeadUnderItsNameAndNothingElse) {
  board.setNow(1714737600);  // 3 May 2024, 12:00 UTC
  ArchiveFile archive(kArchivePath);
  ASSERT_TRUE(archive.prepare());
  auto file = board.open(kArchivePath, platform::OpenMode::Read);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), kDataOffset);
  EXPECT_FALSE(board.exists(archive.temporaryPath()));
  EXPECT_EQ(readArchive(0, 4), Bytes("\x03\x89\x23\xF4", 4));
  EXPECT_EQ(readArchive(kSecondMagicOffset, 4), Bytes("\x03\x89\x23\xF4", 4));
  EXPECT_EQ(u32At(readArchive(kBaseNumberOffset, 4), 0), 0u);
  // The identifier's top bits carry the creation date: 2024, May, 3.
  const uint32_t id = archive.archiveId();
  // The fields are read by shifting: seven bits from bit 25 hold the year within the century, four
  // bits from bit 21 the month, and five bits from bit 16 the day. Each is matched against the
  // clock set above.
  EXPECT_EQ(id >> 25, 24u);
  EXPECT_EQ(id >> 21 & 0xF, 5u);
  EXPECT_EQ(id >> 16 & 0x1F, 3u);
  EXPECT_EQ(archive.baseNumber(), 0u);
  // Blank registration in the head: the check passes without the bit.
  EXPECT_TRUE(archive.prepare());
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kRegistered));
}

// Numbers start one above the base, which is 0 here. Entry n sits at kIndexOffset + 64·(n − base −
// 1), so the second document's entry is 64 bytes in.
TEST_F(Archive, FirstDocumentOfANewCardIsNumberOneAtTheStartOfTheDataArea) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  DocDescriptor first = descriptorAt(kIndexOffset);
  EXPECT_EQ(first.fdNumber, 1u);
  EXPECT_EQ(first.recordOffset, kDataOffset);
  EXPECT_TRUE(first.headerCrcValid());
  ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
  DocDescriptor second = descriptorAt(kIndexOffset + 64);
  EXPECT_EQ(second.fdNumber, 2u);
  // regFdNumber names the fiscalization in force when the document was stored.
  EXPECT_EQ(second.regFdNumber, 1u);
  // Records are back to back, and the last-document slot is the second entry.
  EXPECT_EQ(second.recordOffset, first.recordOffset + first.recordSize);
  // The fixed slots copy descriptors: the last-document slot holds the newest document, and the
  // cycle-open and fiscalization slots hold the newest of their kind.
  EXPECT_EQ(descriptorAt(kLastDocumentSlot), second);
  EXPECT_EQ(descriptorAt(kLastCycleOpenSlot), second);
  EXPECT_EQ(descriptorAt(kLastFiscalizationSlot), first);
  EXPECT_EQ(archive->fiscalizationCount(), 1);
  uint32_t f = 0;
  ASSERT_TRUE(archive->fiscalizationNumber(0, f));
  EXPECT_EQ(f, 1u);
  auto file = board.open(kArchivePath, platform::OpenMode::Read);
  // The file ends exactly where the last record ends.
  EXPECT_EQ(file->size(), second.recordOffset + second.recordSize);
}

// A new card takes its base from the highest internal-storage number, 1234. Counters since the
// fiscalization sum only the later rows: 2 cycles, deposits 122000 + 123400, tax 7 + 7 = 14 and
// gross total 1000 + 1000. The drawer is the latest row's 45000, not a sum.
TEST_F(Archive, NewCardContinuesNumberingAndTotalsFromTheInternalStorage) {
  writeStorage({{doc_type::kFiscalization, 1200, 0, 0},
                {doc_type::kCycleClose, 1220, 7, 30000},
                {doc_type::kCycleClose, 1234, 8, 45000}});
  auto archive = startArchive();
  EXPECT_EQ(archive->baseNumber(), 1234u);
  Counters since;
  ASSERT_TRUE(archive->readCounters(false, since));
  EXPECT_EQ(since.cycles, 2);
  EXPECT_EQ(since.depositSum, 100u * 1220 + 100u * 1234);
  EXPECT_EQ(since.cash, 45000u);
  EXPECT_EQ(since.blocks[0].taxes[0], 14u);
  // The drawer carries over into the cycle counters too.
  Counters cycle;
  ASSERT_TRUE(archive->readCounters(true, cycle));
  EXPECT_EQ(cycle.cash, 45000u);
  GrossTotals gross;
  ASSERT_TRUE(archive->readGrossTotals(gross));
  EXPECT_EQ(gross.cycles, 2);
  EXPECT_EQ(gross.blocks[0].total, 2000u);

  // A new card needs its own registration before anything else.
  EXPECT_EQ(store(*archive, doc(doc_type::kCycleOpen, 9)), rc::kNotFinalized);
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  EXPECT_EQ(descriptorAt(kIndexOffset).fdNumber, 1235u);
}

// While the storage lock exists, prepare must refuse, print exactly the one line, and create no
// archive file.
TEST_F(Archive, NoArchiveIsCreatedWhileTheStorageRebuildIsUnfinished) {
  writeStorage({{doc_type::kCycleClose, 50, 3, 0}});
  ASSERT_TRUE(InternalStorage::createLock());
  ArchiveFile archive(kArchivePath);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(archive.prepare());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ARCHIVE NOT CREATED: INTERNAL STORAGE INCOMPLETE\n");
  EXPECT_FALSE(board.exists(kArchivePath));
}

// A leftover temporary file is discarded and the head is written again, so the result is the bare
// head at the archive path.
TEST_F(Archive, LeftoverTemporaryArchiveIsRemovedAndTheArchiveBuiltAfresh) {
  ArchiveFile archive(kArchivePath);
  board.writeFile(archive.temporaryPath(), "half a head");
  ASSERT_TRUE(archive.prepare());
  EXPECT_FALSE(board.exists(archive.temporaryPath()));
  EXPECT_EQ(board.open(kArchivePath, platform::OpenMode::Read)->size(), kDataOffset);
}

// Index entries cover the 250000 numbers above the base. With base 240000 and the commit record at
// 250000, the next store gets 250001 in entry 250001 − 240000 − 1 = 10000.
TEST_F(Archive, IndexSlotsRunOutAtTwoHundredFiftyThousandAboveTheBase) {
  writeStorage({{doc_type::kCycleClose, 240000, 1, 0}});
  auto archive = startArchive();
  // Pretend 9 999 documents are stored: the commit record names 249 999.
  DocDescriptor last;
  last.type = doc_type::kCycleOpen;
  last.fdNumber = 250000;
  last.recordOffset = kDataOffset;
  writeArchive(kLastDocumentSlot, last.encode());
  // The fiscalization is used so the first store on this card passes the registration rule.
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  const DocDescriptor stored = descriptorAt(kIndexOffset + 64 * 10000);
  EXPECT_EQ(stored.fdNumber, 250001u);
  DocDescriptor read;
  // readEntry and loadDocument find the document through the same base-relative entry.
  ASSERT_TRUE(archive->readEntry(250001, read));
  EXPECT_EQ(read, stored);
  std::shared_ptr<BaseWorkDocument> loaded;
  ASSERT_EQ(archive->loadDocument(250001, loaded), rc::kOk);
  EXPECT_EQ(loaded->fdNumber, 250001u);

  // The last slot holds 490 000; 490 001 has none and is refused untouched.
  last.fdNumber = 490000;
  writeArchive(kLastDocumentSlot, last.encode());
  // 490000 = 240000 + 250000 is the last number that has an entry.
  EXPECT_FALSE(archive->readEntry(490001, read));
  const uint64_t size = board.open(kArchivePath, platform::OpenMode::Read)->size();
  const uint64_t writes = power.writes();
  // The refusal comes before any write: the write count and the file size are unchanged, and free
  // space reports no units because no entry is left.
  EXPECT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kArchiveUnusable);
  EXPECT_EQ(power.writes(), writes);
  EXPECT_EQ(board.open(kArchivePath, platform::OpenMode::Read)->size(), size);
  EXPECT_EQ(archive->freeSpaceUnits(), 0u);
}

// Two damaged commit records are tried in turn. One points its record at the index area, and the
// other has number 0, which is not above base 0. Each refuses the store before any write.
TEST_F(Archive, DamagedCommitRecordRefusesTheStoreWithoutWriting) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  for (const auto& [offset, number] :
       {std::pair<uint64_t, uint32_t>{kIndexOffset, 1}, {kDataOffset, 0}}) {
    DocDescriptor damaged = descriptorAt(kLastDocumentSlot);
    damaged.recordOffset = offset;  // into the head, or a number not above the base
    damaged.fdNumber = number;
    writeArchive(kLastDocumentSlot, damaged.encode());
    const uint64_t writes = power.writes();
    EXPECT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kArchiveUnusable);
    EXPECT_EQ(power.writes(), writes);
  }
}

// A commit record that names an earlier document (its last write lost, the
// card holding an older sector) would have the next store write over the
// index entry and the record of the document after it.
TEST_F(Archive, StoreIntoAnIndexSlotThatHoldsAnEntryIsRefusedWithoutWriting) {
  // The commit record is set back to document 1 while entry 2 already holds document 2. The next
  // store would land on that entry, so it must refuse without writing.
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  const DocDescriptor first = descriptorAt(kLastDocumentSlot);
  ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
  writeArchive(kLastDocumentSlot, first.encode());
  const uint64_t writes = power.writes();
  EXPECT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kArchiveUnusable);
  EXPECT_EQ(power.writes(), writes);
}

// A file cut short or damaged at its end (as a file system repair on
// another computer may leave it) is refused at the start, with one line
// saying why, and nothing is written on it.
struct DamagedEndCase {
  // name becomes the instance's test-name suffix, and damage changes the file using the last
  // document's descriptor.
  const char* name;
  void (*damage)(testing_support::FakeEnv& board, const DocDescriptor& last);
};

// An ASSERT in a void helper returns from the helper only; the test goes on to check prepare.
void truncateArchive(testing_support::FakeEnv& board, uint64_t size) {
  auto file = board.open(kArchivePath, platform::OpenMode::Update);
  ASSERT_TRUE(file && file->truncate(size));
}

// Changes one bit of one byte in place by XOR with 0x40. The file keeps its size, so only content
// checks can catch the change.
void flipByte(testing_support::FakeEnv& board, uint64_t offset) {
  auto file = board.open(kArchivePath, platform::OpenMode::Update);
  char c = 0;
  ASSERT_TRUE(file && file->readAt(offset, &c, 1) == 1);
  c = static_cast<char>(c ^ 0x40);
  ASSERT_EQ(file->writeAt(offset, &c, 1), 1u);
}

const DamagedEndCase kDamagedEnds[] = {
    {"CutInsideTheLastRecord",
     [](auto& board, const auto& last) {
       // The cut leaves the last record one byte short of its end.
       truncateArchive(board, last.recordOffset + last.recordSize - 1);
     }},
    {"CutInsideAnEarlierRecord",
     [](auto& board, const auto&) { truncateArchive(board, kDataOffset + 10); }},
    // Inside the receipt's own elements, which its record CRC covers.
    {"LastRecordDamaged",
     [](auto& board, const auto& last) { flipByte(board, last.recordOffset + 6); }},
    {"LastDescriptorDamaged",
     [](auto& board, const auto&) { flipByte(board, kLastDocumentSlot + 1); }},
    // The last number's index entry must be the commit record: when the
    // base number moved, the next store would write over an earlier
    // document's entry.
    {"LastIndexEntryDamaged",
     [](auto& board, const auto& last) {
       // With base 0, the last number's entry starts at kIndexOffset + kSize·(fdNumber − 1); for
       // document 3 this is the third entry.
       flipByte(board, kIndexOffset + uint64_t{DocDescriptor::kSize} * (last.fdNumber - 1) + 5);
     }},
    {"BaseNumberMovedBelowTheLastDocument",
     [](auto& board, const auto&) {
       // Sets the base number to 1, little-endian, while documents 1 to 3 are stored.
       auto file = board.open(kArchivePath, platform::OpenMode::Update);
       const char one[4] = {1, 0, 0, 0};
       ASSERT_TRUE(file && file->writeAt(kBaseNumberOffset, one, sizeof one) == sizeof one);
     }},
};

class ArchiveEnd : public Archive, public testing::WithParamInterface<DamagedEndCase> {};

// The archive is built with three documents and checked whole before one damage is applied. The
// result must be a refusal with exactly one "ARCHIVE UNUSABLE: " line, kArchiveUsable cleared, and
// a later store that writes nothing.
TEST_P(ArchiveEnd, AnArchiveNotHoldingItsLastRecordWholeIsRefused) {
  DocDescriptor last;
  {
    // The first ArchiveFile lives only in this block, so it is destroyed before the file is
    // reopened.
    auto archive = startArchive();
    ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
    ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
    auto receipt = doc(doc_type::kReceipt);
    receipt->total = receipt->cash = 500;
    receipt->pieces = {Tlv(testing_support::kTagTestPiece, std::string_view("first")).encode(),
                       Tlv(testing_support::kTagTestPiece, std::string_view("second")).encode()};
    ASSERT_EQ(store(*archive, receipt), rc::kOk);
    last = descriptorAt(kLastDocumentSlot);
  }
  // Whole, it opens: the receipt's CRC is found over its own elements.
  ASSERT_TRUE(ArchiveFile(kArchivePath).prepare());

  GetParam().damage(board, last);
  const uint64_t size = board.open(kArchivePath, platform::OpenMode::Read)->size();
  // The bit is set first so that the test sees prepare clear it.
  FrStatus::setBit(FrStatus::kArchiveUsable, true);
  ArchiveFile archive(kArchivePath);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(archive.prepare());
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("ARCHIVE UNUSABLE: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kArchiveUsable));

  const uint64_t writes = power.writes();
  EXPECT_EQ(store(archive, doc(doc_type::kCashIn)), rc::kArchiveUnusable);
  EXPECT_EQ(power.writes(), writes);
  EXPECT_EQ(board.open(kArchivePath, platform::OpenMode::Read)->size(), size);
}

// The name generator gives each instance its case's name.
INSTANTIATE_TEST_SUITE_P(Damage, ArchiveEnd, testing::ValuesIn(kDamagedEnds),
                         [](const testing::TestParamInfo<DamagedEndCase>& info) {
                           return info.param.name;
                         });

// A store cut short just after its journal was flushed leaves a marked,
// whole journal. The start undoes with it only when it describes this
// archive's next store; a journal whose CRC holds but whose fields do not
// fit is not used (its saved head would be written over this archive's).
struct JournalCase {
  const char* name;
  // The offset and width pick one journal field to change, and change is added to its value as
  // written.
  size_t offset;  // of the field, from the journal's start
  int width;      // 4 or 8 bytes
  int64_t change;
};

// Only AsWritten keeps the journal as written. The others shift the document number by one either
// way, move the index-slot offset by one 64-byte entry, or shorten the size by one.
const JournalCase kJournalFields[] = {
    {"AsWritten", 8, 4, 0},
    {"NumberAheadOfTheArchive", 8, 4, 1},
    {"NumberOfTheLastDocument", 8, 4, -1},
    {"IndexSlotOfAnotherNumber", 29, 8, 64},
    {"SizeShortOfTheLastRecord", 12, 8, -1},
};

class JournalFields : public Archive, public testing::WithParamInterface<JournalCase> {};

TEST_P(JournalFields, AreCheckedBeforeTheJournalIsUsed) {
  // The journal is a 101-byte fixed part followed by a saved copy of the head block.
  constexpr size_t kJournalSize = 101 + (kHeadBlockEnd - kHeadBlockOffset);
  Bytes head;
  {
    auto archive = startArchive();
    ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
    ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
    // The head block is kept before the interrupted store so it can be compared after an undo.
    head = readArchive(kHeadBlockOffset, kHeadBlockEnd - kHeadBlockOffset);
    // The journal and the record, flushed together: the power goes before
    // the first write in place.
    power.cutPowerAtWrite(power.writes() + 3);
    // The return code is ignored; only the lost power matters here.
    store(*archive, doc(doc_type::kCashIn));
    ASSERT_TRUE(power.powerLost());
  }
  power.restorePower();
  Bytes journal = readArchive(kJournalOffset, kJournalSize);
  // A non-zero first word marks a journal that is present.
  ASSERT_NE(le::getU32(journal, 0), 0u);
  const JournalCase& c = GetParam();
  auto* bytes = reinterpret_cast<uint8_t*>(journal.data());
  // The original number is read before the edit because the mark is recomputed from it below.
  const uint32_t number = le::getU32(journal, 8);
  if (c.width == 4) {
    le::store<uint32_t>(bytes + c.offset,
                        static_cast<uint32_t>(le::getU32(journal, c.offset) + c.change));
  } else {
    le::store<uint64_t>(bytes + c.offset,
                        le::get<uint64_t>(journal, c.offset) + static_cast<uint64_t>(c.change));
  }
  // The CRC at offset 4 covers everything from byte 8 on, so it is recomputed after the edit. The
  // changed journal then passes its CRC, and only the field checks can refuse it.
  le::store<uint32_t>(bytes + 4, crc32(std::string_view(journal).substr(8)));
  // Marked for the number it holds, as a whole journal of that number is.
  le::store<uint32_t>(bytes, le::getU32(journal, 0) ^ number ^ le::getU32(journal, 8));
  writeArchive(kJournalOffset, journal);
  // Something for an undo to put back.
  writeArchive(kLastCycleOpenSlot, Bytes(DocDescriptor::kSize, '\x5A'));

  ArchiveFile archive(kArchivePath);
  testing::internal::CaptureStdout();
  const bool usable = archive.prepare();
  const std::string said = testing::internal::GetCapturedStdout();
  // The journal as written names document 3, the next store, so prepare undoes it and the head
  // block matches the copy taken before the cut store.
  if (c.change == 0) {
    EXPECT_TRUE(usable);
    EXPECT_EQ(said, "ARCHIVE: UNFINISHED STORE OF DOCUMENT 3 UNDONE\n");
    EXPECT_EQ(readArchive(kHeadBlockOffset, head.size()), head);
  } else {
    EXPECT_FALSE(usable);
    EXPECT_EQ(said.rfind("ARCHIVE UNUSABLE: STORE JOURNAL", 0), 0u) << said;
    EXPECT_EQ(readArchive(kLastCycleOpenSlot, DocDescriptor::kSize),
              Bytes(DocDescriptor::kSize, '\x5A'));
    EXPECT_EQ(store(archive, doc(doc_type::kCashIn)), rc::kArchiveUnusable);
  }
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalFields, testing::ValuesIn(kJournalFields),
                         [](const testing::TestParamInfo<JournalCase>& info) {
                           return info.param.name;
                         });

// With extra 0 the record reaches exactly kMaxRecordSize. With extra 1 it is one byte over and
// must be refused.
TEST_F(Archive, ReceiptRecordMayFillExactly32KiBAndNotOneByteMore) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  for (const size_t extra : {0, 1}) {
    auto receipt = doc(doc_type::kReceipt);
    const size_t head = receipt->storedTlv().size();
    // One piece of a filler element brings the record to 32 768 (+ extra).
    const size_t fill = kMaxRecordSize - head + extra;
    receipt->pieces = {
        Tlv(testing_support::kTagTestPiece, std::string_view(Bytes(fill - 4, 'x'))).encode()};
    // Taken before the store so a refused store can be shown to leave the commit record as it was.
    const DocDescriptor before = descriptorAt(kLastDocumentSlot);
    const uint32_t code = store(*archive, receipt);
    if (extra == 0) {
      ASSERT_EQ(code, rc::kOk);
      const DocDescriptor d = descriptorAt(kLastDocumentSlot);
      EXPECT_EQ(d.recordSize, kMaxRecordSize);
      // The record CRC covers the receipt's own TLV, the header the final size.
      EXPECT_TRUE(d.headerCrcValid());
      std::shared_ptr<BaseWorkDocument> loaded;
      ASSERT_EQ(archive->loadDocument(d.fdNumber, loaded), rc::kOk);
    } else {
      EXPECT_EQ(code, rc::kRecordTooLong);
      EXPECT_EQ(descriptorAt(kLastDocumentSlot), before);
    }
  }
}

// Four refusals come in order, for a null document, unregistered data, a missing cashier name and
// a foreign key. None of them may reach the file, so the last-document slot stays empty.
TEST_F(Archive, StoreRefusals) {
  auto archive = startArchive();
  EXPECT_EQ(archive->storeDocument(nullptr), rc::kDocumentNotCreated);
  // Unregistered device data: not storable at all.
  auto unregistered = doc(doc_type::kCashIn);
  unregistered->regData() = RegData();
  EXPECT_EQ(store(*archive, unregistered), rc::kDocumentNotCreated);
  // A document without a cashier name is never complete.
  auto nameless = doc(doc_type::kCashIn);
  nameless->cashier().name.clear();
  EXPECT_EQ(store(*archive, nameless), rc::kNotFinalized);
  // Signed with a key the registration was not sealed with: not final.
  device_data::setDeviceKey(std::string(16, 'k'));
  EXPECT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kNotFinalized);
  EXPECT_TRUE(descriptorAt(kLastDocumentSlot).isEmpty());
}

TEST_F(Archive, LoadFindsEveryNumberAndRefusesWhatIsNotThere) {
  auto archive = startArchive();
  std::shared_ptr<BaseWorkDocument> loaded;
  // Loading from an archive that holds no document returns kArchiveUnusable, not kNotFound.
  EXPECT_EQ(archive->loadDocument(0, loaded), rc::kArchiveUnusable);  // empty archive
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  auto cashIn = doc(doc_type::kCashIn);
  cashIn->amount = 12345;
  ASSERT_EQ(store(*archive, cashIn), rc::kOk);
  ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
  // Number 4 is one past the last stored document, 3.
  EXPECT_EQ(archive->loadDocument(4, loaded), rc::kNotFound);
  ASSERT_EQ(archive->loadDocument(2, loaded), rc::kOk);
  // The cast fails unless the loaded object is rebuilt as a TestDocument, so the fields below can
  // be compared with the original's.
  auto restored = std::dynamic_pointer_cast<TestDocument>(loaded);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->type(), doc_type::kCashIn);
  EXPECT_EQ(restored->amount, 12345u);
  EXPECT_EQ(restored->fiscalSign, cashIn->fiscalSign);
  EXPECT_EQ(restored->cashier().number, 3);
  EXPECT_EQ(restored->cashier().name, cashIn->cashier().name);
  EXPECT_EQ(restored->storedTlv(), cashIn->storedTlv());
  // The rebuilt document's sign still verifies with the device key and serial, so signed content
  // comes back byte for byte.
  EXPECT_TRUE(restored->verifySign(device.key, device.model.serialText()));
  // The last one comes from the commit record.
  ASSERT_EQ(archive->loadDocument(3, loaded), rc::kOk);
  EXPECT_EQ(loaded->type(), doc_type::kCycleOpen);
}

// A 16-bit length equal to the whole record size is written at recordOffset + 3, so the first
// element claims more bytes than the record holds. The load must refuse and leave the pointer
// empty.
TEST_F(Archive, DamagedStoredElementsAreRefused) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  ASSERT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kOk);
  const DocDescriptor d = descriptorAt(kLastDocumentSlot);
  // The first element's length now runs past the record.
  Bytes length;
  le::putU16(length, d.recordSize);
  writeArchive(d.recordOffset + 3, length);
  std::shared_ptr<BaseWorkDocument> loaded;
  EXPECT_EQ(archive->loadDocument(2, loaded), rc::kArchiveUnusable);
  EXPECT_FALSE(loaded);
  // A record cut short by the end of the file.
  auto file = board.open(kArchivePath, platform::OpenMode::Update);
  // The file is cut 2 bytes into the record, so even its first element is incomplete.
  ASSERT_TRUE(file->truncate(d.recordOffset + 2));
  EXPECT_EQ(archive->loadDocument(2, loaded), rc::kArchiveUnusable);
}

// A second fiscalization with new data becomes the device's registration in memory and in the
// EEPROM. Documents stored before it still load with the registration in force when they were
// stored, and later ones with the new one.
TEST_F(Archive, DocumentsAreRebuiltWithTheRegistrationTheyWereMadeUnder) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  ASSERT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kOk);
  auto reregistration = doc(doc_type::kFiscalization);
  reregistration->regData() = device.newRegistration(1695000000, "5001007322");
  ASSERT_EQ(store(*archive, reregistration), rc::kOk);
  // The new registration is the device's, in the EEPROM too.
  RegData eepromReg;
  ASSERT_TRUE(eeprom::readRegData(eepromReg));
  EXPECT_EQ(eepromReg.inn(), "5001007322");
  EXPECT_EQ(device_data::regDataCopy().inn(), "5001007322");
  ASSERT_EQ(store(*archive, doc(doc_type::kCashIn)), rc::kOk);

  std::shared_ptr<BaseWorkDocument> loaded;
  ASSERT_EQ(archive->loadDocument(2, loaded), rc::kOk);
  EXPECT_EQ(loaded->regData().inn(), "7701234567");
  EXPECT_EQ(loaded->regFdNumber, 1u);
  ASSERT_EQ(archive->loadDocument(4, loaded), rc::kOk);
  EXPECT_EQ(loaded->regData().inn(), "5001007322");
  // The earlier fiscalization itself.
  ASSERT_EQ(archive->loadDocument(1, loaded), rc::kOk);
  EXPECT_EQ(loaded->type(), doc_type::kFiscalization);
  EXPECT_EQ(loaded->regData().inn(), "7701234567");
  EXPECT_EQ(archive->fiscalizationCount(), 2);
}

// foreignModel, eepromFailed and otherRegistration choose how the head or the device is altered.
// prepared is the expected prepare result, bitsSet the status bits that must be on, and bitsClear
// the bits that must be off.
struct ContentCase {
  const char* name;
  bool foreignModel;
  bool eepromFailed;
  bool otherRegistration;
  bool prepared;
  uint16_t bitsSet;
  uint16_t bitsClear;
};

class ArchiveContent : public Archive, public testing::WithParamInterface<ContentCase> {};

// One fiscalization is stored, the head is altered as the case asks, and a fresh ArchiveFile
// prepares it.
TEST_P(ArchiveContent, ComparesTheHeadWithTheDevice) {
  const ContentCase& c = GetParam();
  {
    auto archive = startArchive();
    ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
    // Cleared after the answer, as the core does: the head changed below is
    // then a card as another device left it, not a store whose writes in
    // place did not all land.
    archive->clearStoreMarker();
  }
  if (c.foreignModel) {
    ModelData other;
    // A model with a different serial number stands for a card written by another device.
    other.initFactoryData("0099999999", device.key);
    writeArchive(kModelDataOffset, other.encode());
  }
  if (c.otherRegistration) {
    writeArchive(kRegDataOffset, device.newRegistration(1600000000, "111111111111").encode());
  }
  // With the device data flagged unreadable, a differing model cannot be judged, so
  // kForeignArchive must stay clear even though prepare fails.
  if (c.eepromFailed) FrStatus::setBit(FrStatus::kDeviceDataError, true);
  FrStatus::setBit(FrStatus::kArchiveUsable, true);
  ArchiveFile archive(kArchivePath);
  EXPECT_EQ(archive.prepare(), c.prepared);
  EXPECT_EQ(FrStatus::bits() & c.bitsSet, c.bitsSet);
  EXPECT_EQ(FrStatus::bits() & c.bitsClear, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveContent,
    testing::Values(ContentCase{"SameDevice", false, false, false, true, FrStatus::kRegistered, 0},
                    ContentCase{"ForeignDevice", true, false, false, false,
                                FrStatus::kForeignArchive, 0},
                    ContentCase{"UnreadableEepromIsNotCalledForeign", true, true, false, false, 0,
                                FrStatus::kForeignArchive},
                    ContentCase{"OlderRegistration", false, false, true, false, 0,
                                FrStatus::kArchiveUsable | FrStatus::kRegistered}),
    [](const testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

TEST_F(Archive, BadMarksFailTheCheckAndNothingIsWrittenOnTheFile) {
  { startArchive(); }
  // The first magic, its second copy and the identifier are zeroed one at a time. Each must fail
  // prepare and block stores without any write, and each is put back at the end of its pass.
  for (const uint64_t offset : {uint64_t{0}, kSecondMagicOffset, kIdOffset}) {
    const Bytes original = readArchive(offset, 4);
    writeArchive(offset, Bytes(4, '\0'));
    ArchiveFile archive(kArchivePath);
    EXPECT_FALSE(archive.prepare()) << offset;
    const uint64_t writes = power.writes();
    EXPECT_EQ(store(archive, doc(doc_type::kFiscalization)), rc::kArchiveUnusable);
    EXPECT_EQ(power.writes(), writes);
    EXPECT_EQ(readArchive(offset, 4), Bytes(4, '\0'));
    // The file stays at the bare head size, so a refused store appends nothing.
    EXPECT_EQ(board.open(kArchivePath, platform::OpenMode::Read)->size(), kDataOffset);
    writeArchive(offset, original);
  }
}

// restoreStatus rebuilds the cycle status from stored documents: cycle 4 opened by document 2 and
// last at document 4, one receipt, and cash of 50000 deposited plus 1000 taken, 51000.
TEST_F(Archive, StatusOfAnOpenCycle) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  auto opened = doc(doc_type::kCycleOpen, 4);
  ASSERT_EQ(store(*archive, opened), rc::kOk);
  auto cashIn = doc(doc_type::kCashIn, 4);
  cashIn->amount = 50000;
  ASSERT_EQ(store(*archive, cashIn), rc::kOk);
  auto receipt = doc(doc_type::kReceipt, 4);
  receipt->total = receipt->cash = 1000;
  ASSERT_EQ(store(*archive, receipt), rc::kOk);
  archive->restoreStatus();
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kCycleOpen));
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kArchiveClosed));
  EXPECT_EQ(FrStatus::cycleNumber(), 4);
  EXPECT_EQ(FrStatus::cycleOpenDocNumber(), 2u);
  EXPECT_EQ(FrStatus::cycleOpenTime(), opened->dateTime);
  EXPECT_EQ(FrStatus::cycleLastDocNumber(), 4u);
  EXPECT_EQ(FrStatus::cycleCloseTime(), 0u);
  EXPECT_EQ(FrStatus::cycleReceipts(), 1);
  EXPECT_EQ(FrStatus::cash(), 51000u);
}

// A cycle close clears kCycleOpen and records its number and time. An archive close then sets
// kArchiveClosed.
TEST_F(Archive, StatusOfAClosedCycleAndAClosedArchive) {
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen, 1)), rc::kOk);
  auto closed = doc(doc_type::kCycleClose, 1);
  ASSERT_EQ(store(*archive, closed), rc::kOk);
  archive->restoreStatus();
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kCycleOpen));
  EXPECT_EQ(FrStatus::cycleLastDocNumber(), 3u);
  EXPECT_EQ(FrStatus::cycleCloseTime(), closed->dateTime);
  ASSERT_EQ(store(*archive, doc(doc_type::kArchiveClose, 1)), rc::kOk);
  archive->restoreStatus();
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveClosed));
}

// The archive holds no cycle document, so the cycle number, document numbers and drawer come from
// the storage's last close row (cycle 6, number 20, drawer 777). The archive close stored on the
// card still sets kArchiveClosed.
TEST_F(Archive, StatusBeforeTheFirstCycleComesFromTheStorageAndStillSeesAClosedArchive) {
  writeStorage({{doc_type::kFiscalization, 10, 0, 0}, {doc_type::kCycleClose, 20, 6, 777}});
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization, 6)), rc::kOk);
  ASSERT_EQ(store(*archive, doc(doc_type::kArchiveClose, 6)), rc::kOk);
  archive->restoreStatus();
  EXPECT_EQ(FrStatus::cycleNumber(), 6);
  EXPECT_EQ(FrStatus::cycleOpenDocNumber(), 20u);
  EXPECT_EQ(FrStatus::cycleLastDocNumber(), 20u);
  EXPECT_EQ(FrStatus::cash(), 777u);
  EXPECT_FALSE(FrStatus::testBits(FrStatus::kCycleOpen));
  EXPECT_TRUE(FrStatus::testBits(FrStatus::kArchiveClosed));
}

// Free units are the smallest of three limits: the card's free bytes, the file size limit, and the
// entries left. With 1 TiB free the file limit gives 130559, 1000000 free bytes give 24, and a
// commit record at 249990 leaves 250000 − 249990 = 10 entries.
TEST_F(Archive, FreeSpaceIsTheCardsButNoMoreThanSlotsAndFileLimitAllow) {
  board.setAvailableBytes(1ull << 40);
  auto archive = startArchive();
  EXPECT_EQ(archive->freeSpaceUnits(), 130559u);  // (4 GiB - 1 - 16 MiB - 4) / 32 KiB
  board.setAvailableBytes(1000000);
  EXPECT_EQ(archive->freeSpaceUnits(), 24u);
  board.setAvailableBytes(1ull << 40);
  DocDescriptor last;
  last.fdNumber = 249990;
  last.recordOffset = kDataOffset;
  writeArchive(kLastDocumentSlot, last.encode());
  EXPECT_EQ(archive->freeSpaceUnits(), 10u);
}

TEST_F(Archive, CounterRecordsForTheHostCarryKindBytes) {
  auto archive = startArchive();
  // readCountersBytes writes the kind bytes 0 to 3 at offsets 34, 127, 220 and 313, 93 bytes
  // apart, over whatever the file holds, so the stray 9 at offset 34 reads back as 0.
  writeArchive(kCycleCountersOffset + 34, Bytes(1, '\x09'));  // a stray kind byte
  Bytes raw;
  ASSERT_TRUE(archive->readCountersBytes(true, raw));
  ASSERT_EQ(raw.size(), Counters::kSize);
  EXPECT_EQ(raw[34], 0);
  EXPECT_EQ(raw[127], 1);
  EXPECT_EQ(raw[220], 2);
  EXPECT_EQ(raw[313], 3);
  ASSERT_TRUE(archive->readGrossTotalsBytes(raw));
  EXPECT_EQ(raw.size(), GrossTotals::kSize);
  EXPECT_EQ(raw[185], 3);
  // Sections 1 to 4 are readable, each 640 bytes long. Section 0 and section 5 are refused.
  ASSERT_TRUE(archive->readSectionTotalsBytes(4, raw));
  EXPECT_EQ(raw.size(), 640u);
  EXPECT_FALSE(archive->readSectionTotalsBytes(5, raw));
  EXPECT_FALSE(archive->readSectionTotalsBytes(0, raw));
}

}  // namespace
