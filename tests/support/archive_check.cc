/*
 * Recomputes what a device's archive should hold by replaying its stored documents into in-memory
 * counter records. It then compares that result, and what the walk collected, with the archive's
 * index, slots, fiscalization table, internal storage, status and registration. MemoryRecords
 * stands in for the archive's counter records, so applyReceipt and the other update functions
 * write into plain fields; applyStored sends each rebuilt document to the update its type calls
 * for. checkArchive runs a Checker whose walk must come before the comparisons, since they read
 * what it gathers. Each mismatch is appended to faults as text rather than ending the run.
 */
#include "tests/support/archive_check.h"

#include <utility>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "config/reg_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "fiscal/receipt_doc.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "storage/internal_storage.h"

namespace testing_support {

// The flag picks the cycle record or the since-registration one; reads always succeed, so a
// recomputation never stops on a read.
bool MemoryRecords::readCounters(bool isCycle, Counters& out) {
  out = isCycle ? cycle : since;
  return true;
}

bool MemoryRecords::writeCounters(bool isCycle, const Counters& record) {
  (isCycle ? cycle : since) = record;
  return true;
}

bool MemoryRecords::readGrossTotals(GrossTotals& out) {
  out = gross;
  return true;
}

bool MemoryRecords::writeGrossTotals(const GrossTotals& record) {
  gross = record;
  return true;
}

bool MemoryRecords::readSectionTotals(uint8_t kind, SectionTotals& out) {
  // std::array::at throws std::out_of_range for a kind at or past kCounterKinds instead of
  // touching memory outside the array.
  out = sections.at(kind);
  return true;
}

bool MemoryRecords::writeSectionTotals(uint8_t kind, const SectionTotals& record) {
  sections.at(kind) = record;
  return true;
}

namespace {

// A receipt rebuilt from its record keeps no section sums (they have no
// stored form): they are the sums of its items by section, as they were at
// its close.
class RestoredReceipt : public ReceiptContribution {
 public:
  explicit RestoredReceipt(const ReceiptDoc& receipt) : r_(receipt) {}
  uint8_t receiptKind() const override { return r_.receiptKind(); }
  void addToCounters(Counters& record) const override { r_.addToCounters(record); }
  void addToGrossTotals(GrossTotals& record) const override { r_.addToGrossTotals(record); }
  // Kinds at or past kCounterKinds add nothing. An item with no section counts in section 1, and
  // section numbers outside 1..kSections are dropped. Example: items of mantissa 150 in section 2
  // and 300 with no section add 150 to amounts[1] and 300 to amounts[0].
  void addToSectionTotals(SectionTotals& record) const override {
    if (r_.kind() >= kCounterKinds) return;
    for (const ReceiptOperation& item : r_.items()) {
      const uint8_t section = item.section ? item.section->number : 1;
      if (section >= 1 && section <= SectionTotals::kSections) {
        record.amounts[section - 1] += static_cast<uint64_t>(item.sum().mantissa());
      }
    }
  }

 private:
  // Held by reference, so the wrapper must not outlive the receipt; in applyStored it is a
  // temporary that lasts through the applyReceipt call.
  const ReceiptDoc& r_;
};

}  // namespace

// A fiscalization resets the since-registration records and a cycle open starts a cycle under the
// document's number. Cash in and out apply only when cashMovement yields a direction and amount;
// receipts go through applyReceipt, and every other type changes nothing.
void applyStored(MemoryRecords& records, const BaseWorkDocument& document) {
  bool deposit = false;
  uint64_t amount = 0;
  switch (document.type()) {
    case doc_type::kFiscalization:
      resetSinceRegistration(records);
      break;
    case doc_type::kCycleOpen:
      startCycle(records, document.cycleNumber);
      break;
    case doc_type::kCashIn:
    case doc_type::kCashOut:
      if (document.cashMovement(deposit, amount)) applyCash(records, deposit, amount);
      break;
    case doc_type::kReceipt:
      // A ReceiptDoc has its section sums rebuilt from its items; any other document of receipt
      // type adds only the contribution it offers itself, and none when it offers none.
      if (auto* receipt = dynamic_cast<const ReceiptDoc*>(&document)) {
        applyReceipt(records, RestoredReceipt(*receipt));
      } else if (const ReceiptContribution* other = document.receiptContribution()) {
        applyReceipt(records, *other);
      }
      break;
    default:
      break;
  }
}

namespace {

// Keeps references to the archive, key and visitor, so it lives only within the checkArchive call
// that makes it.
class Checker {
 public:
  Checker(ArchiveFile& archive, const std::string& key, const StoredDocumentVisitor& visit)
      : a_(archive), key_(key), visit_(visit) {}

  ArchiveCheck run() {
    // An unusable archive is recorded, but the walk and comparisons still run.
    if (!FrStatus::testBits(FrStatus::kArchiveUsable)) fault("the archive is not usable");
    // The walk covers documents 1 to this number, so the status must name the same last document.
    out_.last = a_.lastDocument().fdNumber;
    if (FrStatus::lastDocNumber() != out_.last) {
      fault("the status names document " + std::to_string(FrStatus::lastDocNumber()) +
            " as the last, the archive " + std::to_string(out_.last));
    }
    walk();
    // These comparisons read expected_, lastOf_, fiscalizations_ and closing_, which only walk
    // fills, so they must follow it.
    compareCounters();
    compareSlots();
    compareStorage();
    compareRegistration();
    return std::move(out_);
  }

 private:
  void fault(std::string what) { out_.faults.push_back(std::move(what)); }
  void fault(uint32_t n, const std::string& what) {
    fault("document " + std::to_string(n) + ": " + what);
  }

  void walk() {
    // The sign of each document is checked against the device key together with this serial text.
    const std::string serial = device_data::modelDataCopy().serialText();
    // end is where the next record must start: the data offset D for document 1, then D plus each
    // earlier recordSize, so with document 1 of size 200 document 2 must start at D+200.
    uint64_t end = archive_layout::kDataOffset;
    for (uint32_t n = 1; n <= out_.last; ++n) {
      DocDescriptor d;
      if (!a_.readEntry(n, d)) {
        fault(n, "its index entry cannot be read");
        // Skipping leaves end unadvanced, so the next record's offset is compared with where this
        // unread record began.
        continue;
      }
      if (d.fdNumber != n) fault(n, "its index entry holds " + std::to_string(d.fdNumber));
      if (d.recordOffset != end) {
        fault(n, "its record starts at " + std::to_string(d.recordOffset) + ", not at " +
                     std::to_string(end));
      }
      if (!d.headerCrcValid()) fault(n, "its index entry is damaged");
      end += d.recordSize;
      // Numbers ascend, so each type's entry ends up holding its newest descriptor; this is
      // recorded even when the document then fails to rebuild.
      if (d.type < lastOf_.size()) lastOf_[d.type] = d;
      std::shared_ptr<BaseWorkDocument> loaded;
      // A document that does not rebuild still counts toward end and lastOf_, but adds nothing to
      // the recomputation, the fiscalization list, the closing list or the visitor.
      if (const uint32_t code = a_.loadDocument(n, loaded); code != rc::kOk || !loaded) {
        fault(n, "it does not rebuild (code " + std::to_string(code) + ")");
        continue;
      }
      if (!loaded->verifySign(key_, serial)) fault(n, "its sign does not verify");
      // Applying in number order repeats the archive's order of stores, so resets at fiscalization
      // and cycle open land before the documents that follow them.
      applyStored(expected_, *loaded);
      if (d.type == doc_type::kFiscalization) fiscalizations_.push_back(n);
      // Fiscalizations, cycle closes and archive closes are the closing documents; their
      // descriptors, in order, are what the internal storage must hold.
      if (d.type == doc_type::kFiscalization || d.type == doc_type::kCycleClose ||
          d.type == doc_type::kArchiveClose) {
        closing_.push_back(d);
      }
      if (visit_) visit_(d, *loaded);
    }
    // A missing archive file reads as size 0 and is reported against end.
    auto file = platform::env().open(a_.path(), platform::OpenMode::Read);
    const uint64_t size = file ? file->size() : 0;
    if (size != end) {
      fault("the archive file has " + std::to_string(size) + " bytes, its records end at " +
            std::to_string(end));
    }
  }

  void compareCounters() {
    Counters cycle;
    Counters since;
    GrossTotals gross;
    // A failed read is reported the same way as a mismatch.
    if (!a_.readCounters(true, cycle) || !(cycle == expected_.cycle)) {
      fault("the cycle counters differ from the recomputation");
    }
    if (!a_.readCounters(false, since) || !(since == expected_.since)) {
      fault("the counters since registration differ from the recomputation");
    }
    if (!a_.readGrossTotals(gross) || !(gross == expected_.gross)) {
      fault("the archive totals differ from the recomputation");
    }
    for (uint8_t k = 0; k < kCounterKinds; ++k) {
      SectionTotals s;
      if (!a_.readSectionTotals(k, s) || !(s == expected_.sections[k])) {
        fault("the section totals of kind " + std::to_string(k) + " differ from the recomputation");
      }
    }
    // The drawer in the status must match the cash of the recomputed cycle counters.
    if (FrStatus::cash() != expected_.cycle.cash) {
      fault("the status drawer holds " + std::to_string(FrStatus::cash()) + ", the recomputation " +
            std::to_string(expected_.cycle.cash));
    }
  }

  void compareSlots() {
    // Each slot is paired with the type whose newest descriptor it must equal; lastOf_ starts
    // value-initialised, so the slot of a type never stored must equal a default descriptor.
    const std::pair<ArchiveFile::Slot, uint8_t> slots[] = {
        {ArchiveFile::Slot::lastCycleOpen, doc_type::kCycleOpen},
        {ArchiveFile::Slot::lastCycleClose, doc_type::kCycleClose},
        {ArchiveFile::Slot::lastFiscalization, doc_type::kFiscalization}};
    for (const auto& [slot, type] : slots) {
      DocDescriptor d;
      if (!a_.readSlot(slot, d) || !(d == lastOf_[type])) {
        fault("the slot of the last document of type " + std::to_string(type) +
              " differs from its index entry");
      }
    }
    // On a count mismatch the entries are not compared, since pairing by position means nothing
    // then.
    if (a_.fiscalizationCount() != fiscalizations_.size()) {
      fault("the fiscalization table counts " + std::to_string(a_.fiscalizationCount()) +
            ", the index holds " + std::to_string(fiscalizations_.size()));
      return;
    }
    // Entry i of the table must be the (i+1)th fiscalization in number order.
    for (uint8_t i = 0; i < fiscalizations_.size(); ++i) {
      uint32_t f = 0;
      if (!a_.fiscalizationNumber(i, f) || f != fiscalizations_[i]) {
        fault("fiscalization " + std::to_string(i + 1) + " of the table is " + std::to_string(f) +
              ", the index's " + std::to_string(fiscalizations_[i]));
      }
    }
  }

  // One storage record per closing document, no more, no fewer.
  void compareStorage() {
    if (InternalStorage::recordCount() != closing_.size()) {
      fault("the internal storage holds " + std::to_string(InternalStorage::recordCount()) +
            " records for " + std::to_string(closing_.size()) + " closing documents");
    }
    auto storage = platform::env().open(paths::kInternalStorage, platform::OpenMode::Read);
    // Storage record i is read at i times kRecordSize, and its first DocDescriptor::kSize bytes
    // must equal the encoded descriptor of closing document i. The buffer starts zeroed, so a
    // short read leaves zeros that then differ. A missing storage file skips these comparisons;
    // the count is still checked above.
    for (size_t i = 0; storage && i < closing_.size(); ++i) {
      Bytes bytes(DocDescriptor::kSize, '\0');
      storage->readAt(i * InternalStorage::kRecordSize, bytes.data(), bytes.size());
      if (bytes != closing_[i].encode()) {
        fault(closing_[i].fdNumber, "its internal-storage record " + std::to_string(i + 1) +
                                        " differs from its index entry");
      }
    }
  }

  // The registration in force is the archive's, in the EEPROM as well.
  void compareRegistration() {
    RegData eepromReg;
    // A failed EEPROM read is reported like a differing registration.
    if (!eeprom::readRegData(eepromReg) || !(eepromReg == device_data::regDataCopy())) {
      fault("the EEPROM's registration differs from the device's");
    }
    // The registered bit must be set exactly when the archive holds at least one fiscalization;
    // equality with empty() is the mismatch case.
    if (FrStatus::testBits(FrStatus::kRegistered) == fiscalizations_.empty()) {
      fault(std::string("the status says the device is ") +
            (fiscalizations_.empty() ? "registered" : "not registered"));
    }
  }

  ArchiveFile& a_;
  const std::string& key_;
  const StoredDocumentVisitor& visit_;
  ArchiveCheck out_;
  MemoryRecords expected_;
  std::vector<DocDescriptor> closing_;
  std::vector<uint32_t> fiscalizations_;
  // Indexed by type number and sized through kCycleOpen, which is why walk stores only types below
  // its size.
  std::array<DocDescriptor, doc_type::kCycleOpen + 1> lastOf_{};
};

}  // namespace

ArchiveCheck checkArchive(ArchiveFile& archive, const std::string& deviceKey,
                          const StoredDocumentVisitor& visit) {
  return Checker(archive, deviceKey, visit).run();
}

}  // namespace testing_support
