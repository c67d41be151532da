// list: one line (or one JSON object) per index entry, a run of empty slots
// as one.
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "fiscal/base_document.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/receipt_doc.h"
#include "host/archive_common.h"

namespace host::archive_inspect {
namespace {

// What a ledger compares a document with, in kopecks: a receipt's kind, total
// and the parts paid in cash and cashless, a cash in or out's amount. Read
// from the stored record; a document that does not rebuild gets none of it
// (verify names the fault). Amounts are kept unsigned, as they are stored.
void addAmounts(Json& entry, ArchiveFile& archive, uint32_t number, const DocDescriptor& d) {
  if (d.type != doc_type::kReceipt && d.type != doc_type::kCashIn && d.type != doc_type::kCashOut) {
    return;
  }
  std::shared_ptr<BaseWorkDocument> document;
  if (archive.loadDocument(number, document) != 0 || !document) return;
  auto kopecks = [](const Decimal& amount) { return static_cast<uint64_t>(amount.mantissa()); };
  if (const auto* receipt = dynamic_cast<const ReceiptDoc*>(document.get())) {
    entry["kind"] = receipt->kind();
    entry["total"] = kopecks(receipt->total());
    entry["cash"] = kopecks(receipt->cash());
    entry["cashless"] = kopecks(receipt->cashless());
  } else if (const auto* cash = dynamic_cast<const CashCtrlDocument*>(document.get())) {
    entry["total"] = kopecks(cash->amount());
  }
}

Json documentJson(ArchiveFile& archive, const std::vector<DocDescriptor>& entries, size_t& i,
                  uint32_t number) {
  const DocDescriptor& d = entries[i];
  Json entry = {{"number", number}};
  if (isBlank(d)) {
    // A run of empty slots is one object: a damaged commit record may name
    // a number far past the stored documents.
    const size_t end = blankRunEnd(entries, i);
    if (end - i > 1) entry["to"] = number + static_cast<uint32_t>(end - i - 1);
    entry["problem"] = "no index entry";
    i = end - 1;
    return entry;
  }
  entry["type"] = d.type;
  entry["typeName"] = typeTitle(d.type);
  entry["dateTime"] = d.dateTime;
  entry["time"] = localTime(d.dateTime);
  entry["cycle"] = d.cycleNumber;
  entry["recordSize"] = d.recordSize;
  entry["fiscalSign"] = d.fiscalSign;
  if (!d.headerCrcValid()) entry["problem"] = "index entry damaged";
  addAmounts(entry, archive, number, d);
  return entry;
}

// The answer's documents are written one at a time, not gathered into one
// value first: a full index holds a quarter of a million of them.
void writeListJson(std::ostream& out, Inspection& source, const Range& range,
                   const std::vector<DocDescriptor>& entries) {
  out << "{\"baseNumber\":" << range.base
      << ",\"lastNumber\":" << (range.last > range.base ? range.last : 0) << ",\"documents\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t number = range.base + 1 + static_cast<uint32_t>(i);
    out << (i ? "," : "") << jsonText(documentJson(source.archive(), entries, i, number));
  }
  out << "],\"notes\":" << jsonText(notesJson(source)) << "}\n";
}

}  // namespace

int listDocuments(Inspection& source, std::ostream& out, bool json) {
  ArchiveFile& archive = source.archive();
  const Range range = documentRange(archive);
  const std::vector<DocDescriptor> entries =
      readIndex(archive, range.base + 1, range.last - range.base);
  if (json) {
    writeListJson(out, source, range, entries);
    return kExitOk;
  }
  out << "number  type                             date and time        cycle   size  "
         "fiscal sign\n";
  if (entries.empty()) out << "(no documents)\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const DocDescriptor& d = entries[i];
    const uint32_t number = range.base + 1 + static_cast<uint32_t>(i);
    out << padLeft(std::to_string(number), 6) << "  ";
    if (isBlank(d)) {
      const size_t end = blankRunEnd(entries, i);
      if (end - i == 1) {
        out << "(no index entry)\n";
      } else {
        out << "(no index entry, up to document " << number + (end - i - 1) << ")\n";
      }
      i = end - 1;
      continue;
    }
    out << unsigned{d.type} << ' ' << padRight(typeTitle(d.type), 31) << localTime(d.dateTime)
        << ' ' << padLeft(std::to_string(d.cycleNumber), 6) << ' '
        << padLeft(std::to_string(d.recordSize), 6) << "  " << signText(d.fiscalSign);
    if (!d.headerCrcValid()) out << "  (index entry damaged)";
    if (d.fdNumber != number) out << "  (holds number " << d.fdNumber << ")";
    out << "\n";
  }
  return kExitOk;
}

}  // namespace host::archive_inspect
