/*
 * Builders of test inputs, and a gtest fixture that takes documents through close, store and
 * rebuild the way the archive does. SetUp fixes the time zone and status before installing the
 * test device, so every test starts alike, then makes cashier 3 from the rights the suite passed
 * in. store serialises through finalize into a record and descriptor, and restore pairs created
 * with readInto, so a test can compare a document with its rebuilt copy.
 */
#include "tests/support/document_fixture.h"

#include <cstdlib>
#include <ctime>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "encoding/cp866.h"

namespace doc_testing {

Cashier makeCashier(uint16_t rights, std::string_view name) {
  Cashier c;
  c.number = 3;
  c.rights = rights;
  c.password = 1234;
  c.name = toCp866(name);
  return c;
}

std::shared_ptr<const ModelData> sealedModel(const Bytes& serial, const Bytes& key) {
  auto model = std::make_shared<ModelData>();
  EXPECT_TRUE(model->initFactoryData(serial, key));
  return model;
}

// Eight bytes, little-endian: 12345 kopecks (0x3039) give 39 30 00 00 00 00 00 00.
Bytes amountData(int64_t kopecks) {
  Bytes out;
  le::put<int64_t>(out, kopecks);
  return out;
}

Tlv text(uint16_t tag, std::string_view value) {
  return Tlv(tag, value);
}

TaxEntry taxEntry(uint8_t kind, uint16_t rate, const Bytes& name) {
  TaxEntry t;
  t.setKind(kind);
  t.setRate(rate);
  t.setName(name);
  return t;
}

std::vector<Tlv> elementsOf(std::string_view record) {
  std::vector<Tlv> out;
  // Each decodeFirst takes one element off the front; on a damaged element the test fails and the
  // elements decoded so far are returned.
  record.remove_prefix(1);  // the type byte
  while (!record.empty()) {
    Tlv element;
    if (!element.decodeFirst(record)) {
      ADD_FAILURE() << "damaged record";
      break;
    }
    out.push_back(element);
  }
  return out;
}

std::vector<uint16_t> tagsOf(const std::vector<Tlv>& elements) {
  std::vector<uint16_t> out;
  for (const Tlv& e : elements) out.push_back(e.tag());
  return out;
}

const Tlv* findTag(const std::vector<Tlv>& elements, uint16_t tag) {
  for (const Tlv& e : elements) {
    if (e.tag() == tag) return &e;
  }
  return nullptr;
}

void DocumentFixture::SetUp() {
  // tzset makes the TZ change take effect now, so local-time conversions match on any host.
  setenv("TZ", "UTC", 1);
  tzset();
  FrStatus::reset();
  device = testing_support::TestDevice::install();
  cashier = makeCashier(rights_);
}

uint32_t DocumentFixture::close(BaseWorkDocument& doc, const Bytes& data, uint16_t& missing) {
  // Zeroed first, since close reports through it.
  missing = 0;
  return doc.close(board.now(), device.key, data, missing);
}

Bytes DocumentFixture::store(BaseWorkDocument& doc, uint32_t fd, DocDescriptor* descOut,
                             uint32_t regFd) {
  Bytes record;
  DocDescriptor desc;
  // A failed finalize fails the test but still returns whatever record it produced.
  EXPECT_TRUE(finalize(doc, fd, regFd, device.key, 8192, record, desc));
  if (descOut != nullptr) *descOut = desc;
  return record;
}

std::shared_ptr<BaseWorkDocument> DocumentFixture::created(uint8_t type) {
  Cashier byNumber = cashier;
  // The name is cleared so a rebuilt document can take its cashier name only from the record.
  byNumber.name.clear();
  return createDocument(type, device_data::modelData(), device_data::regData(), byNumber);
}

void DocumentFixture::readInto(BaseWorkDocument& doc, const Bytes& record,
                               const DocDescriptor* desc) {
  // Descriptor numbers are set before the elements are applied, the same order the archive uses.
  if (desc != nullptr) {
    doc.fdNumber = desc->fdNumber;
    doc.cycleNumber = desc->cycleNumber;
    doc.regFdNumber = desc->regFdNumber;
    doc.dateTime = desc->dateTime;
    doc.fiscalSign = desc->fiscalSign;
  }
  for (const Tlv& e : elementsOf(record)) doc.setStoredTag(e);
}

std::shared_ptr<BaseWorkDocument> DocumentFixture::restore(uint8_t type, const Bytes& record,
                                                           const DocDescriptor* desc) {
  auto doc = created(type);
  // A type createDocument cannot make fails the test, and the null is returned unchanged.
  EXPECT_NE(doc, nullptr);
  if (doc) readInto(*doc, record, desc);
  return doc;
}

}  // namespace doc_testing
