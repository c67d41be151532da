// The documents that open and close a cycle (shift). Receipts and cash
// documents are made only between the two.
//
// CycleOpenDocument ("Открытие смены", type 7) opens the next cycle and
// records the cash in the drawer at that moment. CloseCycleDoc ("Z-Отчет",
// type 2) closes the current cycle; the archive attaches the cycle's
// counters to it (cycleTotals) when it is stored, and the documents worker
// prints them between the document's header and footer.
//
// Stored records, after the common elements:
//   cycle open   11038 cycle number (2 bytes), 11136 cash in the drawer
//                (kopecks, shortest integer form)
//   cycle close  11038 cycle number (2 bytes), 11194 the cycle counters,
//                only when they are attached
// The status changes both cause are made by the documents worker after the
// store; the close data of both is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "encoding/decimal.h"
#include "fiscal/base_document.h"

class CycleOpenDocument : public BaseWorkDocument {
 public:
  CycleOpenDocument(const std::shared_ptr<const ModelData>& model,
                    const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  // The device's cash balance when the document was opened.
  Decimal cashInDrawer() const { return cashInDrawer_; }

  std::shared_ptr<BaseDocument> clone() const override;
  Bytes title() const override;
  Bytes printHeader() const override;
  std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const override;
  // The cycle it opens is the status cycle number + 1.
  uint32_t open(std::string_view openData) override;
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  // Common reply, then the cycle number (14 bytes).
  Bytes closeReply() const override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  Bytes signData() const override;

 private:
  Decimal cashInDrawer_;  // kopecks
};

class CloseCycleDoc : public BaseWorkDocument {
 public:
  CloseCycleDoc(const std::shared_ptr<const ModelData>& model,
                const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  std::shared_ptr<BaseDocument> clone() const override;
  Bytes title() const override;
  Bytes printHeader() const override;
  // It closes the cycle the status names.
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  // Common reply, then the cycle number (14 bytes).
  Bytes closeReply() const override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  Bytes signData() const override;
};

// The makers createDocument uses for codes 7 and 2 (the type argument must
// be that code).
std::shared_ptr<BaseWorkDocument> makeCycleOpenDocument(
    uint8_t type, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier);
std::shared_ptr<BaseWorkDocument> makeCloseCycleDoc(uint8_t type,
                                                    const std::shared_ptr<const ModelData>& model,
                                                    const std::shared_ptr<const RegData>& reg,
                                                    const Cashier& cashier);
