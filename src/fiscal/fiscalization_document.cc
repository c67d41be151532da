#include "fiscal/fiscalization_document.h"

#include <algorithm>

#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "fiscal/counters.h"

namespace {

// The INN and the fiscal number must start with this many digits.
constexpr size_t kRequiredDigits = 10;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The first kRequiredDigits bytes are digits, the rest of the field digits
// or NUL padding.
bool isNumberField(std::string_view field) {
  const std::string_view head = field.substr(0, kRequiredDigits);
  const std::string_view tail = field.substr(kRequiredDigits);
  return std::all_of(head.begin(), head.end(), isDigit) &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0' || isDigit(c); });
}

// The value of a stored text field as the field holds it. A text that fills
// its whole field is stored in its text form, with one extra NUL the field
// has no room for; dropping it gives back the field, and with it the same
// check value.
std::string_view storedField(const Tlv& element, size_t width) {
  std::string_view value = element.value();
  if (value.size() == width + 1 && value.back() == '\0') value.remove_suffix(1);
  return value;
}

// A user name, place or address from the host: 35 when empty or too long.
uint32_t takeText(const Tlv& element, bool (RegData::*set)(std::string_view), RegData& reg) {
  const Bytes& value = element.value();
  if (value.empty() || value.size() > FiscalizationDocument::kMaxTextSize) {
    return rc::kBadRegistrationElement;
  }
  (reg.*set)(value);
  return rc::kOk;
}

bool isTaxTag(uint16_t tag) {
  return tag >= TaxEntry::kTagFirst && tag <= TaxEntry::kTagLast;
}

}  // namespace

FiscalizationDocument::FiscalizationDocument(const std::shared_ptr<const ModelData>& model,
                                             const Cashier& cashier)
    : BaseWorkDocument(doc_type::kFiscalization, model, nullptr, cashier) {}

bool FiscalizationDocument::resealRegData(std::string_view key) {
  return regData().seal(modelData().serialText(), key);
}

Bytes FiscalizationDocument::printBody(const RegData* replaced) const {
  Bytes out = BaseWorkDocument::printHeader();
  // The first registration of an archive has nothing before it to count.
  if (sinceRegistration) out += printCounters(*sinceRegistration, false, replaced);
  return out;
}

std::shared_ptr<BaseDocument> FiscalizationDocument::clone() const {
  return copyTo(std::make_shared<FiscalizationDocument>(nullptr, Cashier{}));
}

bool FiscalizationDocument::computeSign(std::string_view key, std::string_view serialText) {
  // Every attempt starts without a sign: a store retried after a failure
  // signs exactly as the first attempt did, and an attempt without the
  // device key (the preliminary print) cannot show an earlier real sign.
  fiscalSign = 0;
  if (!modelData().verify(key)) return false;
  if (!regData().isValid()) regData().seal(serialText, key);
  uint32_t crc = crc32Update(0xFFFFFFFFu, key);
  crc = crc32Update(crc, serialText);
  crc = crc32Update(crc, signData());
  fiscalSign = ~crc;
  return true;
}

Bytes FiscalizationDocument::title() const {
  return toCp866("Отчет о фискализации/перерегистрации");
}

Bytes FiscalizationDocument::printHeader() const {
  return {};
}

uint32_t FiscalizationDocument::addData(const Tlv& element, Bytes& text) {
  text.clear();
  RegData& reg = regData();
  switch (element.tag()) {
    case RegData::kTagUserName:
      return takeText(element, &RegData::setUserName, reg);
    case RegData::kTagSettlementPlace:
      return takeText(element, &RegData::setSettlementPlace, reg);
    case RegData::kTagSettlementAddress:
      return takeText(element, &RegData::setSettlementAddress, reg);
    default:
      break;
  }
  if (isTaxTag(element.tag())) {
    TaxEntry entry;
    size_t index = 0;
    if (!entry.fromTlv(element, index) || entry.nameText().empty()) {
      return rc::kBadRegistrationElement;
    }
    reg.setTax(index, entry);
    return rc::kOk;
  }
  return BaseWorkDocument::addData(element, text);
}

uint16_t FiscalizationDocument::missingRegistrationTag() const {
  const RegData& reg = regData();
  // The number fields are checked byte by byte as stored: their text form
  // stops at the first NUL and would hide what follows it.
  const Bytes stored = reg.encode();
  const std::string_view view(stored);
  if (!isNumberField(view.substr(RegData::kInnOffset, RegData::kInnWidth))) {
    return RegData::kTagInn;
  }
  if (!isNumberField(view.substr(RegData::kFiscalNumberOffset, RegData::kFiscalNumberWidth))) {
    return RegData::kTagFiscalNumber;
  }
  if (reg.userName().empty()) return RegData::kTagUserName;
  if (reg.settlementPlace().empty()) return RegData::kTagSettlementPlace;
  if (reg.settlementAddress().empty()) return RegData::kTagSettlementAddress;
  // Only valid entries are stored and usable by receipts, so only they
  // count as set.
  for (size_t i = 0; i < RegData::kTaxCount; ++i) {
    if (reg.tax(i).isValid()) return 0;
  }
  return TaxEntry::kTagFirst;
}

uint32_t FiscalizationDocument::close(uint32_t now, std::string_view key,
                                      std::string_view closeData, uint16_t& missingTag) {
  RegData& reg = regData();
  if (closeData.size() == kCloseDataSize) {
    reg.setInn(closeData.substr(0, RegData::kInnWidth));
    reg.setFiscalNumber(closeData.substr(RegData::kInnWidth, RegData::kFiscalNumberWidth));
  }
  if (const uint32_t refused = beginClose(now, missingTag)) return refused;
  if (const uint16_t tag = missingRegistrationTag()) {
    missingTag = tag;
    return rc::kMissingData;
  }
  reg.setRegTime(now);
  if (!reg.seal(modelData().serialText(), key)) return rc::kRegistrationInvalid;
  return rc::kOk;
}

void FiscalizationDocument::setStoredTag(const Tlv& element) {
  RegData& reg = regData();
  switch (element.tag()) {
    case RegData::kTagFiscalNumber:
      reg.setFiscalNumber(storedField(element, RegData::kFiscalNumberWidth));
      return;
    case RegData::kTagInn:
      reg.setInn(storedField(element, RegData::kInnWidth));
      return;
    case RegData::kTagUserName:
      reg.setUserName(storedField(element, RegData::kTextWidth));
      return;
    case RegData::kTagSettlementPlace:
      reg.setSettlementPlace(storedField(element, RegData::kTextWidth));
      return;
    case RegData::kTagSettlementAddress:
      reg.setSettlementAddress(storedField(element, RegData::kTextWidth));
      return;
    case doc_tags::kDateTime:
      // The registration time is the report's own time; it is not stored
      // separately.
      BaseWorkDocument::setStoredTag(element);
      reg.setRegTime(dateTime);
      return;
    case RegData::kTagStorageNumber:
      reg.setStorageNumber(element.toU32());
      return;
    case counter_tags::kSinceRegistration: {
      Counters restored;
      tlvToCounters(element, restored);
      sinceRegistration = restored;
      return;
    }
    default:
      break;
  }
  if (isTaxTag(element.tag())) {
    TaxEntry entry;
    size_t index = 0;
    if (entry.fromTlv(element, index)) reg.setTax(index, entry);
    return;
  }
  BaseWorkDocument::setStoredTag(element);
}

Bytes FiscalizationDocument::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  regData().toTlvList().encodeTo(out);
  // The first registration of an archive has no counters before it; none
  // are stored rather than zeros.
  if (sinceRegistration) countersToTlv(*sinceRegistration, false).encodeTo(out);
  return out;
}

Bytes FiscalizationDocument::signData() const {
  Bytes out;
  le::putU32(out, regData().checkValue());
  le::putU32(out, cycleNumber);
  le::putU32(out, dateTime);
  return out;
}

std::shared_ptr<BaseWorkDocument> makeFiscalizationDocument(
    uint8_t /*type*/, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& /*reg*/, const Cashier& cashier) {
  return std::make_shared<FiscalizationDocument>(model, cashier);
}
