// verify: every check of the archive and, on a board, of its internal
// storage and fiscal signs; the report as lines or one JSON object.
#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>

#include "config/device_data.h"
#include "config/model_data.h"
#include "encoding/crc.h"
#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "host/archive_common.h"
#include "platform/paths.h"
#include "storage/internal_storage.h"

namespace host::archive_inspect {

using namespace archive_layout;

namespace {

// Runs every check over one Inspection and appends findings to the caller's VerifyReport. Fields
// set by earlier steps (base_, last_, entries_, good_, checkSigns_, storedCounters_) are read by
// later steps, so run() is the only entry point and its order of calls matters.
class Verifier {
 public:
  // Only references are kept, so the Inspection and the report must outlive the Verifier.
  Verifier(Inspection& source, VerifyReport& report)
      : source_(source), archive_(source.archive()), report_(report) {}

  // readRange sets the base and last numbers. prepareSigns decides whether walkIndex checks signs.
  // walkIndex fills entries_, good_ and storedCounters_, which checkSlots, checkFiscalizationTable
  // and checkStorage then read. If the last-document slot cannot be read, nothing after readRange
  // runs, but the findings made so far stay in the report.
  void run() {
    const uint32_t id = archive_.archiveId();
    // A zero identifier is reported, but the other checks still run.
    if (id == 0) fault(0, "the archive identifier is 0: the device refuses this archive");
    checkJournal();
    if (!readRange()) return;
    prepareSigns();
    walkIndex();
    checkSlots();
    checkFiscalizationTable();
    reportUnknownKinds();
    if (source_.onBoard()) {
      // A single file draws a warning only when it holds documents.
      checkStorage();
    } else if (report_.lastNumber != 0) {
      warn(0, "a single archive file: no internal storage to compare with");
    }
    // The stable sort keeps findings that share a number in the order they were found, and
    // archive-wide findings (number 0) come first. For example, faults made for 12, 0 and 5 come
    // out as 0, 5, 12.
    std::stable_sort(report_.faults.begin(), report_.faults.end(),
                     [](const Finding& a, const Finding& b) { return a.number < b.number; });
  }

 private:
  // Number 0 marks a finding about the archive as a whole rather than about one document.
  void fault(uint32_t number, std::string what) {
    report_.faults.push_back({number, std::move(what)});
  }
  void warn(uint32_t number, std::string what) {
    report_.warnings.push_back({number, std::move(what)});
  }

  // A store whose journal is still marked and whose writes in place did not
  // all land was cut short; the device undoes it from the journal at its
  // next start, so it is no fault of the archive. A finished store keeps its
  // marker until the device clears it after the answer: that is no
  // finding at all.
  void checkJournal() {
    // There is no default case: kClear and kFinished add nothing to the report.
    switch (archive_.journalState()) {
      case ArchiveFile::JournalState::kUnreadable:
        fault(0, "the store journal cannot be read");
        break;
      case ArchiveFile::JournalState::kCutShort:
        warn(0,
             "the store journal is marked: a store was cut short and the device undoes it at "
             "its next start (what it wrote may still show here)");
        break;
      case ArchiveFile::JournalState::kClear:
      case ArchiveFile::JournalState::kFinished:
        break;
    }
  }

  // Returns false only when the slot cannot be read. An empty slot means an empty archive and
  // leaves lastNumber at 0, which every later step takes as "no documents".
  bool readRange() {
    base_ = archive_.baseNumber();
    report_.baseNumber = base_;
    if (!archive_.readSlot(ArchiveFile::Slot::lastDocument, last_)) {
      fault(0, "the last-document slot cannot be read");
      return false;
    }
    if (last_.isEmpty()) return true;
    // A damaged header is reported, but the slot's number still bounds the range.
    if (!last_.headerCrcValid()) {
      fault(0, "the last-document slot is damaged (header CRC " + hex4(last_.headerCrc) +
                   ", the header gives " + hex4(last_.computeHeaderCrc()) + ")");
    }
    // A number at or below the base cannot bound the range, so lastNumber stays 0 and the index is
    // not walked.
    if (last_.fdNumber <= base_) {
      fault(0, "the last-document slot names document " + std::to_string(last_.fdNumber) +
                   ", but the archive starts after " + std::to_string(base_));
      return true;
    }
    // The widening to 64 bits keeps base_ + kIndexSlots from wrapping.
    uint64_t lastNumber = last_.fdNumber;
    // With base 100 and an index of 1000 slots, a slot naming 1500 gives 1400 > 1000, so the range
    // is clipped to 1100 and only slots that exist are walked.
    if (lastNumber - base_ > kIndexSlots) {
      fault(0, "the last-document slot names document " + std::to_string(lastNumber) +
                   ", beyond the index (which ends at " + std::to_string(base_ + kIndexSlots) +
                   ")");
      lastNumber = uint64_t{base_} + kIndexSlots;
    }
    report_.lastNumber = static_cast<uint32_t>(lastNumber);
    return true;
  }

  // Signs are checked with the board's key, on the board's own model data,
  // and only for the kinds this build can rebuild.
  void prepareSigns() {
    if (report_.lastNumber == 0) return;
    if (!source_.onBoard()) {
      warn(0, "a single archive file: no EEPROM, fiscal signs not checked");
      return;
    }
    // The message depends on whether the EEPROM file exists at all.
    if (source_.deviceKey().empty()) {
      warn(0, platform::env().exists(paths::kEeprom)
                  ? "fiscal signs not checked: the board's EEPROM holds no device key"
                  : "fiscal signs not checked: the board has no EEPROM");
      return;
    }
    const ModelData model = device_data::modelDataCopy();
    if (!model.verify(source_.deviceKey())) {
      fault(0,
            "the board's model data does not verify with its device key: fiscal signs not "
            "checked");
      return;
    }
    Bytes copy;
    ModelData archiveModel;
    // The archive's own copy of the model data is compared only when it can be read and decoded
    // and is valid. Otherwise the board's model data is used without that comparison.
    if (source_.readArchive(kModelDataOffset, ModelData::kSize, copy) &&
        archiveModel.decode(copy) && archiveModel.isValid() && !(archiveModel == model)) {
      fault(0, "the archive was written by another device (factory number " +
                   archiveModel.serialText() + ", this board's is " + model.serialText() +
                   "): fiscal signs not checked");
      return;
    }
    DocDescriptor fiscalization;
    // If this slot cannot be read, lastFiscalization_ stays 0, and checkSign then treats every
    // document as one of an earlier registration.
    if (archive_.readSlot(ArchiveFile::Slot::lastFiscalization, fiscalization)) {
      lastFiscalization_ = fiscalization.fdNumber;
    }
    // The flag is reached only when every condition above held, and checkSign reads it for each
    // document.
    checkSigns_ = true;
  }

  // Asks the document factory for an empty document of the type. A null result means this build
  // cannot rebuild that kind.
  static bool buildKnows(uint8_t type) {
    return createDocument(type, nullptr, nullptr, Cashier{}) != nullptr;
  }

  void walkIndex() {
    if (report_.lastNumber == 0) return;
    // readRange guarantees lastNumber > base_ here. With base 100 and last 105 the count is 5,
    // covering documents 101 to 105.
    const uint32_t count = report_.lastNumber - base_;
    entries_ = readIndex(archive_, base_ + 1, count);
    // readIndex may return fewer entries than asked for. Only those are walked, and
    // report_.documents counts them.
    if (entries_.size() < count) {
      fault(0,
            "the index cannot be read beyond document " + std::to_string(base_ + entries_.size()));
    }
    report_.documents = static_cast<uint32_t>(entries_.size());
    good_.assign(entries_.size(), false);
    size_ = source_.archiveSize();
    // Where the next record must start: behind the previous record as its
    // entry places it, or behind where that record should have been, so one
    // misplaced record is not blamed on its neighbour too. After a damaged
    // entry the offsets continue from the next good one.
    uint64_t expected = kDataOffset;
    uint64_t alsoExpected = kDataOffset;
    // A resync is set after an unusable entry, so the next good entry's offset is accepted as it
    // stands and becomes the new anchor.
    bool resync = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint32_t n = base_ + 1 + static_cast<uint32_t>(i);
      const DocDescriptor& d = entries_[i];
      if (isBlank(d)) {
        // A run of empty slots is one finding: a commit record that names
        // a number far past the stored documents leaves up to the whole
        // index empty behind them.
        const size_t end = blankRunEnd(entries_, i);
        // Blank slots at i = 3, 4 and 5 give end = 6 and one finding that names documents n to
        // n+2.
        if (end - i == 1) {
          fault(n, "no index entry (the slot is empty)");
        } else {
          fault(n, "no index entry for documents " + std::to_string(n) + " to " +
                       std::to_string(n + (end - i - 1)) + " (their slots are empty)");
        }
        resync = true;
        // The loop's ++i then lands on the first slot that is not blank.
        i = end - 1;
        continue;
      }
      if (!d.headerCrcValid()) {
        fault(n, "index entry damaged: header CRC " + hex4(d.headerCrc) + ", the header gives " +
                     hex4(d.computeHeaderCrc()));
        resync = true;
        // good_ stays false for this entry, so the slot, fiscalization-table and storage checks
        // skip it.
        continue;
      }
      if (d.fdNumber != n) {
        // Another document's entry says nothing of where this one's record is.
        fault(n, "the index entry holds document number " + std::to_string(d.fdNumber));
        resync = true;
        continue;
      }
      good_[i] = true;
      // An unknown type is reported, but the entry stays good and its record is still checked.
      if (!doc_type::isKnown(d.type)) fault(n, "unknown document type " + std::to_string(d.type));
      // Suppose record 1 sits at kDataOffset with size 50, and record 2 sits at +60 with size 40.
      // Record 2 is reported, expected becomes +100 and alsoExpected becomes +90. Record 3 then
      // passes at either +90 or +100, so it is not blamed as well.
      const bool placed = resync || d.recordOffset == expected || d.recordOffset == alsoExpected;
      if (!placed) {
        fault(n, "the record starts at " + std::to_string(d.recordOffset) + ", expected " +
                     std::to_string(expected) + " (records are not back to back)");
      }
      alsoExpected = (placed ? d.recordOffset : expected) + d.recordSize;
      resync = false;
      expected = d.recordOffset + d.recordSize;
      checkRecord(n, d);
      checkSign(n, d);
    }
    // The last entry must equal the last-document slot as a whole descriptor. The comparison is
    // made only when that entry is good.
    if (!entries_.empty() && good_.back() && entries_.back() != last_) {
      fault(report_.lastNumber, "the last-document slot differs from the index entry");
    }
  }

  // An empty record, one before the data area or one past the file end stops the checks before any
  // read. An oversized record is reported but still read.
  void checkRecord(uint32_t n, const DocDescriptor& d) {
    if (d.recordSize == 0) {
      fault(n, "the record is empty");
      return;
    }
    if (d.recordOffset < kDataOffset) {
      fault(n, "the record offset " + std::to_string(d.recordOffset) +
                   " lies inside the archive head");
      return;
    }
    // An offset of 4000 with a size of 200 in a 4100-byte file gives 4200 > 4100.
    if (d.recordOffset + d.recordSize > size_) {
      fault(n, "the record runs past the end of the archive file");
      return;
    }
    // Receipts are exempt from the stored-size limit.
    if (d.type != doc_type::kReceipt && d.recordSize > BaseWorkDocument::kMaxStoredSize) {
      fault(n, "the record has " + std::to_string(d.recordSize) + " bytes, more than " +
                   std::to_string(BaseWorkDocument::kMaxStoredSize) + " for its kind");
    }
    Bytes record;
    if (!source_.readArchive(d.recordOffset, d.recordSize, record)) {
      fault(n, "the record cannot be read");
      return;
    }
    // The record's first byte is its type. The recordSize check above ensures that byte exists.
    if (static_cast<uint8_t>(record[0]) != d.type) {
      fault(n, "the record is of type " + std::to_string(static_cast<uint8_t>(record[0])) +
                   ", the index entry of type " + std::to_string(d.type));
    }
    // damagedAt is the byte offset of the first element that overruns the record, and 0 when none
    // does.
    const RecordWalk walk = walkRecord(record);
    if (walk.damagedAt) {
      fault(n, "the element at byte " + std::to_string(walk.damagedAt) +
                   " runs past the end of the record");
    }
    // One table serves every call. It is built on first use.
    static const Crc16Table crc;
    if (d.type == doc_type::kReceipt) {
      // A receipt's CRC covers only the first piece of its record.
      uint16_t c = crc.update(0xFFFF, std::string_view(record).substr(0, 1));
      // The CRC starts over the type byte and grows by one element at a time, and the first prefix
      // whose CRC equals the stored one is a match. For elements ending at 20, 45 and 90, the
      // prefixes up to 20, 45 and 90 are tried in turn.
      size_t from = 1;
      bool matched = false;
      for (size_t end : walk.ends) {
        c = crc.update(c, std::string_view(record).substr(from, end - from));
        from = end;
        if (c == d.recordCrc) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        fault(n, "the record CRC " + hex4(d.recordCrc) + " matches no leading part of the record");
      }
    } else if (const uint16_t c = crc.compute(record); c != d.recordCrc) {
      fault(n, "the record CRC " + hex4(d.recordCrc) + " does not match the record (which gives " +
                   hex4(c) + ")");
    }
    // Only the document-number and fiscal-sign elements are checked, against n and the index
    // entry. A value that is not exactly four bytes counts as a mismatch.
    for (const Tlv& element : walk.elements) {
      bool four = false;
      const uint32_t value = element.toU32(&four);
      if (element.tag() == doc_tags::kFdNumber && (!four || value != n)) {
        fault(n, "the record's document number element is " + toHex(element.value()));
      } else if (element.tag() == doc_tags::kFiscalSign && (!four || value != d.fiscalSign)) {
        fault(n, "the record's fiscal sign " + (four ? signText(value) : toHex(element.value())) +
                     " differs from the index entry's " + signText(d.fiscalSign));
      }
    }
  }

  void checkSign(uint32_t n, const DocDescriptor& d) {
    // Unknown types were already reported in walkIndex.
    if (!checkSigns_ || !doc_type::isKnown(d.type)) return;
    // A document of an earlier registration is rebuilt with the data of
    // that registration's own fiscalization document.
    if (!buildKnows(d.type) ||
        (d.regFdNumber != lastFiscalization_ && !buildKnows(doc_type::kFiscalization))) {
      // A document of an earlier registration also needs the fiscalization kind to be buildable.
      // Skipped documents are counted per type and reported once by reportUnknownKinds.
      ++unknownKinds_[d.type];
      return;
    }
    std::shared_ptr<BaseWorkDocument> document;
    // A nonzero code or a null document leaves no counters for this number, so checkStorage
    // compares only the descriptor for it.
    const uint32_t code = archive_.loadDocument(n, document);
    if (code != 0 || !document) {
      fault(n, "the document cannot be rebuilt from its record (result code " +
                   std::to_string(code) + ")");
      return;
    }
    // The sign is checked with the serial from the rebuilt document's own model data.
    if (!document->verifySign(source_.deviceKey(), document->modelData().serialText())) {
      fault(n, "the fiscal sign " + signText(document->fiscalSign) +
                   " does not verify with the device key");
    }
    // What the internal storage must hold for this document.
    const Counters* counters = nullptr;
    // A cycle close carries cycle totals, while a fiscalization or an archive close carries
    // counters since registration.
    if (d.type == doc_type::kCycleClose && document->cycleTotals) {
      counters = &*document->cycleTotals;
    } else if ((d.type == doc_type::kFiscalization || d.type == doc_type::kArchiveClose) &&
               document->sinceRegistration) {
      counters = &*document->sinceRegistration;
    }
    if (counters) {
      // The counters are kept encoded, so checkStorage can compare them as bytes.
      storedCounters_[n] = counters->encode();
    } else if (d.type == doc_type::kFiscalization) {
      storedCounters_[n] = Counters{}.encode();  // the first one carries none: zeros
    }
  }

  // The map is ordered, so warnings come out by ascending type.
  void reportUnknownKinds() {
    for (const auto& [type, count] : unknownKinds_) {
      warn(0, "fiscal signs not checked: this build does not know document type " +
                  std::to_string(type) + " (" + std::to_string(count) +
                  (count == 1 ? " document)" : " documents)"));
    }
  }

  // The newest good index entry of a type; none when the archive has none.
  const DocDescriptor* newest(uint8_t type) const {
    // Walking from the end makes the highest-numbered good entry win. The i-- > 0 form stops at 0
    // without unsigned wraparound.
    for (size_t i = entries_.size(); i-- > 0;) {
      if (good_[i] && entries_[i].type == type) return &entries_[i];
    }
    return nullptr;
  }

  // Each fixed slot is a copy of the index entry of the newest document of
  // its type.
  void checkSlots() {
    struct Fixed {
      ArchiveFile::Slot slot;
      uint8_t type;
      const char* name;
    };
    // The last-document slot is not listed because walkIndex already compares it.
    const Fixed fixed[] = {
        {ArchiveFile::Slot::lastCycleOpen, doc_type::kCycleOpen, "last-cycle-open"},
        {ArchiveFile::Slot::lastCycleClose, doc_type::kCycleClose, "last-cycle-close"},
        {ArchiveFile::Slot::lastFiscalization, doc_type::kFiscalization, "last-fiscalization"},
    };
    for (const Fixed& f : fixed) {
      DocDescriptor slot;
      if (!archive_.readSlot(f.slot, slot)) {
        fault(0, std::string("the ") + f.name + " slot cannot be read");
        continue;
      }
      const DocDescriptor* expected = newest(f.type);
      // An empty slot is fine only when the index has no good document of that type.
      if (slot.isEmpty()) {
        if (expected) {
          fault(expected->fdNumber, std::string("the ") + f.name + " slot is empty, but this " +
                                        kindName(f.type) + " is in the index");
        }
        continue;
      }
      if (!slot.headerCrcValid()) {
        fault(0, std::string("the ") + f.name + " slot is damaged (header CRC " +
                     hex4(slot.headerCrc) + ", the header gives " + hex4(slot.computeHeaderCrc()) +
                     ")");
        continue;
      }
      // With base 100, last 110 and a slot naming 105, at is 4. If entry 4 was not good, it was
      // already reported.
      const bool inRange = slot.fdNumber > base_ && slot.fdNumber <= report_.lastNumber;
      const size_t at = inRange ? slot.fdNumber - base_ - 1 : 0;
      // The at < entries_.size() test covers an index read that stopped short.
      if (inRange && at < entries_.size() && !good_[at]) continue;  // reported with the entry
      if (!expected) {
        fault(0, std::string("the ") + f.name + " slot names document " +
                     std::to_string(slot.fdNumber) + ", but the archive has no " +
                     kindName(f.type));
      } else if (slot != *expected) {
        fault(expected->fdNumber, std::string("the ") + f.name + " slot (document " +
                                      std::to_string(slot.fdNumber) +
                                      ") differs from the index entry of this " + kindName(f.type));
      }
    }
  }

  // The table should list the good fiscalizations in index order, capped at
  // kFiscalizationTableSize.
  void checkFiscalizationTable() {
    std::vector<uint32_t> indexed;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (good_[i] && entries_[i].type == doc_type::kFiscalization) {
        indexed.push_back(entries_[i].fdNumber);
      }
    }
    const uint8_t count = archive_.fiscalizationCount();
    // With three good fiscalizations indexed the count must be 3. With more than the table holds,
    // it must equal the table size.
    if (count != std::min<size_t>(indexed.size(), kFiscalizationTableSize)) {
      fault(0, "the fiscalization table counts " + std::to_string(count) +
                   " fiscalizations, the index holds " + std::to_string(indexed.size()));
    }
    // Only the smaller of the two lists is compared. A failed read leaves n at 0 in the message.
    for (uint8_t i = 0; i < count && i < indexed.size(); ++i) {
      uint32_t n = 0;
      if (!archive_.fiscalizationNumber(i, n) || n != indexed[i]) {
        fault(indexed[i], "fiscalization " + std::to_string(i + 1) + " of the table is document " +
                              std::to_string(n));
      }
    }
  }

  // The internal storage holds one record per fiscalization, cycle close
  // and archive close, in number order, with the same descriptor; records
  // of documents before this archive's first number came from earlier cards.
  void checkStorage() {
    // The good closing entries are gathered in index order, which is number order, ready for the
    // merge below.
    std::vector<const DocDescriptor*> expected;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint8_t t = entries_[i].type;
      if (good_[i] && (t == doc_type::kFiscalization || t == doc_type::kCycleClose ||
                       t == doc_type::kArchiveClose)) {
        expected.push_back(&entries_[i]);
      }
    }
    // The lock test comes first, so a rebuild in progress gives one warning and no faults.
    if (InternalStorage::lockExists()) {
      warn(0,
           "the internal storage is being rebuilt (its lock file is there): the device rebuilds "
           "it at its next start; not compared");
      return;
    }
    uint64_t length = 0;
    // A missing file draws a warning only when the archive has a closing document to compare.
    if (!InternalStorage::length(length)) {
      if (!expected.empty()) {
        warn(0,
             "the internal storage is missing: the device rebuilds it from the archive at its "
             "next start; not compared");
      }
      return;
    }
    // A trailing fragment is reported, but the whole records before it are still compared, since
    // the division below drops the fragment.
    if (length % InternalStorage::kRecordSize != 0) {
      fault(0, "the internal storage ends in a fragment of " +
                   std::to_string(length % InternalStorage::kRecordSize) +
                   " bytes (not a whole record)");
    }
    auto file = platform::env().open(paths::kInternalStorage, platform::OpenMode::Read);
    if (!file) {
      fault(0, "the internal storage cannot be read");
      return;
    }
    const uint64_t records = length / InternalStorage::kRecordSize;
    size_t next = 0;        // the next expected archive document
    uint32_t previous = 0;  // the number of the previous record
    // This is a merge of two ascending sequences: the storage records, and expected with next as
    // its cursor.
    for (uint64_t k = 0; k < records; ++k) {
      Bytes bytes(InternalStorage::kRecordSize, '\0');
      if (file->readAt(k * InternalStorage::kRecordSize, bytes.data(), bytes.size()) !=
          bytes.size()) {
        fault(0, "the internal storage cannot be read at record " + std::to_string(k + 1));
        return;
      }
      DocDescriptor d;
      d.decode(std::string_view(bytes).substr(0, DocDescriptor::kSize));
      const std::string which = "internal-storage record " + std::to_string(k + 1);
      // An out-of-order record is skipped without updating previous, so the next record is
      // compared with the last in-order number.
      if (k > 0 && d.fdNumber <= previous) {
        fault(d.fdNumber,
              which + " is out of order (it follows document " + std::to_string(previous) + ")");
        continue;
      }
      previous = d.fdNumber;
      // previous is set before this test, so order is also checked across records from earlier
      // cards.
      if (d.fdNumber <= base_) continue;  // kept from an earlier card
      // Expected documents below this record's number that the storage skipped are missing in the
      // middle. Those are faults, unlike a shortfall at the end.
      while (next < expected.size() && expected[next]->fdNumber < d.fdNumber) {
        missing(*expected[next++]);
      }
      // For expected 105 and 110 with storage 105, 107, 110: 107 finds no match, next stays on
      // 110, and the next record then matches it.
      if (next == expected.size() || expected[next]->fdNumber != d.fdNumber) {
        fault(d.fdNumber, which + " has no " + kindName(d.type) + " in the archive");
        continue;
      }
      const DocDescriptor& archived = *expected[next++];
      if (d != archived) {
        fault(d.fdNumber, which + " holds a descriptor that differs from the index entry");
        continue;
      }
      Counters counters;
      // The bytes after the descriptor hold the counters. Re-encoding them makes the comparison
      // with storedCounters_ byte for byte.
      counters.decode(std::string_view(bytes).substr(DocDescriptor::kSize));
      const auto held = storedCounters_.find(d.fdNumber);
      // Counters are compared only for documents whose sign step stored them.
      if (held != storedCounters_.end() && counters.encode() != held->second) {
        fault(d.fdNumber, which + " holds counters that differ from the document's");
      }
    }
    // Records the storage lacks only at its end are what a power cut between
    // a closing document's commit and its storage record leaves: the device
    // appends them from the archive at its next start.
    while (next < expected.size()) {
      const DocDescriptor& d = *expected[next++];
      warn(d.fdNumber, "no internal-storage record yet for this " + kindName(d.type) +
                           ": the device appends it at its next start");
    }
  }

  // A gap inside the storage is a fault. Records lacking only at the end draw warnings in
  // checkStorage instead.
  void missing(const DocDescriptor& d) {
    fault(d.fdNumber, "no internal-storage record for this " + kindName(d.type));
  }

  Inspection& source_;
  ArchiveFile& archive_;
  VerifyReport& report_;
  // Documents numbered above base_ belong to this archive.
  uint32_t base_ = 0;
  DocDescriptor last_;
  // This is the archive file's size, and checkRecord uses it to bound records.
  uint64_t size_ = 0;
  std::vector<DocDescriptor> entries_;
  std::vector<bool> good_;  // entries whose header checks
  bool checkSigns_ = false;
  // The number from the last-fiscalization slot, or 0 when that slot could not be read.
  uint32_t lastFiscalization_ = 0;
  // Counts, per type, the documents whose sign this build could not check.
  std::map<uint8_t, uint32_t> unknownKinds_;
  std::map<uint32_t, Bytes> storedCounters_;  // the counters a closing document carries
};

}  // namespace

// The Verifier lives only for this call, and the report is returned by value.
VerifyReport verify(Inspection& source) {
  VerifyReport report;
  Verifier(source, report).run();
  return report;
}

// Both JSON and text output give kExitOk when report.ok() holds and kExitFaults otherwise.
int printVerifyReport(Inspection& source, const VerifyReport& report, std::ostream& out,
                      bool json) {
  if (json) {
    auto findings = [](const std::vector<Finding>& list) {
      Json j = Json::array();
      for (const Finding& f : list) {
        Json finding = Json::object();
        // The number is left out for 0, which marks an archive-wide finding.
        if (f.number) finding["number"] = f.number;
        finding["what"] = f.what;
        j.push_back(std::move(finding));
      }
      return j;
    };
    writeJson(out, {{"ok", report.ok()},
                    {"baseNumber", report.baseNumber},
                    {"lastNumber", report.lastNumber},
                    {"documents", report.documents},
                    {"faults", findings(report.faults)},
                    {"warnings", findings(report.warnings)},
                    {"notes", notesJson(source)}});
    return report.ok() ? kExitOk : kExitFaults;
  }
  // lastNumber is 0 both for an empty archive and for one whose range could not be set.
  if (report.lastNumber == 0) {
    out << "The archive holds no documents.\n";
  } else {
    // For base 100, last 105 and 5 readable entries this prints "Checked 5 documents, 101 to 105."
    // The count is lower when the index read stopped short.
    out << "Checked " << report.documents << " documents, " << report.baseNumber + 1 << " to "
        << report.lastNumber << ".\n";
  }
  for (const Finding& f : report.faults) {
    out << "FAULT";
    if (f.number) out << " document " << f.number;
    out << ": " << f.what << "\n";
  }
  for (const Finding& f : report.warnings) {
    out << "WARNING";
    if (f.number) out << " document " << f.number;
    out << ": " << f.what << "\n";
  }
  // The verdict comes from report.ok(), with warnings counted in parentheses. Two faults and one
  // warning give "2 faults (1 warning)."
  if (report.ok()) {
    out << "Everything checks";
  } else {
    out << report.faults.size() << (report.faults.size() == 1 ? " fault" : " faults");
  }
  if (!report.warnings.empty()) {
    out << " (" << report.warnings.size()
        << (report.warnings.size() == 1 ? " warning)" : " warnings)");
  }
  out << ".\n";
  return report.ok() ? kExitOk : kExitFaults;
}

}  // namespace host::archive_inspect
