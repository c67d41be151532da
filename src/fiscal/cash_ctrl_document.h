// The cash control document: money put into the cash drawer ("Внесение",
// type 5) or taken out of it ("Выплата", type 6) during an open cycle. One
// class serves both; the type code given at creation decides which. The
// document carries one amount. Once it is stored the archive adds the amount
// to the counters (through cashMovement) and the documents worker moves the
// device's cash balance.
//
// Stored record: the common elements, then 11031 (amount in kopecks,
// shortest integer form) and 11038 (cycle number, 2 bytes).
// Close data: exactly 8 bytes, the amount in kopecks as a signed 64-bit
// little-endian integer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "encoding/decimal.h"
#include "fiscal/base_document.h"

namespace doc_tags {
inline constexpr uint16_t kCashAmount = 11031;
}  // namespace doc_tags

class CashCtrlDocument : public BaseWorkDocument {
 public:
  // The largest single deposit: 1 000 000 000.00.
  static constexpr int64_t kMaxDeposit = 100'000'000'000;
  static constexpr size_t kCloseDataSize = 8;

  CashCtrlDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
                   const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  // 0.00 until close sets it.
  Decimal amount() const { return amount_; }
  bool isDeposit() const { return type() == doc_type::kCashIn; }

  bool isComplete() const override;
  std::shared_ptr<BaseDocument> clone() const override;
  Bytes title() const override;
  Bytes printHeader() const override;
  Bytes printFooter(bool endOfDocument) const override;
  std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const override;
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  // Common reply, cycle number, then the drawer as the status holds it
  // after the worker has applied this document (22 bytes).
  Bytes closeReply() const override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  Bytes signData() const override;

  bool cashMovement(bool& deposit, uint64_t& amount) const override;

  // The control tape's lines for this document, each one job without a cut:
  // title and FD number, then the cashier; the amount, then the date.
  Bytes tapeHead() const;
  Bytes tapeTotals() const;

 private:
  Decimal amount_;  // kopecks
};

// The maker createDocument uses for codes 5 and 6.
std::shared_ptr<BaseWorkDocument> makeCashCtrlDocument(
    uint8_t type, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier);
