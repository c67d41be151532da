// The fiscalization (registration or re-registration) report, type 1. It
// registers the device: from the elements the host sends and its close data
// it builds a new registration record (fiscal number, INN, user name, place
// and address of settlement, tax entries), seals it with the device key at
// the close, and once the archive has stored it that record becomes the
// device's registration (the archive writes it to the EEPROM).
//
// It starts with an empty registration record whatever the device holds,
// and prints nothing when it opens: its header can only show the new
// registration, which exists after the close. Once stored, the paper is
// printBody (common header and the counters since the previous
// registration, when the archive attached them) and the common footer.
//
// Elements accepted while open:
//   11048 user name, 11187 settlement place, 11009 settlement address
//       (1 to 255 bytes, else 35)
//   13105-13109 tax entries 1 to 5 (35 when unreadable or without a name)
//   11021 cashier name; anything else 34
// Close data: empty, or 28 bytes: the INN (12 bytes), then the fiscal number
// (16 bytes); any other length is ignored.
//
// Stored record, after the common elements: the registration fields (11037,
// 11018, 11048, 11187, 11009, 11041) and the valid tax entries, then the
// counters since the previous registration (11158) when attached. The
// record carries no check value: a restored report's registration is not
// valid until resealRegData.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "fiscal/base_document.h"

class FiscalizationDocument : public BaseWorkDocument {
 public:
  static constexpr size_t kCloseDataSize = 28;
  // The longest user name, place or address the host may send.
  static constexpr size_t kMaxTextSize = 255;

  FiscalizationDocument(const std::shared_ptr<const ModelData>& model, const Cashier& cashier);

  // Seals the registration record again with this report's factory number
  // and the key, as the close did; a report restored from the archive needs
  // it before it prints or signs. The record's validity.
  bool resealRegData(std::string_view key);

  // What is printed after the report has been stored, before the footer:
  // the common header with the new registration lines, then the counters
  // since the previous registration when they are attached. Those sums were
  // made under the registration this report replaces, so their tax lines
  // take its names (by number only without it).
  Bytes printBody(const RegData* replaced) const;

  std::shared_ptr<BaseDocument> clone() const override;
  // Unlike other documents the registration record is not verified: the
  // report has just built it. It is sealed first when not valid.
  bool computeSign(std::string_view key, std::string_view serialText) override;
  Bytes title() const override;
  // Nothing: the report prints nothing when it opens.
  Bytes printHeader() const override;
  uint32_t addData(const Tlv& element, Bytes& text) override;
  // Takes INN and fiscal number from 28 bytes of close data, checks the
  // registration (37 with the first missing tag), stamps the registration
  // time and seals the record (36 when it is not valid then).
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  // Check value of the registration, cycle number as 4 bytes, time.
  Bytes signData() const override;

 private:
  // The first registration element a close would miss; 0 when complete.
  uint16_t missingRegistrationTag() const;
};

// The maker createDocument uses for code 1 (the registration data argument
// is not used), and its registration.
std::shared_ptr<BaseWorkDocument> makeFiscalizationDocument(
    uint8_t type, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier);
