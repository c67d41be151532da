// The registration data set by a fiscalization report: fiscal number,
// taxpayer number (INN), user name, place and address of settlement, the
// five tax entries, the registration time, the storage number and a check
// value that binds them to the device's factory number and key. Stored in
// the EEPROM at offset 48 (968 bytes); printed at the head of the greeting,
// documents and reports; read field by field by the host (command 0x44).
//
// A RegData is a plain value; the process-wide current record lives in the
// device data (device_data.h) under the device data lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/tax_entry.h"
#include "encoding/bytes.h"
#include "encoding/tlv.h"

struct RegData {
  static constexpr size_t kSize = 968;
  static constexpr size_t kTaxCount = 5;
  static constexpr size_t kTaxSize = TaxEntry::kSize;

  // Field widths and offsets of the stored layout.
  static constexpr size_t kFiscalNumberWidth = 16;
  static constexpr size_t kInnWidth = 12;
  static constexpr size_t kTextWidth = 256;  // user name, place, address
  static constexpr size_t kFiscalNumberOffset = 0;
  static constexpr size_t kInnOffset = 16;
  static constexpr size_t kUserNameOffset = 28;
  static constexpr size_t kSettlementPlaceOffset = 284;
  static constexpr size_t kSettlementAddressOffset = 540;
  static constexpr size_t kTaxesOffset = 796;
  static constexpr size_t kRegTimeOffset = 956;
  static constexpr size_t kStorageNumberOffset = 960;
  static constexpr size_t kCheckOffset = 964;

  // TLV tags of the fields.
  static constexpr uint16_t kTagFiscalNumber = 11037;
  static constexpr uint16_t kTagInn = 11018;
  static constexpr uint16_t kTagUserName = 11048;
  static constexpr uint16_t kTagSettlementPlace = 11187;
  static constexpr uint16_t kTagSettlementAddress = 11009;
  static constexpr uint16_t kTagRegTime = 11012;
  static constexpr uint16_t kTagStorageNumber = 11041;
  static constexpr uint16_t kTagFirstTax = 13105;  // entry i has 13105 + i

  using TaxBytes = std::array<uint8_t, kTaxSize>;

  // The default record: all zero, every tax entry marked "not set".
  RegData();

  // The 968 stored bytes, little-endian.
  Bytes encode() const;
  // From exactly 968 stored bytes, taken as they are; false (record
  // unchanged) for any other length.
  bool decode(std::string_view bytes);

  // Text form of a text field: up to the first NUL when the field's last
  // byte is 0; otherwise (the text fills the field) all its bytes and one
  // extra NUL. Stored check values depend on this form.
  std::string fiscalNumber() const { return textForm(fiscalNumber_); }
  std::string inn() const { return textForm(inn_); }
  std::string userName() const { return textForm(userName_); }
  std::string settlementPlace() const { return textForm(settlementPlace_); }
  std::string settlementAddress() const { return textForm(settlementAddress_); }
  uint32_t regTime() const { return regTime_; }
  uint32_t storageNumber() const { return storageNumber_; }
  uint32_t checkValue() const { return checkValue_; }

  // Each copies a text of at most the field's width into the zero-filled
  // field; a longer text is refused (false, field unchanged).
  bool setFiscalNumber(std::string_view text) { return setText(fiscalNumber_, text); }
  bool setInn(std::string_view text) { return setText(inn_, text); }
  bool setUserName(std::string_view text) { return setText(userName_, text); }
  bool setSettlementPlace(std::string_view text) { return setText(settlementPlace_, text); }
  bool setSettlementAddress(std::string_view text) { return setText(settlementAddress_, text); }
  void setRegTime(uint32_t t) { regTime_ = t; }
  void setStorageNumber(uint32_t n) { storageNumber_ = n; }

  // Entry index 0 to 4 from the tax entry's 32-byte stored form, its byte
  // 31 cleared as every copy of an entry has it; a higher index is ignored.
  void setTax(size_t index, const TaxEntry& entry);
  // The tax entry of index 0 to 4 read from its stored form; an entry that
  // is not set for a higher index.
  TaxEntry tax(size_t index) const;
  // The 32 stored bytes of entry index 0 to 4.
  const TaxBytes& taxBytes(size_t index) const { return taxes_.at(index); }

  // All five texts set, a check value, and the registration time a
  // positive signed 32-bit value.
  bool isValid() const;
  // CRC-32 over the fiscal number and INN texts, the serial text of the
  // device's model data and the device key.
  uint32_t computeCheckValue(std::string_view serialText, std::string_view deviceKey) const;
  // Stores the check value; then isValid.
  bool seal(std::string_view serialText, std::string_view deviceKey);
  // isValid and the stored check value is the one these give.
  bool verify(std::string_view serialText, std::string_view deviceKey) const;

  // The element of one field by its tag: texts in text form, times and
  // numbers as 4 bytes, tax entries as their container (without amount).
  // Any other tag gives an empty element (tag 0) whose wire form is empty.
  Tlv fieldTlv(uint16_t tag) const;
  // Fiscal number, INN, user name, place, address and storage number, then
  // the valid tax entries in order. The registration time is not included.
  TlvList toTlvList() const;

  // Printer bytes of the user name, place and address, centred; empty when
  // the record is not valid.
  Bytes headerLines() const;
  // Printer bytes of the "ИНН" and "ФН" lines, with the feed and cut when
  // asked; empty when the record is not valid.
  Bytes numberLines(bool cut) const;

  // The five texts, the check value and the registration time equal (the
  // storage number and the taxes are not compared).
  bool operator==(const RegData& other) const;

 private:
  template <size_t N>
  static std::string textForm(const std::array<uint8_t, N>& field) {
    if (field[N - 1] != 0) {
      std::string full(field.begin(), field.end());
      full.push_back('\0');
      return full;
    }
    size_t n = 0;
    while (field[n] != 0) ++n;
    return std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n));
  }
  template <size_t N>
  static bool setText(std::array<uint8_t, N>& field, std::string_view text) {
    if (text.size() > N) return false;
    field.fill(0);
    for (size_t i = 0; i < text.size(); ++i) field[i] = static_cast<uint8_t>(text[i]);
    return true;
  }

  std::array<uint8_t, kFiscalNumberWidth> fiscalNumber_{};
  std::array<uint8_t, kInnWidth> inn_{};
  std::array<uint8_t, kTextWidth> userName_{};
  std::array<uint8_t, kTextWidth> settlementPlace_{};
  std::array<uint8_t, kTextWidth> settlementAddress_{};
  std::array<TaxBytes, kTaxCount> taxes_{};
  uint32_t regTime_ = 0;
  uint32_t storageNumber_ = 0;
  uint32_t checkValue_ = 0;
};
