// What the unit tests of the document kinds share: a fixture on a test
// device with cashier 3, the archive's way of storing a closed document and
// of reading its record back, and small builders and readers of close data
// and stored records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "config/cashier.h"
#include "config/model_data.h"
#include "config/tax_entry.h"
#include "encoding/bytes.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/doc_descriptor.h"
#include "tests/support/fake_env.h"
#include "tests/support/test_documents.h"

namespace doc_testing {

// Cashier 3 with password 1234, these rights and this name (UTF-8, kept
// in CP866).
Cashier makeCashier(uint16_t rights, std::string_view name = "Иванова");

// Model data made at the factory for this serial number and key.
std::shared_ptr<const ModelData> sealedModel(const Bytes& serial, const Bytes& key);

// An amount as close data carries it: 8 bytes, little-endian, in kopecks.
Bytes amountData(int64_t kopecks);

// An element of bytes or text as given (texts are CP866).
Tlv text(uint16_t tag, std::string_view value);

// A tax entry of this kind, rate (hundredths of a percent) and CP866 name.
TaxEntry taxEntry(uint8_t kind, uint16_t rate, const Bytes& name);

// The elements of a record after its type byte; a damaged record fails the
// test and ends the list.
std::vector<Tlv> elementsOf(std::string_view record);
// The tags of the elements, in order.
std::vector<uint16_t> tagsOf(const std::vector<Tlv>& elements);
// The first element with the tag; none when there is none.
const Tlv* findTag(const std::vector<Tlv>& elements, uint16_t tag);

// A fixture on a fresh test device: time zone UTC, a reset status, the
// device data of testing_support::TestDevice loaded from the board, and
// cashier 3 "Иванова" with the rights the suite gives.
class DocumentFixture : public testing::Test {
 protected:
  explicit DocumentFixture(uint16_t rights) : rights_(rights) {}
  void SetUp() override;

  // Closes at the board's time with the device's key.
  uint32_t close(BaseWorkDocument& doc, const Bytes& data, uint16_t& missing);
  // Numbered `fd` under the registration `regFd`, signed and serialised as
  // the archive does it: the record, and its descriptor through `descOut`.
  Bytes store(BaseWorkDocument& doc, uint32_t fd, DocDescriptor* descOut = nullptr,
              uint32_t regFd = 1);
  // A fresh document of the type as the archive makes one to read a record
  // into: by createDocument on the device's data, for the cashier's number
  // alone (the name comes from the record).
  std::shared_ptr<BaseWorkDocument> created(uint8_t type);
  // Reads a record into the document as the archive does: the numbers of
  // the descriptor first when one is given, then every stored element.
  void readInto(BaseWorkDocument& doc, const Bytes& record, const DocDescriptor* desc = nullptr);
  // Both: the document the archive rebuilds from the record.
  std::shared_ptr<BaseWorkDocument> restore(uint8_t type, const Bytes& record,
                                            const DocDescriptor* desc = nullptr);

  testing_support::FakeEnv board;
  testing_support::TestDevice device;
  Cashier cashier;

 private:
  uint16_t rights_;
};

}  // namespace doc_testing
