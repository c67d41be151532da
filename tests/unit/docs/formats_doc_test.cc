// docs/formats.md held to the code. Every table row of the document ends in
// a key; its whole-number cells (offset and size, or a tag) must be what the
// code holds for that key: a constant where the code names one, otherwise
// what the code writes, found by changing one field of a record and seeing
// which bytes change. The store journal's rows are checked against the
// journal a real store leaves in an archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/eeprom.h"
#include "config/fr_settings.h"
#include "config/model_data.h"
#include "config/printer_settings.h"
#include "config/receipt_operation.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/result_codes.h"
#include "encoding/crc.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/counters.h"
#include "fiscal/doc_descriptor.h"
#include "fiscal/receipt_doc.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "storage/sd_card.h"
#include "tests/support/source_tree.h"
#include "tests/unit/storage/storage_fixture.h"

namespace {

using Numbers = std::vector<uint64_t>;

// The rows of the document's tables that end in a key: the key and the
// row's whole-number cells, in order.
std::map<std::string, Numbers> formatsRows(const std::string& text) {
  std::map<std::string, Numbers> rows;
  // A key cell is one backticked run of letters, digits and dots with nothing else in the cell, so
  // prose cells and headers never count as keys.
  const std::regex keyCell(R"(^`([A-Za-z0-9.]+)`$)");
  const std::regex number(R"(^[0-9]+$)");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with a pipe are table rows; every other line of the document is passed
    // over.
    if (!line.starts_with("|")) continue;
    std::vector<std::string> cells;
    std::string cell;
    // Starting at 1 skips the leading pipe, and each later pipe closes a cell. Text after the last
    // pipe never closes, so it is dropped. For example, "| 0 | 4 | `archive.magic` |" gives the
    // cells "0", "4" and "`archive.magic`".
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] != '|') {
        cell += line[i];
        continue;
      }
      const size_t first = cell.find_first_not_of(' ');
      const size_t last = cell.find_last_not_of(' ');
      // Spaces are trimmed from both ends, and a cell of only spaces becomes the empty string.
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
    }
    std::smatch key;
    // Separator rows such as "|---|---|" and header rows end in a cell that fails the key pattern,
    // so they are skipped along with any row without cells.
    if (cells.empty() || !std::regex_match(cells.back(), key, keyCell)) continue;
    Numbers numbers;
    // Every cell but the key is scanned, and only plain decimal cells count. A hex cell like
    // "0x1A" or a cell like "4 bytes" adds nothing, so a row's numbers are just its bare decimals,
    // in column order.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (std::regex_match(cells[i], number)) numbers.push_back(std::stoull(cells[i]));
    }
    // emplace keeps the first row for a key, so a repeated key fails here and the later row's
    // numbers are ignored.
    EXPECT_TRUE(rows.emplace(key[1], numbers).second) << "key twice: " << key[1];
  }
  return rows;
}

// The first hexadecimal number (0x...) in the row of the key; 0 when none.
uint64_t hexInRow(const std::string& text, const std::string& key) {
  // The key must be followed by a space and a pipe, which matches the key cell of a row and not a
  // mention of the key in prose; only the first such place is used.
  const size_t at = text.find("`" + key + "` |");
  if (at == std::string::npos) return 0;
  // When no newline precedes the key, rfind returns npos and adding one wraps to 0, so the row
  // starts at the beginning of the text.
  const size_t start = text.rfind('\n', at) + 1;
  // Only the cells before the key cell are searched, so a hex number after the key is never seen.
  const std::string row = text.substr(start, at - start);
  std::smatch hex;
  if (!std::regex_search(row, hex, std::regex(R"(0x([0-9A-Fa-f]+))"))) return 0;
  // The captured digits are parsed in base 16; for example "0x1A" yields 26.
  return std::stoull(hex[1], nullptr, 16);
}

// Where `after` differs from `before`: {offset, size} of the changed bytes.
Numbers changedSpan(const Bytes& before, const Bytes& after) {
  // The two scans below index both buffers up to the size of before, so the encodings are expected
  // to have one length.
  EXPECT_EQ(before.size(), after.size());
  size_t first = 0;
  while (first < before.size() && before[first] == after[first]) ++first;
  size_t end = before.size();
  while (end > first && before[end - 1] == after[end - 1]) --end;
  // For example, "AAAA" against "ABBA" stops the front scan at 1 and the back scan at 3, giving
  // {1, 2}.
  return {first, end - first};
}

// The span one change of a record makes in its encoding.
template <typename Record, typename Encode, typename Change>
Numbers probe(Record record, Encode encode, Change change) {
  // The record arrives by value, so the change acts on a copy. A changed field only shows where
  // its bytes differ from the unchanged encoding, which is why the callers write all-ones values
  // over default records.
  const Bytes before = encode(record);
  change(record);
  return changedSpan(before, encode(record));
}

// Offsets and sizes come from the archive_layout constants, and each of the four last-document
// slots is one descriptor wide. "archive.records" carries only an offset, so its document row must
// hold exactly one whole number.
std::map<std::string, Numbers> archiveHeadFromCode() {
  using namespace archive_layout;
  const uint64_t slot = DocDescriptor::kSize;
  return {
      {"archive.magic", {0, sizeof kMagic}},
      {"archive.id", {kIdOffset, sizeof(uint32_t)}},
      {"archive.index", {kIndexOffset, kIndexSlots * slot}},
      {"archive.lastCycleOpen", {kLastCycleOpenSlot, slot}},
      {"archive.lastCycleClose", {kLastCycleCloseSlot, slot}},
      {"archive.lastFiscalization", {kLastFiscalizationSlot, slot}},
      {"archive.lastDocument", {kLastDocumentSlot, slot}},
      {"archive.modelData", {kModelDataOffset, ModelData::kSize}},
      {"archive.regData", {kRegDataOffset, RegData::kSize}},
      {"archive.cycleCounters", {kCycleCountersOffset, Counters::kSize}},
      {"archive.sinceRegistration", {kSinceRegistrationOffset, Counters::kSize}},
      {"archive.grossTotals", {kGrossTotalsOffset, GrossTotals::kSize}},
      {"archive.fiscalizationCount", {kFiscalizationCountOffset, 1}},
      {"archive.fiscalizationTable",
       {kFiscalizationTableOffset, uint64_t{kFiscalizationTableSize} * sizeof(uint32_t)}},
      {"archive.sectionTotals", {kSectionTotalsOffset, kCounterKinds * SectionTotals::kSize}},
      {"archive.baseNumber", {kBaseNumberOffset, sizeof(uint32_t)}},
      {"archive.secondMagic", {kSecondMagicOffset, sizeof kMagic}},
      {"archive.records", {kDataOffset}},
  };
}

// Each limit is a single constant, so each of these rows must hold one whole number and no offset.
std::map<std::string, Numbers> limitsFromCode() {
  return {
      {"limit.indexSlots", {archive_layout::kIndexSlots}},
      {"limit.fiscalizations", {archive_layout::kFiscalizationTableSize}},
      {"limit.receiptRecord", {archive_layout::kMaxRecordSize}},
      {"limit.otherRecord", {BaseWorkDocument::kMaxStoredSize}},
      {"limit.archiveFile", {archive_layout::kMaxFileSize}},
      {"limit.freeSpaceUnit", {SdCard::kFreeSpaceUnit}},
      {"limit.cashiers", {Cashier::kCount}},
      {"limit.cashierRecord", {Cashier::kRecordSize}},
      {"limit.sections", {Section::kCount}},
      {"limit.sectionRecord", {Section::kRecordSize}},
      {"limit.discounts", {Discount::kCount}},
      {"limit.discountRecord", {Discount::kRecordSize}},
      {"limit.eeprom", {eeprom::kSize}},
  };
}

// Each entry sets one field of a default descriptor to all ones and reports the bytes that moved
// in its encoding.
std::map<std::string, Numbers> descriptorFromCode() {
  const auto encode = [](const DocDescriptor& d) { return d.encode(); };
  const DocDescriptor d;
  // Sets every element of a reserved array to 0xFF, so the whole array shows in the span.
  auto fill = [](auto& array) { std::fill(array.begin(), array.end(), 0xFF); };
  return {
      {"desc.type", probe(d, encode, [](DocDescriptor& r) { r.type = 0xFF; })},
      {"desc.fdNumber", probe(d, encode, [](DocDescriptor& r) { r.fdNumber = ~0u; })},
      {"desc.dateTime", probe(d, encode, [](DocDescriptor& r) { r.dateTime = ~0u; })},
      {"desc.cycleNumber", probe(d, encode, [](DocDescriptor& r) { r.cycleNumber = 0xFFFF; })},
      {"desc.fiscalSign", probe(d, encode, [](DocDescriptor& r) { r.fiscalSign = ~0u; })},
      {"desc.cashierNumber", probe(d, encode, [](DocDescriptor& r) { r.cashierNumber = 0xFF; })},
      {"desc.recordSize", probe(d, encode, [](DocDescriptor& r) { r.recordSize = 0xFFFF; })},
      {"desc.recordOffset", probe(d, encode, [](DocDescriptor& r) { r.recordOffset = ~0ull; })},
      {"desc.recordCrc", probe(d, encode, [](DocDescriptor& r) { r.recordCrc = 0xFFFF; })},
      {"desc.regFdNumber", probe(d, encode, [](DocDescriptor& r) { r.regFdNumber = ~0u; })},
      {"desc.reserved1", probe(d, encode, [&](DocDescriptor& r) { fill(r.reserved1); })},
      {"desc.headerCrc", probe(d, encode, [](DocDescriptor& r) { r.headerCrc = 0xFFFF; })},
      {"desc.reserved2", probe(d, encode, [&](DocDescriptor& r) { fill(r.reserved2); })},
  };
}

// Tags are named constants from the code, one number per row.
std::map<std::string, Numbers> tagsFromCode() {
  return {
      {"tag.fdNumber", {doc_tags::kFdNumber}},
      {"tag.regFdNumber", {doc_tags::kRegFdNumber}},
      {"tag.cashierName", {doc_tags::kCashierName}},
      {"tag.dateTime", {doc_tags::kDateTime}},
      {"tag.fiscalSign", {doc_tags::kFiscalSign}},
      {"tag.cycleNumber", {doc_tags::kCycleNumber}},
      {"tag.receiptKind", {receipt_tags::kKind}},
      {"tag.receiptNumber", {receipt_tags::kNumber}},
      {"tag.receiptTotal", {receipt_tags::kTotal}},
      {"tag.cash", {doc_tags::kCashAmount}},
      {"tag.cashless", {receipt_tags::kCashless}},
      {"tag.change", {receipt_tags::kChange}},
      {"tag.item", {item_tags::kItem}},
      {"tag.textLine", {text_line_tags::kLine}},
      {"tag.cycleCounters", {counter_tags::kCycleCounters}},
      {"tag.sinceRegistration", {counter_tags::kSinceRegistration}},
      {"tag.grossTotals", {counter_tags::kGrossTotals}},
      {"tag.fiscalNumber", {RegData::kTagFiscalNumber}},
      {"tag.inn", {RegData::kTagInn}},
  };
}

// A block starts with its kind byte, which the record writes from the
// block's position whatever the field holds: the block is the kind byte and
// the span its other fields change.
Numbers blockSpan(Numbers others) {
  // Given {offset, size} of the bytes a block's other fields change, the kind byte is taken to sit
  // just before them. For example, fields at {41, 99} make the block {40, 100}.
  return {others[0] - 1, others[1] + 1};
}

// The Counters and GrossTotals records are probed field by field, along with their blocks on their
// own, the section totals' first and last amounts, and, for each counter kind, the whole block
// inside each record.
std::map<std::string, Numbers> countersFromCode() {
  const auto encode = [](const Counters& c) { return c.encode(); };
  const auto encodeGross = [](const GrossTotals& g) { return g.encode(); };
  // A block has no encoder that returns bytes, so encodeTo writes it into a zeroed buffer of the
  // block's size, which then serves as its encoding.
  const auto encodeBlock = [](const CounterBlock& b) {
    Bytes out(CounterBlock::kSize, '\0');
    b.encodeTo(reinterpret_cast<uint8_t*>(out.data()));
    return out;
  };
  const auto encodeGrossBlock = [](const GrossBlock& b) {
    Bytes out(GrossBlock::kSize, '\0');
    b.encodeTo(reinterpret_cast<uint8_t*>(out.data()));
    return out;
  };
  const auto encodeSections = [](const SectionTotals& s) { return s.encode(); };
  // Sets every field of a block except kind to all ones. Counter blocks also get their taxes
  // filled below, while gross blocks are probed without them.
  const auto allOnes = [](auto& block) {
    block.count = ~0u;
    block.total = block.cash = block.cashless = ~0ull;
    block.reserved.fill(~0ull);
  };
  const Counters c;
  const GrossTotals g;
  std::map<std::string, Numbers> out = {
      {"counters.cycles", probe(c, encode, [](Counters& r) { r.cycles = 0xFFFF; })},
      {"counters.deposits", probe(c, encode, [](Counters& r) { r.deposits = 0xFFFF; })},
      {"counters.withdrawals", probe(c, encode, [](Counters& r) { r.withdrawals = 0xFFFF; })},
      {"counters.depositSum", probe(c, encode, [](Counters& r) { r.depositSum = ~0ull; })},
      {"counters.withdrawalSum", probe(c, encode, [](Counters& r) { r.withdrawalSum = ~0ull; })},
      {"counters.receipts", probe(c, encode, [](Counters& r) { r.receipts = ~0u; })},
      {"counters.cash", probe(c, encode, [](Counters& r) { r.cash = ~0ull; })},
      {"block.kind", probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.kind = 0xFF; })},
      {"block.count", probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.count = ~0u; })},
      {"block.total", probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.total = ~0ull; })},
      {"block.cash", probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.cash = ~0ull; })},
      {"block.cashless",
       probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.cashless = ~0ull; })},
      {"block.reserved",
       probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.reserved.fill(~0ull); })},
      {"block.taxes",
       probe(CounterBlock{}, encodeBlock, [](CounterBlock& b) { b.taxes.fill(~0ull); })},
      {"gross.cycles", probe(g, encodeGross, [](GrossTotals& r) { r.cycles = 0xFFFF; })},
      {"gross.deposits", probe(g, encodeGross, [](GrossTotals& r) { r.deposits = 0xFFFF; })},
      {"gross.withdrawals", probe(g, encodeGross, [](GrossTotals& r) { r.withdrawals = 0xFFFF; })},
      {"gross.depositSum", probe(g, encodeGross, [](GrossTotals& r) { r.depositSum = ~0ull; })},
      {"gross.withdrawalSum",
       probe(g, encodeGross, [](GrossTotals& r) { r.withdrawalSum = ~0ull; })},
      {"gross.receipts", probe(g, encodeGross, [](GrossTotals& r) { r.receipts = ~0u; })},
      {"grossBlock.kind",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.kind = 0xFF; })},
      {"grossBlock.count",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.count = ~0u; })},
      {"grossBlock.total",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.total = ~0ull; })},
      {"grossBlock.cash",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.cash = ~0ull; })},
      {"grossBlock.cashless",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.cashless = ~0ull; })},
      {"grossBlock.reserved",
       probe(GrossBlock{}, encodeGrossBlock, [](GrossBlock& b) { b.reserved.fill(~0ull); })},
      {"sections.first",
       probe(SectionTotals{}, encodeSections, [](SectionTotals& s) { s.amounts.front() = ~0ull; })},
      {"sections.last",
       probe(SectionTotals{}, encodeSections, [](SectionTotals& s) { s.amounts.back() = ~0ull; })},
  };
  // For kind k, filling all of block k's fields yields the span of its fields, and blockSpan
  // widens that by the kind byte in front. Both records use the same kind count.
  for (size_t k = 0; k < kCounterKinds; ++k) {
    out["counters.block" + std::to_string(k)] = blockSpan(probe(c, encode, [&](Counters& r) {
      allOnes(r.blocks[k]);
      r.blocks[k].taxes.fill(~0ull);
    }));
    out["gross.block" + std::to_string(k)] =
        blockSpan(probe(g, encodeGross, [&](GrossTotals& r) { allOnes(r.blocks[k]); }));
  }
  return out;
}

// A name field keeps a NUL after the longest name the record takes: the
// field is the span the longest name changes and one byte more.
Numbers withTerminator(Numbers name) {
  // The longest name gives the span of its characters, and one more byte is added for the
  // terminator the field keeps.
  return {name[0], name[1] + 1};
}

// Cashier, section and discount records are probed as their toRecord writes them. Each name is set
// to twice the record size, so it fills whatever room the record gives.
std::map<std::string, Numbers> tablesFromCode() {
  const auto cashierRecord = [](const Cashier& c) { return c.toRecord(); };
  const auto sectionRecord = [](const Section& s) { return s.toRecord(); };
  const auto discountRecord = [](const Discount& d) { return d.toRecord(); };
  const Cashier cashier;
  // The section starts with number 1 and name "A", so changing the name to all 'B's alters its
  // first byte, and the span begins at the name's start.
  Section section;
  section.number = 1;
  section.name = "A";
  const Discount discount;
  // The section name's span gets no terminator byte, unlike the cashier and discount names. What
  // follows it is tabled as "section.end".
  const Numbers sectionName = probe(
      section, sectionRecord, [](Section& s) { s.name = Bytes(Section::kRecordSize * 2, 'B'); });
  // section.end runs from the name's end to the end of the record. For example, a name at {1, 40}
  // in a 64-byte record ends at 41, giving {41, 23}.
  const uint64_t sectionNameEnd = sectionName[0] + sectionName[1];
  return {
      {"cashier.number", probe(cashier, cashierRecord, [](Cashier& c) { c.number = 0xFF; })},
      {"cashier.rights", probe(cashier, cashierRecord, [](Cashier& c) { c.rights = 0xFFFF; })},
      {"cashier.password", probe(cashier, cashierRecord, [](Cashier& c) { c.password = ~0u; })},
      {"cashier.name",
       withTerminator(probe(cashier, cashierRecord,
                            [](Cashier& c) { c.name = Bytes(Cashier::kRecordSize * 2, 'A'); }))},
      {"section.number", probe(section, sectionRecord, [](Section& s) { s.number = 0xFF; })},
      {"section.name", sectionName},
      {"section.end", {sectionNameEnd, Section::kRecordSize - sectionNameEnd}},
      {"discount.number", probe(discount, discountRecord, [](Discount& d) { d.number = 0xFF; })},
      {"discount.type", probe(discount, discountRecord, [](Discount& d) { d.type = ~0u; })},
      {"discount.value", probe(discount, discountRecord, [](Discount& d) { d.value = -1; })},
      {"discount.name",
       withTerminator(probe(discount, discountRecord,
                            [](Discount& d) { d.name = Bytes(Discount::kRecordSize * 2, 'A'); }))},
  };
}

// Most of these rows are constants. The regTime and storageNumber sizes are the gap up to the next
// field's offset, and each check field runs to the end of its record.
std::map<std::string, Numbers> deviceDataFromCode() {
  const auto taxStored = [](const TaxEntry& t) { return t.stored(); };
  return {
      {"eeprom.modelData", {eeprom::kModelDataOffset, ModelData::kSize}},
      {"eeprom.regData", {eeprom::kRegDataOffset, RegData::kSize}},
      {"eeprom.deviceKey", {eeprom::kDeviceKeyOffset, eeprom::kDeviceKeySize}},
      {"model.code", {0, sizeof ModelData::kModelCode}},
      {"model.serial", {ModelData::kSerialOffset, ModelData::kSerialWidth}},
      {"model.name", {ModelData::kNameOffset, ModelData::kNameWidth}},
      {"model.check", {ModelData::kCheckOffset, ModelData::kSize - ModelData::kCheckOffset}},
      {"reg.fiscalNumber", {RegData::kFiscalNumberOffset, RegData::kFiscalNumberWidth}},
      {"reg.inn", {RegData::kInnOffset, RegData::kInnWidth}},
      {"reg.userName", {RegData::kUserNameOffset, RegData::kTextWidth}},
      {"reg.settlementPlace", {RegData::kSettlementPlaceOffset, RegData::kTextWidth}},
      {"reg.settlementAddress", {RegData::kSettlementAddressOffset, RegData::kTextWidth}},
      {"reg.taxes", {RegData::kTaxesOffset, RegData::kTaxCount * RegData::kTaxSize}},
      {"reg.regTime",
       {RegData::kRegTimeOffset, RegData::kStorageNumberOffset - RegData::kRegTimeOffset}},
      {"reg.storageNumber",
       {RegData::kStorageNumberOffset, RegData::kCheckOffset - RegData::kStorageNumberOffset}},
      {"reg.check", {RegData::kCheckOffset, RegData::kSize - RegData::kCheckOffset}},
      {"tax.rateAndKind", probe(TaxEntry{}, taxStored,
                                [](TaxEntry& t) {
                                  // Rate and kind are set in one change, so the span covers every
                                  // byte either of them writes, as the single tabled row
                                  // "tax.rateAndKind".
                                  t.setRate(0x3FFF);
                                  t.setKind(3);
                                })},
      {"tax.name", probe(TaxEntry{}, taxStored,
                         [](TaxEntry& t) { t.setName(std::string(TaxEntry::kSize - 2, 'A')); })},
  };
}

// The fixture's board, archive helpers and power control come from StorageTest, and the tests
// below use them.
class FormatsDoc : public storage_test::StorageTest {
 protected:
  // An empty text parses to an empty map, which then fails the row-count assertion in the test
  // that uses it.
  std::map<std::string, Numbers> documented() {
    const std::string text = testing_support::readSourceFile("docs/formats.md");
    EXPECT_FALSE(text.empty()) << "missing " << testing_support::sourcePath("docs/formats.md");
    return formatsRows(text);
  }

  // What the board's file holds after `save` ran with each of two changes.
  template <typename Save>
  Numbers fileSpan(std::string_view path, Save save) {
    // The baseline is saved first and the file read back, then the changed save runs. The span is
    // the bytes that differ between the two files.
    save(false);
    const Bytes before = board.readFile(path);
    save(true);
    return changedSpan(before, board.readFile(path));
  }

  // The settings files and the internal storage, as the code writes them on
  // the board.
  std::map<std::string, Numbers> filesFromCode() {
    std::map<std::string, Numbers> out;
    // Each save builds a fresh settings object, so every field the span could see is set the same
    // way in both runs except the one under test.
    out["frSettings.roundingMode"] = fileSpan(paths::kFrSettings, [](bool changed) {
      FrSettings s;
      s.roundingMode = changed ? 0xFF : 0;
      EXPECT_TRUE(s.save());
    });
    // printOptions is pinned to 0 in both runs, so only paperWidth can move bytes; the next probe
    // does the reverse.
    out["printerSettings.paperWidth"] = fileSpan(paths::kPrinterSettings, [](bool changed) {
      PrinterSettings s;
      s.paperWidth = changed ? 0xFF : 0;
      s.printOptions = 0;
      EXPECT_TRUE(s.save());
    });
    out["printerSettings.printOptions"] = fileSpan(paths::kPrinterSettings, [](bool changed) {
      PrinterSettings s;
      s.paperWidth = 0;
      s.printOptions = changed ? ~0u : 0;
      EXPECT_TRUE(s.save());
    });

    // The distinct non-zero values give the encoded descriptor and counters byte patterns that
    // file.find can locate in the storage file.
    DocDescriptor desc;
    desc.type = doc_type::kCycleClose;
    desc.fdNumber = 0x01020304;
    desc.recordOffset = 0x0A0B0C0D;
    Counters counters;
    counters.cycles = 0x5A5A;
    counters.cash = 0x0102030405060708;
    EXPECT_TRUE(InternalStorage::append(desc, &counters));
    const Bytes file = board.readFile(paths::kInternalStorage);
    const Bytes descBytes = desc.encode();
    const Bytes counterBytes = counters.encode();
    // Each offset is where the exact encoding first appears in the file. If it is absent, find
    // returns npos and the row comparison fails.
    out["storage.descriptor"] = {file.find(descBytes), descBytes.size()};
    out["storage.counters"] = {file.find(counterBytes), counterBytes.size()};
    // The file is expected to be exactly one record long after this single append.
    EXPECT_EQ(file.size(), InternalStorage::kRecordSize);
    return out;
  }
};

// All code maps are merged into one. insert leaves an existing key alone, so a key given by two
// parts keeps the first part's numbers.
TEST_F(FormatsDoc, EveryTabledNumberIsWhatTheCodeHoldsOrWrites) {
  std::map<std::string, Numbers> code;
  for (const auto& part :
       {archiveHeadFromCode(), limitsFromCode(), descriptorFromCode(), tagsFromCode(),
        countersFromCode(), tablesFromCode(), deviceDataFromCode(), filesFromCode()}) {
    code.insert(part.begin(), part.end());
  }
  const std::map<std::string, Numbers> doc = documented();
  // More than 100 keyed rows shows the tables still parse; a reshaped table would yield too few.
  ASSERT_GT(doc.size(), 100u);  // the tables still have their form
  for (const auto& [key, numbers] : doc) {
    // Journal rows are checked against a live archive by the next test.
    if (key.starts_with("journal.") || key == "archive.journal") continue;  // below
    const auto it = code.find(key);
    if (it == code.end()) {
      ADD_FAILURE() << "formats.md has a row `" << key << "` that the test does not know";
      continue;
    }
    // Whole vectors are compared, so a row with an extra or missing decimal cell fails just as a
    // wrong value does.
    EXPECT_EQ(numbers, it->second) << "formats.md, row `" << key << "`";
  }
  // The check also runs the other way: every key the code yields must have a row in the document.
  for (const auto& [key, numbers] : code) {
    EXPECT_TRUE(doc.count(key)) << "formats.md lacks the row `" << key << "`";
  }
}

// The journal a committed store leaves behind it, read at the offsets the
// document gives.
TEST_F(FormatsDoc, JournalRowsAreWhereAStoreWritesItsJournal) {
  // A fiscalization is stored first so that the cycle open that follows is a store into an archive
  // already holding a record.
  const std::string text = testing_support::readSourceFile("docs/formats.md");
  const std::map<std::string, Numbers> rows = documented();
  const std::set<std::string> journalKeys = {
      "journal.marker",   "journal.crc",       "journal.number", "journal.archiveSize",
      "journal.afterCrc", "journal.afterFlag", "journal.unused", "journal.slotOffset",
      "journal.slot",     "journal.head",      "archive.journal"};
  // Any journal row the test does not list is reported rather than silently skipped.
  for (const auto& [key, numbers] : rows) {
    if (key.starts_with("journal.")) {
      EXPECT_TRUE(journalKeys.count(key))
          << "formats.md has a row `" << key << "` the test does not know";
    }
  }
  std::map<std::string, std::pair<uint64_t, uint64_t>> at;
  for (const std::string& key : journalKeys) {
    const auto it = rows.find(key);
    // Each journal row must carry exactly two numbers, an offset and a size, and the journal's own
    // offset and size come from the "archive.journal" row.
    ASSERT_TRUE(it != rows.end() && it->second.size() == 2) << "formats.md, row `" << key << "`";
    at[key] = {it->second[0], it->second[1]};
  }

  // The archive size and head block are taken after the first store and before the second, which
  // the journal should record as its state before that store.
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  using namespace archive_layout;
  const uint64_t sizeBefore =
      board.open(storage_test::kArchivePath, platform::OpenMode::Read)->size();
  const Bytes headBefore = readArchive(kHeadBlockOffset, kHeadBlockEnd - kHeadBlockOffset);
  ASSERT_EQ(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
  const uint32_t number = archive->lastDocument().fdNumber;
  // The index slot is counted from the base number. For example, base 0 and document number 2 give
  // slot 1, at kIndexOffset plus one descriptor size.
  const uint64_t slotOffset =
      kIndexOffset + (number - archive->baseNumber() - 1) * DocDescriptor::kSize;

  // The documented journal offset must be the code's, and the documented size sets how many bytes
  // are read.
  const auto [journalOffset, journalSize] = at["archive.journal"];
  EXPECT_EQ(journalOffset, kJournalOffset);
  const Bytes journal = readArchive(kJournalOffset, journalSize);
  const auto field = [&](const std::string& key) {
    return std::string_view(journal).substr(at[key].first, at[key].second);
  };
  // Reads a field as little-endian by folding bytes from the last to the first. For example, bytes
  // 04 03 02 01 give 0x01020304.
  const auto u = [&](const std::string& key) {
    uint64_t v = 0;
    const std::string_view bytes = field(key);
    for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[i]);
    return v;
  };
  // Done, and still marked until its clear after the answer.
  EXPECT_EQ(u("journal.marker"), hexInRow(text, "journal.marker") ^ number);
  EXPECT_EQ(u("journal.number"), number);
  EXPECT_EQ(u("journal.archiveSize"), sizeBefore);
  EXPECT_EQ(u("journal.afterFlag"), 1u);
  // The after-CRC is computed over the head block and the new index slot read back from the
  // archive after the store.
  EXPECT_EQ(u("journal.afterCrc"),
            crc32(readArchive(kHeadBlockOffset, kHeadBlockEnd - kHeadBlockOffset) +
                  readArchive(slotOffset, DocDescriptor::kSize)))
      << "the head block and the index slot as the store left them";
  EXPECT_EQ(field("journal.unused"), Bytes(at["journal.unused"].second, '\0'));
  EXPECT_EQ(u("journal.slotOffset"), slotOffset);
  // The slot's saved copy is what the slot held before this store, which for a fresh slot is all
  // zero bytes.
  EXPECT_EQ(field("journal.slot"), Bytes(DocDescriptor::kSize, '\0')) << "a slot never written";
  EXPECT_EQ(field("journal.head"), headBefore);
  // The CRC covers everything after it up to the end of the head block: the
  // journal ends where the document says.
  EXPECT_EQ(at["journal.head"].first + at["journal.head"].second, journalSize);
  // The CRC is recomputed over the journal from the first byte after the CRC field to the
  // journal's end.
  const uint64_t crcEnd = at["journal.crc"].first + at["journal.crc"].second;
  EXPECT_EQ(u("journal.crc"), crc32(std::string_view(journal).substr(crcEnd)));
}

// The marks the document gives in words: the archive's two magics as a
// new archive has them, and the marker of a journal whose store the power
// cut short after the journal was flushed.
TEST_F(FormatsDoc, MagicAndLiveJournalMarkerAreWhatTheArchiveHolds) {
  const std::string text = testing_support::readSourceFile("docs/formats.md");
  const std::map<std::string, Numbers> rows = formatsRows(text);
  // Reads four little-endian bytes at the row's offset plus base, so journal rows can be read
  // relative to the journal's start.
  const auto u32At = [&](const std::string& key, uint64_t base = 0) {
    const Bytes bytes = readArchive(base + rows.at(key)[0], 4);
    return le::getU32(bytes, 0);
  };
  auto archive = startArchive();
  ASSERT_EQ(store(*archive, doc(doc_type::kFiscalization)), rc::kOk);
  // The two magics are the hex value in the "archive.magic" row, and the second row must state the
  // same value.
  const uint64_t magic = hexInRow(text, "archive.magic");
  EXPECT_EQ(u32At("archive.magic"), magic);
  EXPECT_EQ(u32At("archive.secondMagic"), magic);
  EXPECT_EQ(hexInRow(text, "archive.secondMagic"), magic);

  // The power goes before the store's first write in place: its journal,
  // flushed with the record before it, stays on the card with its marker
  // set.
  const uint32_t number = archive->lastDocument().fdNumber + 1;
  // The third write from this point fails, which cuts the cycle-open store short.
  power.cutPowerAtWrite(power.writes() + 3);
  // The store must fail and the power must be marked lost before power returns and the card is
  // read.
  EXPECT_NE(store(*archive, doc(doc_type::kCycleOpen)), rc::kOk);
  ASSERT_TRUE(power.powerLost());
  power.restorePower();
  // Journal fields are read at the journal's documented offset plus each field's own offset.
  const uint64_t journal = rows.at("archive.journal")[0];
  EXPECT_EQ(u32At("journal.number", journal), number);
  EXPECT_EQ(u32At("journal.marker", journal), hexInRow(text, "journal.marker") ^ number);
}

// A heading that gives a record's size gives the code's.
TEST(FormatsDocHeadings, RecordSizesInHeadingsAreTheCodes) {
  // Only headings of the form "### Name (N bytes" are checked, and each name must be one of the
  // five sized records listed here.
  const std::string text = testing_support::readSourceFile("docs/formats.md");
  const std::map<std::string, uint64_t> sizes = {
      {"Counters", Counters::kSize},           {"GrossTotals", GrossTotals::kSize},
      {"SectionTotals", SectionTotals::kSize}, {"Model data", ModelData::kSize},
      {"Registration data", RegData::kSize},
  };
  // The name stops before the first parenthesis or newline. A heading is matched only after a
  // newline, so one on the very first line of the text would be missed.
  const std::regex heading(R"(\n### ([^(\n]+) \(([0-9]+) bytes)");
  size_t seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), heading);
       it != std::sregex_iterator(); ++it) {
    ++seen;
    const auto size = sizes.find((*it)[1]);
    ASSERT_NE(size, sizes.end()) << "formats.md: a heading sizes " << (*it)[1];
    EXPECT_EQ(std::stoull((*it)[2]), size->second) << (*it)[1];
  }
  // There must be as many sized headings as sizes listed. A heading repeated while another is
  // missing would still pass this count.
  EXPECT_EQ(seen, sizes.size());
}

// Every board path the document names is one the firmware uses.
TEST(FormatsDocPaths, PathsAreTheFirmwares) {
  const std::string text = testing_support::readSourceFile("docs/formats.md");
  const std::set<std::string> known = {
      std::string(paths::kCashiers),
      std::string(paths::kSections),
      std::string(paths::kDiscounts),
      std::string(paths::kFrSettings),
      std::string(paths::kPrinterSettings),
      std::string(paths::kInternalStorage),
      std::string(paths::kInternalStorageLock),
      std::string(paths::kEeprom),
      std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName),
  };
  // Any backticked text that starts with a slash counts as a path. The archive's path is the mount
  // point joined to the archive name.
  const std::regex path(R"(`(/[^`]+)`)");
  size_t seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), path); it != std::sregex_iterator();
       ++it) {
    ++seen;
    EXPECT_TRUE(known.count((*it)[1])) << "formats.md names " << (*it)[1];
  }
  // The count includes repeats, so it bounds how many paths appear but does not prove each known
  // path is named.
  EXPECT_GE(seen, known.size());
}

}  // namespace
