// The fiscal counters: the running totals of the device, kept as four
// fixed-layout records in the archive head.
//
//   Counters (406 bytes)      the current cycle, and everything since the
//                             last fiscalization ("since registration")
//   GrossTotals (238 bytes)   the whole archive, without tax sums or cash
//   SectionTotals (160 bytes) the sums by section of the current cycle, one
//                             record per receipt kind 0 to 3
//
// Amounts are unsigned 64-bit counts of kopecks. All integers little-endian.
// The records are plain values; encode() always writes the kind bytes of the
// four blocks as 0, 1, 2, 3, whatever the fields hold, so every record that
// is written or handed out carries them.
//
// This file also has the rules by which stored documents change the records
// (applyReceipt, applyCash, startCycle, resetSinceRegistration), their TLV
// forms (closing documents carry a copy of their counters) and the printed
// blocks. Used by the core thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/tlv.h"

struct RegData;

// Receipt kinds that have counter blocks: 0 sale, 1 purchase, 2 sale return,
// 3 purchase return. Kinds 0 and 3 bring cash into the drawer.
inline constexpr size_t kCounterKinds = 4;

// TLV tags of the counter records.
namespace counter_tags {
inline constexpr uint16_t kCycle = 11038;
inline constexpr uint16_t kDeposits = 12001;
inline constexpr uint16_t kDepositSum = 12002;
inline constexpr uint16_t kWithdrawals = 12003;
inline constexpr uint16_t kWithdrawalSum = 12004;
inline constexpr uint16_t kReceipts = 11118;
inline constexpr uint16_t kCash = 11136;
inline constexpr uint16_t kCashless = 11138;
inline constexpr uint16_t kTotal = 11201;
inline constexpr uint16_t kFirstTax = 13110;  // tax number t: 13110 + t - 1
// Block containers by kind 0, 1, 2, 3.
inline constexpr std::array<uint16_t, kCounterKinds> kBlock = {11129, 11131, 11130, 11132};
// Record containers.
inline constexpr uint16_t kCycleCounters = 11194;
inline constexpr uint16_t kSinceRegistration = 11158;
inline constexpr uint16_t kGrossTotals = 11157;
}  // namespace counter_tags

// The totals of one receipt kind within a Counters record (93 bytes).
struct CounterBlock {
  static constexpr size_t kSize = 93;
  static constexpr size_t kTaxes = 5;

  uint8_t kind = 0;                      // 0: the block's position 0 to 3
  uint32_t count = 0;                    // 1: receipts of this kind
  uint64_t total = 0;                    // 5
  uint64_t cash = 0;                     // 13: paid in cash
  uint64_t cashless = 0;                 // 21: paid cashless
  std::array<uint64_t, 3> reserved{};    // 29: kept as read
  std::array<uint64_t, kTaxes> taxes{};  // 53: tax number t at index t - 1

  void encodeTo(uint8_t* out) const;  // kSize bytes
  void decodeFrom(const uint8_t* in);
  bool operator==(const CounterBlock&) const = default;
};

struct Counters {
  static constexpr size_t kSize = 406;
  static constexpr size_t kCashOffset = 26;

  // Cycle counters: the cycle number; since registration: the number of
  // cycles opened since the fiscalization.
  uint16_t cycles = 0;         // 0
  uint16_t deposits = 0;       // 2
  uint16_t withdrawals = 0;    // 4
  uint64_t depositSum = 0;     // 6
  uint64_t withdrawalSum = 0;  // 14
  uint32_t receipts = 0;       // 22
  uint64_t cash = 0;           // 26: cash in the drawer
  // A record made in memory already has its blocks' kinds, so it prints
  // and compares like one read back from the archive.
  std::array<CounterBlock, kCounterKinds> blocks = {
      CounterBlock{.kind = 0}, CounterBlock{.kind = 1}, CounterBlock{.kind = 2},
      CounterBlock{.kind = 3}};
  // 34, 127, 220, 313

  Bytes encode() const;  // kind bytes 0, 1, 2, 3
  // From exactly kSize bytes; false (record unchanged) otherwise.
  bool decode(std::string_view bytes);
  bool operator==(const Counters&) const = default;
};

// The totals of one receipt kind within GrossTotals: a CounterBlock without
// the tax sums (53 bytes).
struct GrossBlock {
  static constexpr size_t kSize = 53;

  uint8_t kind = 0;
  uint32_t count = 0;
  uint64_t total = 0;
  uint64_t cash = 0;
  uint64_t cashless = 0;
  std::array<uint64_t, 3> reserved{};

  void encodeTo(uint8_t* out) const;
  void decodeFrom(const uint8_t* in);
  bool operator==(const GrossBlock&) const = default;
};

struct GrossTotals {
  static constexpr size_t kSize = 238;

  // The number of the last cycle opened in this archive (totals rebuilt
  // from the internal storage: the number of cycles summed).
  uint16_t cycles = 0;         // 0
  uint16_t deposits = 0;       // 2
  uint16_t withdrawals = 0;    // 4
  uint64_t depositSum = 0;     // 6
  uint64_t withdrawalSum = 0;  // 14
  uint32_t receipts = 0;       // 22
  std::array<GrossBlock, kCounterKinds> blocks = {GrossBlock{.kind = 0}, GrossBlock{.kind = 1},
                                                  GrossBlock{.kind = 2}, GrossBlock{.kind = 3}};
  // 26, 79, 132, 185

  Bytes encode() const;  // kind bytes 0, 1, 2, 3
  bool decode(std::string_view bytes);
  bool operator==(const GrossTotals&) const = default;
};

// The amounts of sections 1 to 20 for one receipt kind (160 bytes).
struct SectionTotals {
  static constexpr size_t kSize = 160;
  static constexpr size_t kSections = 20;

  std::array<uint64_t, kSections> amounts{};  // section s at index s - 1

  Bytes encode() const;
  bool decode(std::string_view bytes);
  bool operator==(const SectionTotals&) const = default;
};

// Where the records live: the archive head implements this, tests keep the
// records in memory. Each read or write moves one whole record.
class CounterRecords {
 public:
  virtual ~CounterRecords() = default;
  // cycle true: the cycle counters; false: the counters since registration.
  virtual bool readCounters(bool cycle, Counters& out) = 0;
  virtual bool writeCounters(bool cycle, const Counters& record) = 0;
  virtual bool readGrossTotals(GrossTotals& out) = 0;
  virtual bool writeGrossTotals(const GrossTotals& record) = 0;
  // kind 0 to 3.
  virtual bool readSectionTotals(uint8_t kind, SectionTotals& out) = 0;
  virtual bool writeSectionTotals(uint8_t kind, const SectionTotals& record) = 0;
};

// What a stored receipt adds to the records; the receipt implements it.
class ReceiptContribution {
 public:
  virtual ~ReceiptContribution() = default;
  // The receipt kind byte (0 to 14; only 0 to 3 have blocks and sections).
  virtual uint8_t receiptKind() const = 0;
  virtual void addToCounters(Counters& record) const = 0;
  virtual void addToGrossTotals(GrossTotals& record) const = 0;
  virtual void addToSectionTotals(SectionTotals& record) const = 0;
};

// The updates a stored document makes. Each reads, changes and writes its
// records in turn and is true when every record it had to read and write was
// read and written; a failure ends it, and the records already written stay
// written (the archive's journal undoes them).

// Both Counters, then GrossTotals, through the receipt's contributions; then
// the SectionTotals of its kind (kinds 0 to 3 only; other kinds keep no
// section sums).
bool applyReceipt(CounterRecords& records, const ReceiptContribution& receipt);
// A deposit adds; a withdrawal takes out at most what each drawer holds, in
// turn (the drawer never goes below 0), and the amount so clamped is what
// the following records count.
bool applyCash(CounterRecords& records, bool deposit, uint64_t amount);
// A new cycle: cycle counters zero but for the drawer, cycle field := c; one
// more cycle since registration; GrossTotals cycle field := c; all four
// SectionTotals zero.
bool startCycle(CounterRecords& records, uint16_t cycle);
// After a fiscalization: the counters since registration zero but for the drawer.
bool resetSinceRegistration(CounterRecords& records);

// TLV forms: the container 11194 (cycle counters) or 11158 (since
// registration), and 11157 for GrossTotals.
Tlv countersToTlv(const Counters& record, bool cycle);
Tlv grossTotalsToTlv(const GrossTotals& record);
// Fill a record (zeroed by the caller) from its container. Unknown elements
// are skipped with a diagnostic line. Always true.
bool tlvToCounters(const Tlv& container, Counters& record);
bool tlvToGrossTotals(const Tlv& container, GrossTotals& record);

// Printed blocks (printer bytes, no cut).
// "ИТОГИ СМЕНЫ" (cycle) or "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ"; tax lines are
// named after reg's valid tax entries, "НАЛОГ t" otherwise.
Bytes printCounters(const Counters& record, bool cycle, const RegData* reg);
Bytes printGrossTotals(const GrossTotals& record);
// "ИТОГИ ПО ОТДЕЛАМ": empty unless count is 4; sections whose four sums are
// all 0 are left out.
Bytes printSectionTotals(const std::array<SectionTotals, kCounterKinds>* records, size_t count);
