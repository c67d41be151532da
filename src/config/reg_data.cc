/*
 * Keeps the registration record as fixed-width byte fields plus three 32-bit numbers. encode
 * writes them in field order into kSize bytes, and decode reads them back only from exactly kSize
 * bytes. Tax slots hold raw stored bytes, which TaxEntry converts in both directions. The check
 * value is a CRC-32 over the fiscal number, INN, factory serial text and device key. The record
 * also yields its TLV fields and two printed blocks, and both blocks are empty while the record is
 * invalid.
 */
#include "config/reg_data.h"

#include <algorithm>

#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

template <size_t N>
void putField(Bytes& out, const std::array<uint8_t, N>& field) {
  out.append(field.begin(), field.end());
}

template <size_t N>
void getField(std::string_view bytes, size_t offset, std::array<uint8_t, N>& field) {
  // Needs offset + N within bytes; decode calls this only after the length check.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, field.begin());
}

// Kind 3, rate 0: the mark of an entry that is not set.
RegData::TaxBytes notSetTax() {
  RegData::TaxBytes t{};
  t[1] = 0xC0;
  return t;
}

}  // namespace

RegData::RegData() {
  // Each slot starts with the not-set mark rather than all zeros.
  taxes_.fill(notSetTax());
}

Bytes RegData::encode() const {
  Bytes out;
  out.reserve(kSize);
  putField(out, fiscalNumber_);
  putField(out, inn_);
  putField(out, userName_);
  putField(out, settlementPlace_);
  putField(out, settlementAddress_);
  // Slots go in index order, kTaxSize bytes each, matching the kTaxesOffset + i * kTaxSize that
  // decode reads.
  for (const TaxBytes& t : taxes_) putField(out, t);
  le::putU32(out, regTime_);
  le::putU32(out, storageNumber_);
  le::putU32(out, checkValue_);
  return out;
}

bool RegData::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return false;
  getField(bytes, kFiscalNumberOffset, fiscalNumber_);
  getField(bytes, kInnOffset, inn_);
  getField(bytes, kUserNameOffset, userName_);
  getField(bytes, kSettlementPlaceOffset, settlementPlace_);
  getField(bytes, kSettlementAddressOffset, settlementAddress_);
  for (size_t i = 0; i < kTaxCount; ++i) getField(bytes, kTaxesOffset + i * kTaxSize, taxes_[i]);
  regTime_ = le::getU32(bytes, kRegTimeOffset);
  storageNumber_ = le::getU32(bytes, kStorageNumberOffset);
  checkValue_ = le::getU32(bytes, kCheckOffset);
  return true;
}

void RegData::setTax(size_t index, const TaxEntry& entry) {
  // An out-of-range index is ignored without any signal to the caller.
  if (index >= kTaxCount) return;
  // A copied entry keeps at most 29 name bytes, as one read from its stored
  // form does: the record, its EEPROM image and the archive's copy of it
  // then hold the same bytes.
  taxes_[index] = entry.raw();
  taxes_[index][kTaxSize - 1] = 0;
}

TaxEntry RegData::tax(size_t index) const {
  // An out-of-range index yields the not-set entry instead of touching the array.
  if (index >= kTaxCount) return TaxEntry::notSet();
  const TaxBytes& t = taxes_[index];
  return TaxEntry::fromStored(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
}

bool RegData::isValid() const {
  // The signed cast makes a time of 0, or one with the top bit set, count as unregistered.
  return !fiscalNumber().empty() && !inn().empty() && !userName().empty() &&
         !settlementPlace().empty() && !settlementAddress().empty() && checkValue_ != 0 &&
         static_cast<int32_t>(regTime_) > 0;
}

uint32_t RegData::computeCheckValue(std::string_view serialText, std::string_view deviceKey) const {
  // A field filled to its width carries an extra NUL in its text form, and that NUL is hashed too.
  Bytes input = fiscalNumber();
  input += inn();
  input += serialText;
  input += deviceKey;
  return crc32(input);
}

bool RegData::seal(std::string_view serialText, std::string_view deviceKey) {
  checkValue_ = computeCheckValue(serialText, deviceKey);
  return isValid();
}

bool RegData::verify(std::string_view serialText, std::string_view deviceKey) const {
  // isValid is checked first, so an incomplete record never verifies, even when its CRC matches.
  return isValid() && checkValue_ == computeCheckValue(serialText, deviceKey);
}

Tlv RegData::fieldTlv(uint16_t tag) const {
  switch (tag) {
    case kTagFiscalNumber:
      return Tlv(tag, std::string_view(fiscalNumber()));
    case kTagInn:
      return Tlv(tag, std::string_view(inn()));
    case kTagUserName:
      return Tlv(tag, std::string_view(userName()));
    case kTagSettlementPlace:
      return Tlv(tag, std::string_view(settlementPlace()));
    case kTagSettlementAddress:
      return Tlv(tag, std::string_view(settlementAddress()));
    case kTagRegTime:
      return Tlv(tag, regTime_);
    case kTagStorageNumber:
      return Tlv(tag, storageNumber_);
    default:
      // Tags from kTagFirstTax upward map to slot indices 0 to kTaxCount − 1.
      if (tag >= kTagFirstTax && tag < kTagFirstTax + kTaxCount) {
        const size_t index = tag - kTagFirstTax;
        return tax(index).toTlv(index);
      }
      // An unknown tag gives a default-constructed Tlv.
      return Tlv();
  }
}

TlvList RegData::toTlvList() const {
  TlvList list;
  // The list carries the storage number but not the registration time; fieldTlv still returns that
  // time on request.
  for (uint16_t tag : {kTagFiscalNumber, kTagInn, kTagUserName, kTagSettlementPlace,
                       kTagSettlementAddress, kTagStorageNumber}) {
    list.add(fieldTlv(tag));
  }
  for (size_t i = 0; i < kTaxCount; ++i) {
    const TaxEntry entry = tax(i);
    // Only valid entries are added, each under its own index, so unset slots leave gaps.
    if (entry.isValid()) list.add(entry.toTlv(i));
  }
  return list;
}

namespace {

// The text of a field as it is printed: a field filled to its width has an
// extra NUL in its text form (check values depend on it), which the paper
// must not get.
std::string_view printable(const std::string& text) {
  std::string_view v(text);
  // Only one trailing NUL is removed.
  if (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return v;
}

}  // namespace

Bytes RegData::headerLines() const {
  if (!isValid()) return {};
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kCentred);
  PrintJob job(format);
  job.addText(printable(userName()));
  job.addText(printable(settlementPlace()));
  job.addText(printable(settlementAddress()));
  return job.render(false);
}

// cut is passed straight to render, so the caller decides whether the paper is cut after these
// lines.
Bytes RegData::numberLines(bool cut) const {
  if (!isValid()) return {};
  LineFormat format;
  format.setFontSelector(1);
  format.setAttributes(LineFormat::kLeft);
  PrintJob job(format);
  job.addText(toCp866("ИНН\t") + std::string(printable(inn())));
  job.addText(toCp866("ФН\t") + std::string(printable(fiscalNumber())));
  return job.render(cut);
}

bool RegData::operator==(const RegData& other) const {
  // The storage number and tax slots are not compared.
  return fiscalNumber() == other.fiscalNumber() && inn() == other.inn() &&
         userName() == other.userName() && settlementPlace() == other.settlementPlace() &&
         settlementAddress() == other.settlementAddress() && checkValue_ == other.checkValue_ &&
         regTime_ == other.regTime_;
}
