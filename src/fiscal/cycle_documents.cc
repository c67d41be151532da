#include "fiscal/cycle_documents.h"

#include <string>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "fiscal/counters.h"

namespace {

// The "СМЕНА" line under the common header, after an empty line.
Bytes cycleLine(uint16_t cycle) {
  return toCp866("\nСМЕНА\t") + std::to_string(cycle);
}

}  // namespace

// ---- cycle open ------------------------------------------------------------

CycleOpenDocument::CycleOpenDocument(const std::shared_ptr<const ModelData>& model,
                                     const std::shared_ptr<const RegData>& reg,
                                     const Cashier& cashier)
    : BaseWorkDocument(doc_type::kCycleOpen, model, reg, cashier) {}

std::shared_ptr<BaseDocument> CycleOpenDocument::clone() const {
  return copyTo(std::make_shared<CycleOpenDocument>(nullptr, nullptr, Cashier{}));
}

Bytes CycleOpenDocument::title() const {
  return toCp866("Открытие смены");
}

Bytes CycleOpenDocument::printHeader() const {
  Bytes out = BaseWorkDocument::printHeader();
  out += printLines(DocStyle::docText,
                    {cycleLine(cycleNumber), toCp866("НАЛ. В КАССЕ\t") + cashInDrawer_.toString()});
  return out;
}

std::shared_ptr<BaseDocument> CycleOpenDocument::copyTo(std::shared_ptr<BaseDocument> other) const {
  std::shared_ptr<BaseDocument> out = BaseWorkDocument::copyTo(other);
  auto* same = dynamic_cast<CycleOpenDocument*>(out.get());
  if (same != nullptr && same->type() == type()) same->cashInDrawer_ = cashInDrawer_;
  return out;
}

uint32_t CycleOpenDocument::open(std::string_view openData) {
  if (const uint32_t refused = BaseWorkDocument::open(openData)) return refused;
  // A device that never opened a cycle (number 0) opens cycle 1.
  cycleNumber = static_cast<uint16_t>(FrStatus::cycleNumber() + 1);
  cashInDrawer_ = Decimal(100, static_cast<int64_t>(FrStatus::cash()));
  return rc::kOk;
}

uint32_t CycleOpenDocument::close(uint32_t now, std::string_view /*key*/,
                                  std::string_view /*closeData*/, uint16_t& missingTag) {
  // Taken again: the number the status holds at the close is the one the
  // new cycle follows.
  cycleNumber = static_cast<uint16_t>(FrStatus::cycleNumber() + 1);
  return beginClose(now, missingTag);
}

Bytes CycleOpenDocument::closeReply() const {
  Bytes out = BaseWorkDocument::closeReply();
  le::putU16(out, cycleNumber);
  return out;
}

void CycleOpenDocument::setStoredTag(const Tlv& element) {
  if (element.tag() == counter_tags::kCash) {
    cashInDrawer_ = Decimal(100, static_cast<int64_t>(element.toUnsigned()));
    return;
  }
  BaseWorkDocument::setStoredTag(element);
}

Bytes CycleOpenDocument::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  Tlv(counter_tags::kCash, static_cast<uint64_t>(cashInDrawer_.mantissa())).encodeTo(out);
  return out;
}

Bytes CycleOpenDocument::signData() const {
  Bytes out;
  le::putU32(out, regData().checkValue());
  le::putU16(out, cycleNumber);
  le::putU32(out, fdNumber);
  le::putU32(out, dateTime);
  return out;
}

// ---- cycle close -----------------------------------------------------------

CloseCycleDoc::CloseCycleDoc(const std::shared_ptr<const ModelData>& model,
                             const std::shared_ptr<const RegData>& reg, const Cashier& cashier)
    : BaseWorkDocument(doc_type::kCycleClose, model, reg, cashier) {}

std::shared_ptr<BaseDocument> CloseCycleDoc::clone() const {
  // The base copy carries the attached counters with the other fields.
  return copyTo(std::make_shared<CloseCycleDoc>(nullptr, nullptr, Cashier{}));
}

Bytes CloseCycleDoc::title() const {
  return toCp866("Z-Отчет");
}

Bytes CloseCycleDoc::printHeader() const {
  // The counters are not part of the header: they exist only once the
  // archive has stored the document, and the worker prints them then.
  Bytes out = BaseWorkDocument::printHeader();
  out += printLines(DocStyle::docText, {cycleLine(cycleNumber)});
  return out;
}

uint32_t CloseCycleDoc::close(uint32_t now, std::string_view /*key*/,
                              std::string_view /*closeData*/, uint16_t& missingTag) {
  cycleNumber = FrStatus::cycleNumber();
  return beginClose(now, missingTag);
}

Bytes CloseCycleDoc::closeReply() const {
  Bytes out = BaseWorkDocument::closeReply();
  le::putU16(out, cycleNumber);
  return out;
}

void CloseCycleDoc::setStoredTag(const Tlv& element) {
  if (element.tag() == counter_tags::kCycleCounters) {
    Counters restored;
    tlvToCounters(element, restored);
    cycleTotals = restored;
    return;
  }
  BaseWorkDocument::setStoredTag(element);
}

Bytes CloseCycleDoc::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  // Counters the archive could not read are left out rather than stored
  // as zeros that would look like an empty cycle.
  if (cycleTotals) countersToTlv(*cycleTotals, true).encodeTo(out);
  return out;
}

Bytes CloseCycleDoc::signData() const {
  Bytes out;
  le::putU32(out, regData().checkValue());
  le::putU32(out, fdNumber);
  le::putU16(out, cycleNumber);
  le::putU32(out, dateTime);
  return out;
}

// ---- makers ----------------------------------------------------------------

std::shared_ptr<BaseWorkDocument> makeCycleOpenDocument(
    uint8_t /*type*/, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier) {
  return std::make_shared<CycleOpenDocument>(model, reg, cashier);
}

std::shared_ptr<BaseWorkDocument> makeCloseCycleDoc(uint8_t /*type*/,
                                                    const std::shared_ptr<const ModelData>& model,
                                                    const std::shared_ptr<const RegData>& reg,
                                                    const Cashier& cashier) {
  return std::make_shared<CloseCycleDoc>(model, reg, cashier);
}
