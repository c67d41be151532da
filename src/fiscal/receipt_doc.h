// The cash receipt (type code 3): a sale, a purchase, the return of either,
// or one of the unnamed kinds 4 to 14. While it is open the host adds item
// lines and free text lines; the receipt keeps the running total and the tax
// and section sums. The close brings the payment, which is checked against
// the total and the cash in the drawer and gives the change.
//
// The stored record is larger than other documents': the archive writes the
// first piece (storedTlv) and then the pieces the receipt supplies (its tax
// entries with their sums, its sections, one piece per item). Every element
// the receipt accepts is counted at its stored length, so an accepted
// receipt always fits its record and can always be closed.
//
// Kinds:
//   0 sale             income    1 purchase          outgoing
//   2 sale return      outgoing  3 purchase return   income
//   4 to 14 no name, no title, no cashier right, outgoing payment rules, not
//   counted per kind; 15 means not set yet.
//
// The receipt owns the sections, tax entries and discounts its items use
// (looked up once per receipt); items refer to these records. Used by the
// core thread only; the open receipt is held by the documents worker under
// its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/model_data.h"
#include "config/receipt_operation.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "encoding/bytes.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/counters.h"

namespace receipt_kind {
inline constexpr uint8_t kSale = 0;
inline constexpr uint8_t kPurchase = 1;
inline constexpr uint8_t kSaleReturn = 2;
inline constexpr uint8_t kPurchaseReturn = 3;
inline constexpr uint8_t kLast = 14;    // the highest kind a receipt accepts
inline constexpr uint8_t kNotSet = 15;  // before open

// Income kinds bring cash into the drawer; every other kind takes it out.
inline bool isIncome(uint8_t kind) {
  return kind == kSale || kind == kPurchaseReturn;
}
}  // namespace receipt_kind

// Tags of the receipt's own stored elements.
namespace receipt_tags {
inline constexpr uint16_t kChange = 11019;
inline constexpr uint16_t kTotal = 11020;
inline constexpr uint16_t kCash = 11031;
inline constexpr uint16_t kNumber = 11042;
inline constexpr uint16_t kKind = 11054;
inline constexpr uint16_t kCashless = 11081;
}  // namespace receipt_tags

class ReceiptDoc : public BaseWorkDocument, public ReceiptContribution {
 public:
  static constexpr uint32_t kMaxRecordSize = 32768;
  // Data is refused once the record would reach this size: the rest of the
  // record (totals, tax entries, up to 20 sections) fits what is left.
  static constexpr uint32_t kDataLimit = kMaxRecordSize - 8192;
  // The largest total an income receipt may have: 1 000 000 000.00.
  static constexpr int64_t kMaxIncomeTotal = 100'000'000'000;
  static constexpr size_t kCloseDataSize = 16;  // cash and cashless, signed 64-bit each

  ReceiptDoc(const std::shared_ptr<const ModelData>& model,
             const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  uint8_t kind() const { return kind_; }
  // The receipt's number within the cycle.
  uint16_t number() const { return number_; }
  // Amounts in kopecks (divisor 100). After close, cash is the cash that
  // stays in (or leaves) the drawer: paid minus change.
  Decimal total() const { return total_; }
  Decimal cash() const { return cash_; }
  Decimal cashless() const { return cashless_; }
  Decimal change() const { return change_; }
  bool isIncome() const { return receipt_kind::isIncome(kind_); }
  const std::vector<ReceiptOperation>& items() const { return items_; }
  const std::vector<ReceiptTextLine>& textLines() const { return textLines_; }
  // Tax sums by tax number and item sums by section number.
  const std::map<uint8_t, Decimal>& taxSums() const { return taxSums_; }
  const std::map<uint8_t, Decimal>& sectionSums() const { return sectionSums_; }
  // What the whole record will take, as counted so far.
  uint32_t storedSize() const { return storedSize_; }

  // The document interface.
  bool isComplete() const override;
  std::shared_ptr<BaseDocument> clone() const override;
  Bytes title() const override;
  Bytes printHeader() const override;
  Bytes printFooter(bool endOfDocument) const override;
  std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const override;
  // Open data: the kind, then the optional cashier name (length byte, name).
  uint32_t open(std::string_view openData) override;
  // Items (11059) and text lines (12120); text receives their printed form.
  uint32_t addData(const Tlv& element, Bytes& text) override;
  // Close data: cash and cashless, 8 bytes each, signed little-endian kopecks.
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  Bytes closeReply() const override;  // 32 bytes
  Bytes stateBytes() const override;  // 14 bytes
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  uint32_t maxStoredSize() const override { return kMaxRecordSize; }
  // The first piece with its fiscal sign element holding 0, then the
  // registration's check value. The sign never signs an earlier sign.
  Bytes signData() const override;

  // The archive's view.
  const ReceiptContribution* receiptContribution() const override { return this; }
  // Tax piece, section piece, then one piece per item.
  std::vector<Bytes> storedPieces() const override;
  // The tax entries in ascending number, each with its tax sum.
  Bytes taxPiece() const;
  // The sections in ascending number.
  Bytes sectionPiece() const;
  // The item pieces one by one; empty past the last item.
  Bytes firstItemPiece();
  Bytes nextItemPiece();

  // The counters.
  uint8_t receiptKind() const override { return kind_; }
  void addToCounters(Counters& record) const override;
  void addToGrossTotals(GrossTotals& record) const override;
  // Only kinds 0 to 3 have section sums; any other kind adds nothing.
  void addToSectionTotals(SectionTotals& record) const override;

  // The control tape's short forms: the cashier and receipt lines with the
  // FD number; the amounts, tax sums and date.
  Bytes tapeHead() const;
  Bytes tapeTotals() const;

 private:
  uint32_t addItem(const Tlv& element, Bytes& text);
  uint32_t addTextLine(const Tlv& element, Bytes& text);
  // The receipt's record for a number, looked up and kept on first use; 0
  // or the refusal (43, 44, 45).
  uint32_t useSection(uint8_t number, std::shared_ptr<const Section>& out);
  uint32_t useTax(uint8_t number, std::shared_ptr<const TaxEntry>& out);
  uint32_t useDiscount(uint8_t number, std::shared_ptr<const Discount>& out);

  Bytes recordWithSign(uint32_t sign) const;
  Bytes itemPiece(size_t index) const;
  Bytes kindName() const;
  // "<kind> ЧЕК <number>" followed by the right part.
  Bytes receiptLine(const Bytes& right) const;
  // One "<tax>\t<sum>" per tax entry that has a sum.
  std::vector<Bytes> taxLines() const;

  uint8_t kind_ = receipt_kind::kNotSet;
  uint16_t number_ = 0;
  Decimal total_;
  Decimal cash_;
  Decimal cashless_;
  Decimal change_;
  std::vector<ReceiptOperation> items_;
  std::vector<ReceiptTextLine> textLines_;
  std::map<uint8_t, std::shared_ptr<Section>> sections_;
  std::map<uint8_t, std::shared_ptr<TaxEntry>> taxes_;
  std::map<uint8_t, std::shared_ptr<Discount>> discounts_;
  std::map<uint8_t, Decimal> taxSums_;
  std::map<uint8_t, Decimal> sectionSums_;
  uint32_t storedSize_ = 0;
  int pieceCursor_ = -1;
};
