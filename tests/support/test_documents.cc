/*
 * Provides TestDocument, whose stored record carries the figures needed to rebuild counters, and
 * helpers that install it and prepare a device. storedTlv writes the cycle number, a cash amount,
 * receipt sums, registration data and carried counters as elements, and setStoredTag reads each
 * one back, so a record round-trips. installTestDocuments routes document creation to makeTest.
 * TestDevice::install must load the device data before makeTestDocument, which copies model and
 * registration from it.
 */
#include "tests/support/test_documents.h"

#include <algorithm>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "encoding/cp866.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace testing_support {
namespace {

// Kinds 0 and 3 add their cash to the drawer; every other kind takes it out.
bool isIncome(uint8_t kind) {
  return kind == 0 || kind == 3;
}

std::shared_ptr<BaseWorkDocument> makeTest(uint8_t type,
                                           const std::shared_ptr<const ModelData>& model,
                                           const std::shared_ptr<const RegData>& reg,
                                           const Cashier& cashier) {
  // A fiscalization builds its own registration data.
  return std::make_shared<TestDocument>(type, model,
                                        type == doc_type::kFiscalization ? nullptr : reg, cashier);
}

}  // namespace

TestDocument::TestDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
                           const std::shared_ptr<const RegData>& reg, const Cashier& cashier)
    : BaseWorkDocument(type, model, reg, cashier) {}

std::shared_ptr<BaseDocument> TestDocument::clone() const {
  return std::make_shared<TestDocument>(*this);
}

// Only a fiscalization whose registration data is not yet valid takes a copy of the device's
// current registration before the base opens it.
uint32_t TestDocument::open(std::string_view openData) {
  if (type() == doc_type::kFiscalization && !regData().isValid()) {
    regData() = device_data::regDataCopy();
  }
  return BaseWorkDocument::open(openData);
}

uint32_t TestDocument::addData(const Tlv& element, Bytes& text) {
  // A test piece's value becomes the printable text as it stands, with result 0; the base does not
  // see it.
  if (element.tag() != kTagTestPiece) return BaseWorkDocument::addData(element, text);
  text = element.value();
  return 0;
}

Bytes TestDocument::title() const {
  return toCp866("ТЕСТОВЫЙ ДОКУМЕНТ");
}

uint32_t TestDocument::close(uint32_t now, std::string_view, std::string_view closeData,
                             uint16_t& missingTag) {
  // Cash documents and receipts take their amount from eight bytes of close
  // data when they are given.
  if (closeData.size() == 8) {
    const uint64_t value = le::get<uint64_t>(closeData, 0);
    if (type() == doc_type::kReceipt) {
      total = cash = value;
    } else {
      amount = value;
    }
  }
  return beginClose(now, missingTag);
}

void TestDocument::setStoredTag(const Tlv& element) {
  switch (element.tag()) {
    case doc_tags::kCycleNumber:
      cycleNumber = element.toU16();
      return;
    case kTagTestAmount:
      amount = element.toUnsigned();
      return;
    case kTagTestReceipt: {
      const TlvMap m = element.toMap();
      // A key missing from the map reads as 0; for section this differs from the member's default
      // of 1, so such a receipt adds nothing to section totals.
      kind = m.count(1) ? m.at(1).toByte() : 0;
      total = m.count(2) ? m.at(2).toUnsigned() : 0;
      cash = m.count(3) ? m.at(3).toUnsigned() : 0;
      cashless = m.count(4) ? m.at(4).toUnsigned() : 0;
      section = m.count(5) ? m.at(5).toByte() : 0;
      return;
    }
    case kTagTestRegData:
      regData().decode(element.value());
      return;
    case kTagTestPiece:
      // The whole element is kept encoded, so storedPieces returns complete elements.
      pieces.push_back(element.encode());
      return;
    case counter_tags::kCycleCounters: {
      Counters c;
      // Decoded into a fresh object, then assigned, so the optional counters are set only by their
      // tag.
      tlvToCounters(element, c);
      cycleTotals = c;
      return;
    }
    case counter_tags::kSinceRegistration: {
      Counters c;
      tlvToCounters(element, c);
      sinceRegistration = c;
      return;
    }
    case counter_tags::kGrossTotals: {
      GrossTotals g;
      tlvToGrossTotals(element, g);
      grossTotals = g;
      return;
    }
    default:
      BaseWorkDocument::setStoredTag(element);
  }
}

Bytes TestDocument::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  // The cycle number is always stored; the other fields only for the types that use them, or, for
  // counters, when they are set.
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  if (type() == doc_type::kCashIn || type() == doc_type::kCashOut) {
    Tlv(kTagTestAmount, amount).encodeTo(out);
  }
  if (type() == doc_type::kReceipt) {
    TlvList sums{Tlv(1, kind), Tlv(2, total), Tlv(3, cash), Tlv(4, cashless), Tlv(5, section)};
    Tlv(kTagTestReceipt, sums).encodeTo(out);
  }
  if (type() == doc_type::kFiscalization) {
    Tlv(kTagTestRegData, std::string_view(regData().encode())).encodeTo(out);
  }
  if (cycleTotals) countersToTlv(*cycleTotals, true).encodeTo(out);
  if (sinceRegistration) countersToTlv(*sinceRegistration, false).encodeTo(out);
  if (grossTotals) grossTotalsToTlv(*grossTotals).encodeTo(out);
  return out;
}

uint32_t TestDocument::maxStoredSize() const {
  return type() == doc_type::kReceipt ? 32768 : BaseWorkDocument::maxStoredSize();
}

Bytes TestDocument::signData() const {
  // Four plus four plus two plus four plus eight gives 22 bytes; the last field adds amount and
  // total, so one field covers a cash document's amount and a receipt's total.
  Bytes out;
  le::putU32(out, regData().checkValue());
  le::putU32(out, fdNumber);
  le::putU16(out, cycleNumber);
  le::putU32(out, dateTime);
  le::put<uint64_t>(out, amount + total);
  return out;
}

bool TestDocument::cashMovement(bool& deposit, uint64_t& amountOut) const {
  if (type() != doc_type::kCashIn && type() != doc_type::kCashOut) return false;
  deposit = type() == doc_type::kCashIn;
  amountOut = amount;
  return true;
}

const ReceiptContribution* TestDocument::receiptContribution() const {
  return type() == doc_type::kReceipt ? this : nullptr;
}

void TestDocument::addToCounters(Counters& record) const {
  // Every receipt is counted, even of a kind that has no block.
  record.receipts += 1;
  if (isIncome(kind)) {
    record.cash += cash;
  } else {
    // Taking out more than the drawer holds stops at zero: 500 in the drawer and 800 taken out
    // leave 0.
    record.cash -= std::min(record.cash, cash);
  }
  // Kinds at or above kCounterKinds have no block to add to.
  if (kind >= kCounterKinds) return;
  CounterBlock& b = record.blocks[kind];
  b.count += 1;
  b.total += total;
  b.cash += cash;
  b.cashless += cashless;
}

void TestDocument::addToGrossTotals(GrossTotals& record) const {
  record.receipts += 1;
  if (kind >= kCounterKinds) return;
  GrossBlock& b = record.blocks[kind];
  b.count += 1;
  b.total += total;
  b.cash += cash;
  b.cashless += cashless;
}

void TestDocument::addToSectionTotals(SectionTotals& record) const {
  // Sections are numbered from 1: section 3 adds to amounts[2], and section 0 or one above
  // kSections adds nothing.
  if (section >= 1 && section <= SectionTotals::kSections) record.amounts[section - 1] += total;
}

void installTestDocuments() {
  // Each type code from kFiscalization to kCycleOpen, both included, gets the test maker.
  for (uint8_t type = doc_type::kFiscalization; type <= doc_type::kCycleOpen; ++type) {
    setDocumentMaker(type, &makeTest);
  }
}

TestDevice TestDevice::install(uint32_t regTime) {
  TestDevice device;
  device.key = std::string("0123456789ABCDEF", 16);
  device.model.initFactoryData("0012345678", device.key);
  device.reg = device.newRegistration(regTime, "7701234567");

  platform::Env& board = platform::env();
  // Each level of the directory chain down to 0-0050 is made in turn, before the EEPROM file is
  // opened.
  board.makeDirectory("/sys");
  board.makeDirectory("/sys/bus");
  board.makeDirectory("/sys/bus/i2c");
  board.makeDirectory("/sys/bus/i2c/devices");
  board.makeDirectory("/sys/bus/i2c/devices/0-0050");
  {
    auto file = board.open(paths::kEeprom, platform::OpenMode::Truncate);
    // The whole image starts as 0xFF, the erased state; only the key is written by hand here, the
    // model and registration through the eeprom functions below.
    const Bytes erased(eeprom::kSize, '\xFF');
    file->writeAt(0, erased.data(), erased.size());
    file->writeAt(eeprom::kDeviceKeyOffset, device.key.data(), device.key.size());
    // The file is flushed and closed at the end of this block, before writeModelData and
    // writeRegData write the same image.
    file->flush();
  }
  eeprom::writeModelData(device.model);
  eeprom::writeRegData(device.reg);
  // Loading last makes device_data's copies, key and registration match what was just written.
  eeprom::loadDeviceData();
  return device;
}

RegData TestDevice::newRegistration(uint32_t regTime, const std::string& inn) const {
  RegData r;
  r.setFiscalNumber("9999078900012345");
  r.setInn(inn);
  r.setUserName(toCp866("ООО \"Ромашка\""));
  r.setSettlementPlace(toCp866("Магазин №1"));
  r.setSettlementAddress(toCp866("г. Москва, ул. Тверская, 1"));
  r.setRegTime(regTime);
  // Sealed last, with the model's serial text and the device key, after every field is set.
  r.seal(model.serialText(), key);
  return r;
}

std::shared_ptr<TestDocument> makeTestDocument(uint8_t type, uint32_t now, uint16_t cycle) {
  Cashier cashier;
  cashier.number = 3;
  cashier.rights = Cashier::kRightSales;
  cashier.password = 1234;
  cashier.name = toCp866("Иванова");
  // Model and registration come from the loaded device data, so TestDevice::install must have run
  // first.
  auto model = std::make_shared<const ModelData>(device_data::modelDataCopy());
  auto reg = std::make_shared<const RegData>(device_data::regDataCopy());
  auto doc = std::make_shared<TestDocument>(type, model, reg, cashier);
  doc->cycleNumber = cycle;
  uint16_t missing = 0;
  // Empty close data leaves amount and the receipt sums at 0; the result and the missing tag are
  // not checked.
  doc->close(now, device_data::deviceKey(), "", missing);
  return doc;
}

}  // namespace testing_support
