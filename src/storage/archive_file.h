// The fiscal archive: the permanent journal of every fiscal document, one
// file on the SD card. A fixed head of 16 MiB + 4 bytes holds the index (one
// 64-byte DocDescriptor per document number), four fixed descriptor slots,
// the model and registration data of the last fiscalization, the counter
// records and the table of fiscalization numbers; the documents' stored
// records follow back to back; docs/formats.md has the long form of it all.
//
//          0     4  magic 0xF4238903
//          4     4  archive identifier (never 0)
//          8  16e6  index: slot k holds document baseNumber + 1 + k
//   16000008    64  last cycle open        16000136  64  last fiscalization
//   16000072    64  last cycle close       16000200  64  last document (the commit record)
//   16000264    48  ModelData              16000312 968  RegData
//   16001280   406  cycle Counters         16001686 406  Counters since registration
//   16002092   238  GrossTotals            16002330   1  number of fiscalizations
//   16002331   200  fiscalization numbers  16002531 640  SectionTotals, kinds 0..3
//   16100000     …  store journal (below)
//   16777212     4  baseNumber             16777216   4  magic
//   16777220     …  stored records
//
// A store is one transaction of two flushes. It first saves, in the head's
// free area at 16100000, everything it may change in place (the head block
// 16000008…16003171, the document's index slot and the archive's length)
// under a CRC, with a CRC of the head block and index slot as the store
// will leave them (its after-image), and writes that marked journal, the
// store's undo record, together with the record past the archive's end;
// both are flushed at once. The index entry, the slots and counters are
// then written and flushed, and the store is done; its marker is cleared
// once the answer is out (clearStoreMarker). At the next start a marked
// journal whose after-image is what the card holds is a finished store (its
// marker is cleared); any other marked journal is a store cut short, and it
// is undone. (So a head block or index slot changed outside a store while
// the last store's marker stands, as damage or a hand edit would, reads as
// that store cut short: the start undoes it. The clear right after the
// answer keeps that window short.) A store that fails is undone
// from the journal it holds in memory (the page cache is not trusted after
// a failed flush). So the archive and its counters are exactly as before
// the store or exactly as after it, and a retried document takes the same
// number. When the undo itself fails, the archive refuses every store until
// the next start. Archives made before the journal hold zeros there and
// open unchanged.
//
// The internal storage is not part of a store: it is derived from the
// archive. A closing document's storage record is appended after the
// commit, and the start rolls the storage forward from this device's
// archive, so a store cut short, undone or made on another card never needs
// to take anything back from it.
//
// Only the core thread uses the archive; there is no locking. Status fields
// are set through FrStatus, which takes the status mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "fiscal/doc_descriptor.h"
#include "platform/env.h"

namespace archive_layout {
inline constexpr uint32_t kMagic = 0xF4238903;
inline constexpr uint64_t kIdOffset = 4;
inline constexpr uint64_t kIndexOffset = 8;
inline constexpr uint32_t kIndexSlots = 250000;
inline constexpr uint64_t kLastCycleOpenSlot = 16000008;
inline constexpr uint64_t kLastCycleCloseSlot = 16000072;
inline constexpr uint64_t kLastFiscalizationSlot = 16000136;
inline constexpr uint64_t kLastDocumentSlot = 16000200;
inline constexpr uint64_t kModelDataOffset = 16000264;
inline constexpr uint64_t kRegDataOffset = 16000312;
inline constexpr uint64_t kCycleCountersOffset = 16001280;
inline constexpr uint64_t kSinceRegistrationOffset = 16001686;
inline constexpr uint64_t kGrossTotalsOffset = 16002092;
inline constexpr uint64_t kFiscalizationCountOffset = 16002330;
inline constexpr uint64_t kFiscalizationTableOffset = 16002331;
inline constexpr uint8_t kFiscalizationTableSize = 50;
inline constexpr uint64_t kSectionTotalsOffset = 16002531;
// The part of the head a store may change in place.
inline constexpr uint64_t kHeadBlockOffset = kLastCycleOpenSlot;
inline constexpr uint64_t kHeadBlockEnd = kSectionTotalsOffset + 4 * SectionTotals::kSize;
inline constexpr uint64_t kJournalOffset = 16100000;
inline constexpr uint64_t kBaseNumberOffset = 16777212;
inline constexpr uint64_t kSecondMagicOffset = 16777216;
inline constexpr uint64_t kDataOffset = 16777220;  // also the size of a new archive

// Records of documents: at most this many bytes each (a receipt), other
// documents at most BaseWorkDocument::kMaxStoredSize.
inline constexpr uint32_t kMaxRecordSize = 32768;
// The card's file system (vfat) holds files of at most 4 GiB - 1.
inline constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;
}  // namespace archive_layout

class ArchiveFile {
 public:
  enum class Slot { lastCycleOpen, lastCycleClose, lastFiscalization, lastDocument };

  // An archive at this board path; no file is opened yet.
  explicit ArchiveFile(std::string path);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  const std::string& path() const { return path_; }

  // The start check: removes a leftover temporary archive; creates the
  // archive when the card has none (not while an internal storage rebuild is
  // unfinished); otherwise checks its marks, undoes a store cut short,
  // brings the EEPROM's registration up to the archive's, compares the
  // archive's model and registration data with the device's (status bits
  // 0x0002, 0x0004, 0x0010) and checks that the file holds its last
  // document's record whole. True when the archive can be used; when it is
  // not, every store is refused.
  bool prepare();
  // Opens the file for update (true when it already is).
  bool open();
  void close();

  // The identifier at offset 4; 0 when no file is open.
  uint32_t archiveId();
  // The number before the first document of this archive; read once.
  uint32_t baseNumber();

  // The index entry of a document number; false when the number has no
  // slot or the read fails.
  bool readEntry(uint32_t number, DocDescriptor& out);
  // Up to `count` consecutive index entries from `first` (for walks over
  // the whole index); the number of entries read.
  size_t readEntries(uint32_t first, size_t count, DocDescriptor* out);
  bool readSlot(Slot slot, DocDescriptor& out);

  struct LastDocument {
    uint32_t fdNumber = 0;
    uint32_t dateTime = 0;
  };
  // Number and time of the last stored document; both 0 when unreadable.
  LastDocument lastDocument();
  // The number the next stored document gets (the base number + 1 on an
  // empty archive); 0 when the archive cannot be read.
  uint32_t nextNumber();

  // Stores a closed document: numbers, signs and writes it, updates the
  // counters and the fixed slots, all or nothing, and after the commit
  // appends a closing document to the internal storage. 0 stored; 3 not
  // storable; 4 not final (incomplete, record too long for its kind); 5
  // archive unusable or a write failed (nothing stored); 7 record beyond
  // 32768 bytes.
  uint32_t storeDocument(const std::shared_ptr<BaseWorkDocument>& document);
  // Clears the marker a finished store left, with a flush of its own; for
  // the core once the store's answer is out, off the host's wait. Nothing
  // when no marker stands.
  void clearStoreMarker();

  // Re-creates a stored document with every stored element restored, made
  // with the registration data of the fiscalization in force when it was
  // stored. 0; 5 unreadable or damaged; 17 the number is above the last.
  uint32_t loadDocument(uint32_t number, std::shared_ptr<BaseWorkDocument>& out);

  // The registration in force just before the document numbered `number`: the
  // one its predecessor was made under, as this archive holds it. The counters
  // since registration that a re-registration report shows were summed under
  // it, so their tax lines take its names, not the new registration's. An
  // empty record when the predecessor is not in this archive (the first
  // document of a card): the tax lines then name the tax by its number only.
  RegData registrationBefore(uint32_t number);

  // The counter records as stored (kind bytes 0, 1, 2, 3 in what they return).
  bool readCounters(bool cycle, Counters& out);
  bool readGrossTotals(GrossTotals& out);
  bool readSectionTotals(uint8_t kind, SectionTotals& out);
  // The raw records for the host: 406, 406, 238 and count × 160 bytes
  // (count 1 to 4, from kind 0 on).
  bool readCountersBytes(bool cycle, Bytes& out);
  bool readGrossTotalsBytes(Bytes& out);
  bool readSectionTotalsBytes(size_t count, Bytes& out);

  // The number of fiscalizations in this archive; 0 without a file.
  uint8_t fiscalizationCount();
  // The fdNumber of the (i+1)-th fiscalization of this archive (i < count).
  bool fiscalizationNumber(uint8_t index, uint32_t& out);

  // Free space in 32 KiB units as the status reports it: the card's free
  // space, but no more than the index slots left and the room left below
  // the card's 4 GiB file limit.
  uint32_t freeSpaceUnits();

  // The cycle state of the status from the archive (cycle number, open bit,
  // cycle documents and times, receipts, drawer) and the archive-closed bit.
  void restoreStatus();

  // The board path of the temporary file a new archive is built in.
  std::string temporaryPath() const;

  // What the store journal on the card says: no store marked; the last
  // store finished, its marker not cleared yet; a store cut short, which
  // the next start undoes (or a journal never written whole, which it
  // clears); or the journal cannot be read.
  enum class JournalState { kClear, kFinished, kCutShort, kUnreadable };
  JournalState journalState();

 private:
  class HeadImage;
  struct Journal;

  bool create();
  bool checkMarks(platform::File& file);
  bool checkContent(platform::File& file);
  void adoptArchiveRegistration(platform::File& file);
  bool checkLastRecord();
  bool cutAfterLastRecord();
  // Clears the marker of a finished store and undoes one cut short; true
  // when no journal is marked (any more).
  bool recover();
  bool finishedOnCard(const Journal& journal);
  bool journalFits(const Journal& journal);
  bool readJournalFor(uint32_t number, uint64_t indexOffset, Journal& out);
  bool undo(const Journal& journal);
  // Undoes a failed store from the journal in memory; refuses every
  // further store when that fails too.
  void rollBack(const Journal& journal);
  bool clearJournal();
  bool updateHead(BaseWorkDocument& document, const DocDescriptor& desc, HeadImage& head);
  uint32_t writeStore(const Journal& journal, const std::vector<Bytes>& pieces,
                      const DocDescriptor& desc, const HeadImage& head);
  void appendToStorage(const BaseWorkDocument& document, const DocDescriptor& desc);
  uint32_t readRecordInto(const DocDescriptor& desc, BaseWorkDocument& document);

  bool readAt(uint64_t offset, void* out, size_t n);
  bool writeAt(uint64_t offset, const void* data, size_t n);
  bool readBytes(uint64_t offset, size_t n, Bytes& out);
  bool writeBytes(uint64_t offset, const Bytes& bytes);
  bool readDescriptorAt(uint64_t offset, DocDescriptor& out);
  bool writeDescriptorAt(uint64_t offset, const DocDescriptor& desc);
  // The index slot offset of a document number; false when it has none.
  bool slotOffset(uint32_t number, uint64_t& out);

  std::string path_;
  std::unique_ptr<platform::File> file_;
  Bytes entryBytes_;  // what readEntries read last
  uint32_t baseNumber_ = 0;
  bool baseNumberLoaded_ = false;
  // Set when the start check failed or a failed store could not be undone:
  // what the card holds is not known, and nothing more is stored on it
  // until the next start checks it again.
  bool refused_ = false;
  // A storage append after a commit failed: the next closing document rolls
  // the storage forward instead of appending only itself.
  bool storageBehind_ = false;
  // The last store finished and its marker is not cleared yet.
  bool markerStanding_ = false;
};
