// The commands that print reports and reprints without making a fiscal
// document:
//
//   177 one report by its kind byte: 1 X-report, 2 totals since the last
//       registration, 3 archive totals, 4 X-report with section totals,
//       5 cycles closed within a period, 6 a range of cycles
//   178 a copy of any stored document, marked "(КОПИЯ)"
//   58  the control tape of the current cycle: every receipt and cash
//       document in order, resumable from a given document number
//
// Every report is framed by the head (the current registration's header
// lines) and the foot (its number lines, then the model line with the cut).
// Reports read the archive's counters; the period and range reports sum the
// internal storage instead.
//
// A printer failure leaves a partial printout and nothing is retried. Only
// the prints that decide the outcome are examined (the head, the counter
// blocks, the last line of each group); titles and short lines are sent
// and their answers dropped, since the next examined print reports a fault
// that persists. The control tape answers, with a failure after its head,
// the number of the last document it printed completely, so that the host
// can continue from the next one.
//
// Locking: none of its own. A worker is made per command in the core thread
// and keeps nothing; the archive, the internal storage and the printer are
// the core thread's alone, the status is read through FrStatus (which takes
// the status mutex for each call) and the registration and model data are
// copied through device_data (which takes the device data lock for each
// call). Neither lock is ever held while calling the other.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base_worker.h"
#include "core/core_transaction.h"
#include "encoding/bytes.h"
#include "printing/printer_port.h"

class ArchiveFile;
class BaseWorkDocument;
struct ModelData;
struct RegData;

class ReportsWorker : public BaseWorker {
 public:
  // The kind byte of command 177.
  enum ReportKind : uint8_t {
    kXReport = 1,
    kSinceRegistration = 2,
    kArchiveTotals = 3,
    kXReportWithSections = 4,
    kPeriod = 5,
    kCycleRange = 6,
  };
  // Parameters after the kind byte: two u32 times, two u16 cycle numbers.
  static constexpr size_t kPeriodSize = 8;
  static constexpr size_t kCycleRangeSize = 4;
  // Command 178: the u32 document number; command 58: the u32 continuation.
  static constexpr size_t kNumberSize = 4;
  // The control tape shows sales, returns and cash: a cashier needs all of
  // these rights for it.
  static constexpr uint16_t kTapeRights =
      Cashier::kRightSales | Cashier::kRightReports | Cashier::kRightReturns;

  // The archive may be none (no card at start): what needs it answers 5.
  ReportsWorker(ArchiveFile* archive, PrinterPort& printer);

  CoreApiResult reports(const CoreTransaction& transaction);
  CoreApiResult copy(const CoreTransaction& transaction);
  // On a failure after the head printed, the reply data is the u32 number
  // of the last document printed completely (0 for none).
  CoreApiResult controlTape(const CoreTransaction& transaction);

  // The printer jobs of a loaded document's copy, in the order command 178
  // sends them, the footer with the cut last; archive is the one the
  // document came from. Nothing is printed, so that a bench can show the
  // copy without the device's printer.
  static std::vector<Bytes> copyJobs(BaseWorkDocument& document, ArchiveFile& archive);

 private:
  // The reports of command 177 once their checks have passed; each gives
  // the command's result.
  uint32_t xReport(bool withSections);
  uint32_t sinceRegistrationReport();
  uint32_t archiveTotalsReport();
  // Kind 5 (period: bounds are times) or 6 (bounds are cycle numbers).
  uint32_t rangeReport(bool period, uint32_t a, uint32_t b);

  // The registration's header lines (the answer is examined by the callers).
  int printHead(const RegData& reg);
  // The number lines, then the model line with the cut; the model line's
  // answer.
  int printFoot(const RegData& reg, const ModelData& model);

  // The reprint of a loaded document (copyJobs printed); the answer of its
  // footer.
  int printCopy(BaseWorkDocument& document);

  ArchiveFile* archive_;
  PrinterPort& printer_;
};
