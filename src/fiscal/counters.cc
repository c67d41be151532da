/*
 * Lays out the fiscal counter records as fixed little-endian byte blocks, applies stored documents
 * to them, converts them to and from TLV containers and renders their printed blocks. Counters and
 * GrossTotals share one header layout and one block-head layout, written by the same template
 * helpers. Counters adds the drawer and the tax sums; GrossTotals has neither. Each update
 * function reads one whole record from CounterRecords, changes the in-memory copy and writes it
 * back, then moves to the next record, returning false at the first failed read or write. Printing
 * builds a PrintJob for the header and one per block, renders each without a cut and joins the
 * bytes.
 */
#include "fiscal/counters.h"

#include <algorithm>
#include <string>

#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "platform/log.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

// Offsets inside a CounterBlock; a GrossBlock is its first 53 bytes.
constexpr size_t kBlockCount = 1;
// The kind byte sits at 0 and the 4-byte count at 1, so the three 8-byte sums land at 5, 13 and
// 21. The three reserved values fill 29 to 52. The five tax sums then run from 53 to 92, ending at
// CounterBlock::kSize = 93.
constexpr size_t kBlockTotal = 5;
constexpr size_t kBlockCash = 13;
constexpr size_t kBlockCashless = 21;
constexpr size_t kBlockReserved = 29;
constexpr size_t kBlockTaxes = 53;

// Offsets of the header shared by Counters and GrossTotals.
constexpr size_t kHeadCycles = 0;
constexpr size_t kHeadDeposits = 2;
constexpr size_t kHeadWithdrawals = 4;
constexpr size_t kHeadDepositSum = 6;
constexpr size_t kHeadWithdrawalSum = 14;
constexpr size_t kHeadReceipts = 22;
// The header ends at 26 after the 4-byte receipt count. Counters puts its 8-byte drawer there, so
// its blocks start at 34: 34 + 4 * 93 = 406 bytes. GrossTotals has no drawer, so its blocks start
// at 26: 26 + 4 * 53 = 238 bytes.
constexpr size_t kCountersBlocks = 34;
constexpr size_t kGrossBlocks = 26;

// Where an unknown element was met, for the diagnostic line.
constexpr int kPlaceCountersHead = 81;
constexpr int kPlaceCounterBlock = 291;
constexpr int kPlaceGrossHead = 105;
constexpr int kPlaceGrossBlock = 351;

// Reinterprets the view's characters as bytes without copying, so the pointer is usable only while
// the viewed data lives.
const uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// The common first part of CounterBlock and GrossBlock.
template <typename Block>
void encodeBlockHead(const Block& b, uint8_t* out) {
  // One template serves CounterBlock and GrossBlock because both have the same field names at the
  // same offsets.
  out[0] = b.kind;
  le::store<uint32_t>(out + kBlockCount, b.count);
  le::store<uint64_t>(out + kBlockTotal, b.total);
  le::store<uint64_t>(out + kBlockCash, b.cash);
  le::store<uint64_t>(out + kBlockCashless, b.cashless);
  for (size_t i = 0; i < b.reserved.size(); ++i) {
    // With three reserved values these land at 29, 37 and 45.
    le::store<uint64_t>(out + kBlockReserved + 8 * i, b.reserved[i]);
  }
}

template <typename Block>
void decodeBlockHead(Block& b, const uint8_t* in) {
  b.kind = in[0];
  b.count = le::load<uint32_t>(in + kBlockCount);
  b.total = le::load<uint64_t>(in + kBlockTotal);
  b.cash = le::load<uint64_t>(in + kBlockCash);
  b.cashless = le::load<uint64_t>(in + kBlockCashless);
  for (size_t i = 0; i < b.reserved.size(); ++i) {
    b.reserved[i] = le::load<uint64_t>(in + kBlockReserved + 8 * i);
  }
}

// The header fields of Counters and GrossTotals up to the receipt count.
template <typename Record>
void encodeHead(const Record& r, uint8_t* out) {
  le::store<uint16_t>(out + kHeadCycles, r.cycles);
  le::store<uint16_t>(out + kHeadDeposits, r.deposits);
  le::store<uint16_t>(out + kHeadWithdrawals, r.withdrawals);
  le::store<uint64_t>(out + kHeadDepositSum, r.depositSum);
  le::store<uint64_t>(out + kHeadWithdrawalSum, r.withdrawalSum);
  le::store<uint32_t>(out + kHeadReceipts, r.receipts);
}

template <typename Record>
void decodeHead(Record& r, const uint8_t* in) {
  r.cycles = le::load<uint16_t>(in + kHeadCycles);
  r.deposits = le::load<uint16_t>(in + kHeadDeposits);
  r.withdrawals = le::load<uint16_t>(in + kHeadWithdrawals);
  r.depositSum = le::load<uint64_t>(in + kHeadDepositSum);
  r.withdrawalSum = le::load<uint64_t>(in + kHeadWithdrawalSum);
  r.receipts = le::load<uint32_t>(in + kHeadReceipts);
}

// Every record that is written or handed out carries its blocks' positions.
template <typename Record>
void setKinds(Record& r) {
  // encode() calls this on a copy, so the bytes always carry kinds 0 to 3 whatever the caller's
  // blocks hold.
  for (size_t k = 0; k < kCounterKinds; ++k) r.blocks[k].kind = static_cast<uint8_t>(k);
}

// ---- TLV ------------------------------------------------------------------

template <typename Record>
void appendHead(TlvList& list, const Record& r) {
  using namespace counter_tags;
  list.add(Tlv(kCycle, r.cycles));
  list.add(Tlv(kDeposits, r.deposits));
  list.add(Tlv(kWithdrawals, r.withdrawals));
  list.add(Tlv(kDepositSum, r.depositSum));
  list.add(Tlv(kWithdrawalSum, r.withdrawalSum));
  list.add(Tlv(kReceipts, r.receipts));
}

// The elements every block container has; the tax sums are the caller's.
template <typename Block>
TlvList blockHeadList(const Block& b) {
  using namespace counter_tags;
  TlvList items;
  items.add(Tlv(kReceipts, b.count));
  // A block with no receipts gets only its count, even if its sums are nonzero. Otherwise the
  // total is always written, but cash and cashless only when nonzero.
  if (b.count == 0) return items;
  items.add(Tlv(kTotal, b.total));
  if (b.cash != 0) items.add(Tlv(kCash, b.cash));
  if (b.cashless != 0) items.add(Tlv(kCashless, b.cashless));
  return items;
}

// One whole line, so that it never runs into the next diagnostic.
void logUnknownTag(int place, uint16_t tag) {
  platform::logLine("tlvToCounters " + std::to_string(place) + " UNKNOWN TAG " +
                    std::to_string(tag));
}

// The position 0 to 3 of a block container tag; kCounterKinds for any other tag.
size_t blockPosition(uint16_t tag) {
  // std::find returns end() for a tag not in the list, and the distance is then 4, which equals
  // kCounterKinds. The order is not ascending: 11131 gives 1, and 11130 gives 2.
  const auto& tags = counter_tags::kBlock;
  return static_cast<size_t>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
}

// Fills the fields a CounterBlock and a GrossBlock share; false for any other tag.
template <typename Block>
bool takeBlockElement(Block& b, const Tlv& e) {
  using namespace counter_tags;
  switch (e.tag()) {
    case kReceipts:
      b.count = e.toU32();
      return true;
    case kTotal:
      b.total = e.toUnsigned();
      return true;
    case kCash:
      b.cash = e.toUnsigned();
      return true;
    case kCashless:
      b.cashless = e.toUnsigned();
      return true;
    default:
      return false;
  }
}

// Fills the header fields Counters and GrossTotals share; false for any other tag.
template <typename Record>
bool takeHeadElement(Record& r, const Tlv& e) {
  using namespace counter_tags;
  switch (e.tag()) {
    case kCycle:
      r.cycles = e.toU16();
      return true;
    case kDeposits:
      r.deposits = e.toU16();
      return true;
    case kWithdrawals:
      r.withdrawals = e.toU16();
      return true;
    case kDepositSum:
      r.depositSum = e.toUnsigned();
      return true;
    case kWithdrawalSum:
      r.withdrawalSum = e.toUnsigned();
      return true;
    // The same tag 11118 means the record's receipt total here but a block's count inside a
    // container. There is no clash because this is only applied to top-level elements, and
    // takeBlockElement only to elements inside a block container.
    case kReceipts:
      r.receipts = e.toU32();
      return true;
    default:
      return false;
  }
}

void fillCounterBlock(CounterBlock& b, size_t position, const Tlv& container) {
  // The kind comes from the container's position, not from any element, so a stored kind byte is
  // never read from TLV.
  b.kind = static_cast<uint8_t>(position);
  for (const Tlv& e : container.toList()) {
    if (takeBlockElement(b, e)) continue;
    // Tag 13112 gives index 2, which is tax number 3. Tags below 13110 give a negative value and
    // tags above 13114 give 5 or more, and both are logged.
    const int tax = e.tag() - counter_tags::kFirstTax;  // tax number - 1
    if (tax >= 0 && tax < static_cast<int>(CounterBlock::kTaxes)) {
      b.taxes[static_cast<size_t>(tax)] = e.toUnsigned();
    } else {
      logUnknownTag(kPlaceCounterBlock, e.tag());
    }
  }
}

void fillGrossBlock(GrossBlock& b, size_t position, const Tlv& container) {
  b.kind = static_cast<uint8_t>(position);
  for (const Tlv& e : container.toList()) {
    // Gross blocks keep no tax sums, so a tax tag inside one is logged as unknown.
    if (!takeBlockElement(b, e)) logUnknownTag(kPlaceGrossBlock, e.tag());
  }
}

// ---- printing -------------------------------------------------------------

LineFormat titleFormat() {
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kCentred);
  return format;
}

LineFormat bodyFormat() {
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kLeft);
  return format;
}

Bytes title(const char* utf8) {
  return PrintJob(toCp866(utf8), titleFormat()).render(false);
}

// Amounts are kopecks; the printed form has two decimals.
Bytes money(uint64_t amount) {
  return Decimal(100, static_cast<int64_t>(amount)).toString();
}

Bytes kindLabel(uint8_t kind) {
  switch (kind) {
    case 0:
      return toCp866("ПРОДАЖ");
    case 1:
      return toCp866("ПОКУПОК");
    case 2:
      return toCp866("ВОЗВРАТОВ ПРОДАЖ");
    case 3:
      return toCp866("ВОЗВРАТОВ ПОКУПОК");
    default:
      return {};
  }
}

// The header lines Counters and GrossTotals share; "СМЕН" only when asked.
template <typename Record>
void addHeadLines(PrintJob& job, const Record& r, bool withCycles) {
  if (withCycles) job.addText(toCp866("СМЕН\t") + std::to_string(r.cycles));
  job.addText(toCp866("ВНЕСЕНИЙ ") + std::to_string(r.deposits) + toCp866("\tНА ") +
              money(r.depositSum));
  job.addText(toCp866("ВЫПЛАТ ") + std::to_string(r.withdrawals) + toCp866("\tНА ") +
              money(r.withdrawalSum));
  job.addText(toCp866("ВСЕГО ЧЕКОВ\t") + std::to_string(r.receipts));
}

// The lines of one block up to its tax sums, in a job of its own.
template <typename Block>
PrintJob blockJob(const Block& b) {
  PrintJob job(bodyFormat());
  job.addText(kindLabel(b.kind) + " " + std::to_string(b.count) + toCp866("\tНА ") +
              money(b.total));
  // The count-and-total line always prints, while the cash and cashless split prints only for
  // blocks that have receipts.
  if (b.count != 0) {
    job.addText(toCp866("НАЛИЧНЫМИ\t") + money(b.cash));
    job.addText(toCp866("БЕЗНАЛИЧНЫМИ\t") + money(b.cashless));
  }
  return job;
}

Bytes taxLabel(const RegData* reg, size_t number) {
  if (reg != nullptr) {
    // The tax number is 1-based and the entry index 0-based. A null reg or an invalid entry falls
    // back to "НАЛОГ t".
    const TaxEntry entry = reg->tax(number - 1);
    if (entry.isValid()) return entry.printedName();
  }
  return toCp866("НАЛОГ ") + std::to_string(number);
}

}  // namespace

// ---- records ----------------------------------------------------------------

void CounterBlock::encodeTo(uint8_t* out) const {
  encodeBlockHead(*this, out);
  for (size_t i = 0; i < kTaxes; ++i) le::store<uint64_t>(out + kBlockTaxes + 8 * i, taxes[i]);
}

void CounterBlock::decodeFrom(const uint8_t* in) {
  decodeBlockHead(*this, in);
  for (size_t i = 0; i < kTaxes; ++i) taxes[i] = le::load<uint64_t>(in + kBlockTaxes + 8 * i);
}

Bytes Counters::encode() const {
  // Works on a copy so that setKinds leaves the caller's record untouched.
  Counters r = *this;
  setKinds(r);
  Bytes out(kSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  encodeHead(r, p);
  le::store<uint64_t>(p + kCashOffset, r.cash);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    r.blocks[k].encodeTo(p + kCountersBlocks + CounterBlock::kSize * k);
  }
  return out;
}

bool Counters::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return false;
  const uint8_t* p = bytesOf(bytes);
  // The kind bytes are taken as stored; only encode() forces them to 0 to 3.
  decodeHead(*this, p);
  cash = le::load<uint64_t>(p + kCashOffset);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    blocks[k].decodeFrom(p + kCountersBlocks + CounterBlock::kSize * k);
  }
  return true;
}

void GrossBlock::encodeTo(uint8_t* out) const {
  encodeBlockHead(*this, out);
}

void GrossBlock::decodeFrom(const uint8_t* in) {
  decodeBlockHead(*this, in);
}

Bytes GrossTotals::encode() const {
  GrossTotals r = *this;
  setKinds(r);
  Bytes out(kSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  encodeHead(r, p);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    r.blocks[k].encodeTo(p + kGrossBlocks + GrossBlock::kSize * k);
  }
  return out;
}

bool GrossTotals::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return false;
  const uint8_t* p = bytesOf(bytes);
  decodeHead(*this, p);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    blocks[k].decodeFrom(p + kGrossBlocks + GrossBlock::kSize * k);
  }
  return true;
}

Bytes SectionTotals::encode() const {
  Bytes out;
  out.reserve(kSize);
  // Each amount appends 8 bytes, so 20 sections give exactly kSize = 160 bytes.
  for (uint64_t amount : amounts) le::put<uint64_t>(out, amount);
  return out;
}

bool SectionTotals::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return false;
  // A wrong size returns false before any amount is touched.
  for (size_t i = 0; i < kSections; ++i) amounts[i] = le::get<uint64_t>(bytes, 8 * i);
  return true;
}

// ---- updates ----------------------------------------------------------------

bool applyReceipt(CounterRecords& records, const ReceiptContribution& receipt) {
  // The cycle counters are written before the since-registration counters. If the second write
  // fails, the first stays written.
  for (bool cycle : {true, false}) {
    Counters counters;
    if (!records.readCounters(cycle, counters)) return false;
    receipt.addToCounters(counters);
    if (!records.writeCounters(cycle, counters)) return false;
  }
  GrossTotals gross;
  if (!records.readGrossTotals(gross)) return false;
  receipt.addToGrossTotals(gross);
  if (!records.writeGrossTotals(gross)) return false;

  // Only kinds 0 to 3 keep section sums. For them a section record that
  // cannot be read or written fails the update like any other record: the
  // store is undone as a whole rather than leaving the section sums of the
  // cycle short of a receipt that every other record counts.
  const uint8_t kind = receipt.receiptKind();
  if (kind >= kCounterKinds) return true;
  SectionTotals sections;
  if (!records.readSectionTotals(kind, sections)) return false;
  receipt.addToSectionTotals(sections);
  return records.writeSectionTotals(kind, sections);
}

bool applyCash(CounterRecords& records, bool deposit, uint64_t amount) {
  for (bool cycle : {true, false}) {
    Counters counters;
    if (!records.readCounters(cycle, counters)) return false;
    if (deposit) {
      ++counters.deposits;
      counters.depositSum += amount;
      counters.cash += amount;
    } else {
      // Nobody can take out more than the drawer holds; the cycle counters
      // clamp first, and each record clamps again so that no drawer wraps.
      amount = std::min(amount, counters.cash);
      ++counters.withdrawals;
      counters.withdrawalSum += amount;
      counters.cash -= amount;
    }
    if (!records.writeCounters(cycle, counters)) return false;
  }
  GrossTotals gross;
  if (!records.readGrossTotals(gross)) return false;
  // GrossTotals keeps no drawer, so only the counts and sums move here.
  if (deposit) {
    ++gross.deposits;
    gross.depositSum += amount;
  } else {
    ++gross.withdrawals;
    gross.withdrawalSum += amount;
  }
  return records.writeGrossTotals(gross);
}

bool startCycle(CounterRecords& records, uint16_t cycle) {
  Counters current;
  if (!records.readCounters(true, current)) return false;
  // The default-constructed record has zero sums and blocks already at kinds 0 to 3, so only the
  // cycle number and the drawer need copying in.
  Counters fresh;
  fresh.cycles = cycle;
  fresh.cash = current.cash;  // the drawer carries over to the new cycle
  setKinds(fresh);
  if (!records.writeCounters(true, fresh)) return false;

  Counters sinceRegistration;
  if (!records.readCounters(false, sinceRegistration)) return false;
  // Incremented rather than set, because this field counts the cycles opened since fiscalization.
  ++sinceRegistration.cycles;
  if (!records.writeCounters(false, sinceRegistration)) return false;

  GrossTotals gross;
  if (!records.readGrossTotals(gross)) return false;
  // Set, not incremented: in GrossTotals the field holds the number of the last cycle opened.
  gross.cycles = cycle;
  if (!records.writeGrossTotals(gross)) return false;

  const SectionTotals zero;
  // The section sums are overwritten without being read first, for all four kinds.
  for (uint8_t kind = 0; kind < kCounterKinds; ++kind) {
    if (!records.writeSectionTotals(kind, zero)) return false;
  }
  return true;
}

bool resetSinceRegistration(CounterRecords& records) {
  Counters current;
  if (!records.readCounters(false, current)) return false;
  Counters fresh;
  fresh.cash = current.cash;  // the drawer carries over a fiscalization
  setKinds(fresh);
  // Only the since-registration record changes here; the cycle counters and GrossTotals stay as
  // they are.
  return records.writeCounters(false, fresh);
}

// ---- TLV forms --------------------------------------------------------------

Tlv countersToTlv(const Counters& record, bool cycle) {
  using namespace counter_tags;
  TlvList items;
  appendHead(items, record);
  // The drawer is always written, even when 0, unlike the cash sum inside a block.
  items.add(Tlv(kCash, record.cash));
  for (size_t k = 0; k < kCounterKinds; ++k) {
    const CounterBlock& b = record.blocks[k];
    TlvList block = blockHeadList(b);
    // Tax sums go out only for blocks with receipts and only when nonzero. Index t gets tag
    // kFirstTax + t, so index 0 (tax 1) is 13110.
    if (b.count != 0) {
      for (size_t t = 0; t < CounterBlock::kTaxes; ++t) {
        if (b.taxes[t] != 0) block.add(Tlv(static_cast<uint16_t>(kFirstTax + t), b.taxes[t]));
      }
    }
    // An empty block still yields its container, carrying only its count of 0.
    items.add(Tlv(kBlock[k], block));
  }
  return Tlv(cycle ? kCycleCounters : kSinceRegistration, items);
}

Tlv grossTotalsToTlv(const GrossTotals& record) {
  using namespace counter_tags;
  TlvList items;
  appendHead(items, record);
  for (size_t k = 0; k < kCounterKinds; ++k) {
    items.add(Tlv(kBlock[k], blockHeadList(record.blocks[k])));
  }
  return Tlv(kGrossTotals, items);
}

bool tlvToCounters(const Tlv& container, Counters& record) {
  for (const Tlv& e : container.toList()) {
    if (takeHeadElement(record, e)) continue;
    // At top level, 11136 is the drawer. Inside a block container, the same tag is that block's
    // cash share.
    if (e.tag() == counter_tags::kCash) {
      record.cash = e.toUnsigned();
      continue;
    }
    const size_t position = blockPosition(e.tag());
    if (position < kCounterKinds) {
      fillCounterBlock(record.blocks[position], position, e);
    } else {
      logUnknownTag(kPlaceCountersHead, e.tag());
    }
  }
  // Elements missing from the container leave their fields as the caller set them, which is why
  // the caller must zero the record first.
  return true;
}

bool tlvToGrossTotals(const Tlv& container, GrossTotals& record) {
  for (const Tlv& e : container.toList()) {
    if (takeHeadElement(record, e)) continue;
    const size_t position = blockPosition(e.tag());
    if (position < kCounterKinds) {
      fillGrossBlock(record.blocks[position], position, e);
    } else {
      logUnknownTag(kPlaceGrossHead, e.tag());
    }
  }
  return true;
}

// ---- printed blocks -----------------------------------------------------------

Bytes printCounters(const Counters& record, bool cycle, const RegData* reg) {
  Bytes out = title(cycle ? "ИТОГИ СМЕНЫ" : "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ");

  PrintJob body(bodyFormat());
  // The "СМЕН" line is printed only for the since-registration counters, where cycles is the
  // number of cycles opened.
  addHeadLines(body, record, !cycle);
  body.addText(toCp866("НАЛ. В КАССЕ\t") + money(record.cash));
  out += body.render(false);

  for (const CounterBlock& b : record.blocks) {
    PrintJob job = blockJob(b);
    if (b.count != 0) {
      // Taxes are numbered from 1 here, so taxLabel gets the tax number and the sum comes from
      // index t - 1.
      for (size_t t = 1; t <= CounterBlock::kTaxes; ++t) {
        // A sum that reads as negative is damage, not a tax: leave it out.
        const uint64_t sum = b.taxes[t - 1];
        if (static_cast<int64_t>(sum) > 0) job.addText(taxLabel(reg, t) + "\t" + money(sum));
      }
    }
    out += job.render(false);
  }
  return out;
}

Bytes printGrossTotals(const GrossTotals& record) {
  Bytes out = title("ГРОСС ИТОГИ");
  PrintJob body(bodyFormat());
  addHeadLines(body, record, true);
  out += body.render(false);
  // Gross blocks print only their count, total and payment split, with no tax lines.
  for (const GrossBlock& b : record.blocks) out += blockJob(b).render(false);
  return out;
}

Bytes printSectionTotals(const std::array<SectionTotals, kCounterKinds>* records, size_t count) {
  // The four records are indexed by kind 0 to 3, matching the four sum lines printed per section.
  // Any other count, or a null pointer, prints nothing at all.
  if (records == nullptr || count != kCounterKinds) return {};
  const auto& s = *records;
  Bytes out = title("ИТОГИ ПО ОТДЕЛАМ");
  PrintJob body(bodyFormat());
  for (size_t i = 0; i < SectionTotals::kSections; ++i) {
    // A section prints when any of the four kinds has a nonzero sum. Once printed, all four lines
    // appear, including those that are 0.
    const bool used = s[0].amounts[i] != 0 || s[1].amounts[i] != 0 || s[2].amounts[i] != 0 ||
                      s[3].amounts[i] != 0;
    if (!used) continue;
    // Sections are numbered from 1 on paper and in findSection, while amounts are indexed from 0.
    const uint8_t number = static_cast<uint8_t>(i + 1);
    Section section;
    findSection(number, section);  // without a loaded table the name stays empty
    body.addText(toCp866("ОТДЕЛ ") + std::to_string(number) + "\t" + section.name);
    body.addText(toCp866("ПРОДАЖ НА\t") + money(s[0].amounts[i]));
    body.addText(toCp866("ПОКУПОК НА\t") + money(s[1].amounts[i]));
    body.addText(toCp866("ВОЗВРАТОВ ПРОДАЖ НА\t") + money(s[2].amounts[i]));
    body.addText(toCp866("ВОЗВРАТОВ ПОКУПОК НА\t") + money(s[3].amounts[i]));
  }
  out += body.render(false);
  return out;
}
