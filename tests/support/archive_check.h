// What must hold of a device's archive after every start, whatever power cut
// or failed write came before it: the archive is usable; documents 1 to the
// last are numbered without a gap, their records lie back to back and rebuild
// with a sign that verifies; the counter records equal a recomputation from
// the stored documents alone; the fixed slots and the fiscalization table
// name the newest documents of their kinds; the internal storage holds one
// record per closing document; the registration in force is the archive's,
// in the EEPROM as well. The storage power-cut tables and the crash campaign
// both check a board with it.
//
// The board must be the process's current one, with the device started on
// it (the status and the device data are the started device's). Documents
// are read through the firmware's own archive, so the check sees what the
// device sees.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "fiscal/doc_descriptor.h"
#include "storage/archive_file.h"

namespace testing_support {

// The counter records kept in memory, for recomputing them from the records.
class MemoryRecords : public CounterRecords {
 public:
  bool readCounters(bool cycle, Counters& out) override;
  bool writeCounters(bool cycle, const Counters& record) override;
  bool readGrossTotals(GrossTotals& out) override;
  bool writeGrossTotals(const GrossTotals& record) override;
  bool readSectionTotals(uint8_t kind, SectionTotals& out) override;
  bool writeSectionTotals(uint8_t kind, const SectionTotals& record) override;

  Counters cycle;
  Counters since;
  GrossTotals gross;
  std::array<SectionTotals, kCounterKinds> sections{};
};

// What a stored document makes of the counter records, applied as the
// archive applied it at its store. A real receipt's section sums are taken
// from its items, since a rebuilt receipt has none of its own.
void applyStored(MemoryRecords& records, const BaseWorkDocument& document);

struct ArchiveCheck {
  uint32_t last = 0;                // the number of the last stored document
  std::vector<std::string> faults;  // each names what does not hold; empty: all holds
  bool ok() const { return faults.empty(); }
};

// Called with each stored document as the check rebuilds it, in number order.
using StoredDocumentVisitor =
    std::function<void(const DocDescriptor& entry, const BaseWorkDocument& document)>;

// Checks the archive of the started device; signs are checked with the
// device key. visit, when given, sees every document that rebuilds.
ArchiveCheck checkArchive(ArchiveFile& archive, const std::string& deviceKey,
                          const StoredDocumentVisitor& visit = {});

}  // namespace testing_support
