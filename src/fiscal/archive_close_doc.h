// The archive close report ("Отчет о закрытии архива", type 4). Once it is
// stored the archive is closed for good: the device refuses every further
// document. The archive attaches the counters since the last registration
// and the totals of the whole archive when it stores the report; the paper
// shows them after it (printBody) between the common header, printed at
// the open, and the common footer.
//
// Only the cashier name (11021) is accepted while open; the close data is
// ignored. Stored record, after the common elements: 11038 the cycle number
// (2 bytes), 11158 the counters since registration and 11157 the archive
// totals, each only when attached.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "fiscal/base_document.h"

class ArchiveCloseDoc : public BaseWorkDocument {
 public:
  ArchiveCloseDoc(const std::shared_ptr<const ModelData>& model,
                  const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  // What is printed after the report has been stored, before the footer:
  // the counters since registration and the archive totals, each when
  // attached.
  Bytes printBody() const;

  std::shared_ptr<BaseDocument> clone() const override;
  Bytes title() const override;
  // It closes within the cycle the status names.
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  // Check value of the registration, FD number, time.
  Bytes signData() const override;
};

// The maker createDocument uses for code 4, and its registration.
std::shared_ptr<BaseWorkDocument> makeArchiveCloseDoc(uint8_t type,
                                                      const std::shared_ptr<const ModelData>& model,
                                                      const std::shared_ptr<const RegData>& reg,
                                                      const Cashier& cashier);
