// Small documents of every type code for storage tests, and a device to make
// them on. A TestDocument stores what the archive needs to rebuild the
// counters from the records alone (its cash amount, its receipt sums, the
// counters it carries, a fiscalization's registration data), so a test can
// recompute every counter from the stored records and compare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/model_data.h"
#include "config/reg_data.h"
#include "fiscal/base_document.h"
#include "fiscal/counters.h"

namespace testing_support {

// Tags the test documents store beyond the common ones.
inline constexpr uint16_t kTagTestAmount = 12900;
inline constexpr uint16_t kTagTestReceipt = 12901;  // kind, total, cash, cashless, section
inline constexpr uint16_t kTagTestRegData = 12902;
inline constexpr uint16_t kTagTestPiece = 12903;

class TestDocument : public BaseWorkDocument, public ReceiptContribution {
 public:
  TestDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
               const std::shared_ptr<const RegData>& reg, const Cashier& cashier);

  // Cash documents: the amount in kopecks.
  uint64_t amount = 0;
  // Receipts.
  uint8_t kind = 0;
  uint64_t total = 0;
  uint64_t cash = 0;
  uint64_t cashless = 0;
  uint8_t section = 1;
  // Receipts: further pieces of the stored record, each a whole element.
  std::vector<Bytes> pieces;

  std::shared_ptr<BaseDocument> clone() const override;
  // A fiscalization made through the open command registers the device's
  // current registration again.
  uint32_t open(std::string_view openData) override;
  // Takes 12903 elements as printable text (the way item lines are
  // printed while a receipt is open); everything else as the base does.
  uint32_t addData(const Tlv& element, Bytes& text) override;
  Bytes title() const override;
  uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                 uint16_t& missingTag) override;
  void setStoredTag(const Tlv& element) override;
  Bytes storedTlv() const override;
  uint32_t maxStoredSize() const override;
  Bytes signData() const override;

  bool cashMovement(bool& deposit, uint64_t& amountOut) const override;
  const ReceiptContribution* receiptContribution() const override;
  std::vector<Bytes> storedPieces() const override { return pieces; }

  uint8_t receiptKind() const override { return kind; }
  void addToCounters(Counters& record) const override;
  void addToGrossTotals(GrossTotals& record) const override;
  void addToSectionTotals(SectionTotals& record) const override;
};

// Makes createDocument give TestDocuments for every type code.
void installTestDocuments();

// A device for tests on the current board: a key, a factory number and a
// registration, written to the board's EEPROM file and loaded as the
// device data.
struct TestDevice {
  std::string key;
  ModelData model;
  RegData reg;  // valid, sealed for model and key

  // Writes a 4096-byte EEPROM (erased, then model, registration, key) and
  // loads it as the device data.
  static TestDevice install(uint32_t regTime = 1690000000);
  // A further registration of this device (a re-registration).
  RegData newRegistration(uint32_t regTime, const std::string& inn) const;
};

// A closed document of the type, ready for the archive (cashier 3 "Иванова",
// closed at `now`).
std::shared_ptr<TestDocument> makeTestDocument(uint8_t type, uint32_t now, uint16_t cycle = 1);

}  // namespace testing_support
