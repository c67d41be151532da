/*
 * Implements the cash deposit and withdrawal documents, codes 5 and 6, which share one class whose
 * title, checks and cash movement depend on the type. The amount is set only at close, from a
 * signed 64-bit little-endian count at the start of the close data. That count is checked against
 * the drawer for a withdrawal and against the limit for a deposit. The amount then feeds the total
 * line, the stored record, the sign data and cashMovement, and setStoredTag restores it from the
 * record. copyTo extends the base copy with the amount so clones keep it.
 */
#include "fiscal/cash_ctrl_document.h"

#include <string>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "platform/env.h"

CashCtrlDocument::CashCtrlDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
                                   const std::shared_ptr<const RegData>& reg,
                                   const Cashier& cashier)
    : BaseWorkDocument(type, model, reg, cashier) {}

bool CashCtrlDocument::isComplete() const {
  // A zero amount, as in a new or unclosed document, is never complete.
  return BaseWorkDocument::isComplete() && amount_.mantissa() > 0;
}

std::shared_ptr<BaseDocument> CashCtrlDocument::clone() const {
  // The type is passed on so that the base copyTo accepts the new document as the same type.
  return copyTo(std::make_shared<CashCtrlDocument>(type(), nullptr, nullptr, Cashier{}));
}

Bytes CashCtrlDocument::title() const {
  return toCp866(isDeposit() ? "Внесение" : "Выплата");
}

Bytes CashCtrlDocument::printHeader() const {
  Bytes out = BaseWorkDocument::printHeader();
  out += printLines(DocStyle::docText, {toCp866("\nСМЕНА\t") + std::to_string(cycleNumber)});
  return out;
}

Bytes CashCtrlDocument::printFooter(bool endOfDocument) const {
  Bytes out = printLines(DocStyle::docTotal, {toCp866("НАЛ.\t") + amount_.toString()});
  out += BaseWorkDocument::printFooter(endOfDocument);
  return out;
}

std::shared_ptr<BaseDocument> CashCtrlDocument::copyTo(std::shared_ptr<BaseDocument> other) const {
  std::shared_ptr<BaseDocument> out = BaseWorkDocument::copyTo(other);
  auto* same = dynamic_cast<CashCtrlDocument*>(out.get());
  // The type is checked again because the base copy returns a document of another type unchanged.
  if (same != nullptr && same->type() == type()) same->amount_ = amount_;
  return out;
}

uint32_t CashCtrlDocument::close(uint32_t now, std::string_view /*key*/, std::string_view closeData,
                                 uint16_t& missingTag) {
  // The cashier name is checked before the amount, so a nameless close reports tag 11021 even when
  // the close data is also wrong.
  if (const uint32_t refused = beginClose(now, missingTag)) return refused;
  // Close data of any other size counts as a missing amount and is reported with the amount's tag.
  if (closeData.size() != kCloseDataSize) {
    missingTag = doc_tags::kCashAmount;
    return rc::kMissingData;
  }
  const int64_t requested = le::get<int64_t>(closeData, 0);
  // Zero and negative amounts are refused.
  if (requested < 1) return rc::kNoCash;
  // The drawer the status holds is the limit of a withdrawal; it is checked
  // again here because the balance may have moved since the open.
  if (type() == doc_type::kCashOut && FrStatus::cash() < static_cast<uint64_t>(requested)) {
    return rc::kNoCash;
  }
  // Only a deposit has this cap; a withdrawal is limited by the drawer alone.
  if (type() == doc_type::kCashIn && requested > kMaxDeposit) return rc::kCashInLimit;
  amount_ = Decimal(100, requested);
  return rc::kOk;
}

Bytes CashCtrlDocument::closeReply() const {
  Bytes out = BaseWorkDocument::closeReply();
  // The reply is the 12 base bytes, then the 2-byte cycle number and the drawer as 8 bytes, 22
  // bytes in all; the drawer value is read from the status when the reply is built.
  le::putU16(out, cycleNumber);
  le::put<int64_t>(out, static_cast<int64_t>(FrStatus::cash()));
  return out;
}

void CashCtrlDocument::setStoredTag(const Tlv& element) {
  if (element.tag() == doc_tags::kCashAmount) {
    // The amount is stored in the shortest unsigned form, and toUnsigned is the reader that
    // matches it.
    amount_ = Decimal(100, static_cast<int64_t>(element.toUnsigned()));
    return;
  }
  BaseWorkDocument::setStoredTag(element);
}

Bytes CashCtrlDocument::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  // Example: a mantissa of 150000 (0x0249F0) is stored as 3 bytes. The cycle number follows
  // because the base record does not write it.
  Tlv(doc_tags::kCashAmount, static_cast<uint64_t>(amount_.mantissa())).encodeTo(out);
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  return out;
}

Bytes CashCtrlDocument::signData() const {
  Bytes out;
  le::putU32(out, regData().checkValue());
  le::putU16(out, cycleNumber);
  le::putU32(out, fdNumber);
  le::putU32(out, dateTime);
  // The amount enters as its text, so the sign depends on how Decimal formats it.
  out += amount_.toString();
  return out;
}

bool CashCtrlDocument::cashMovement(bool& deposit, uint64_t& amount) const {
  if (type() != doc_type::kCashIn && type() != doc_type::kCashOut) return false;
  deposit = isDeposit();
  amount = static_cast<uint64_t>(amount_.mantissa());
  return true;
}

Bytes CashCtrlDocument::tapeHead() const {
  // A compact two-line form: the title with the FD number, then the cashier.
  return printLines(DocStyle::docText, {title() + toCp866("\tФД ") + std::to_string(fdNumber),
                                        toCp866("КАССИР\t") + cashier().name});
}

Bytes CashCtrlDocument::tapeTotals() const {
  return printLines(DocStyle::docText,
                    {toCp866("НАЛ.\t") + amount_.toString(),
                     toCp866("ДАТА\t") + platform::formatLocalTime(dateTime, "%d.%m.%Y %H:%M:%S")});
}

std::shared_ptr<BaseWorkDocument> makeCashCtrlDocument(
    uint8_t type, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier) {
  return std::make_shared<CashCtrlDocument>(type, model, reg, cashier);
}
