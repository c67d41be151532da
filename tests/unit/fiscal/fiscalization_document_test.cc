// The fiscalization report: the registration it builds from the host's
// elements and close data, the order in which its close names what is
// missing, the seal, its sign, its stored record and restore, and its
// paper. The paper of a re-registration is pinned by a reviewed golden
// file; OKTA_UPDATE_GOLDEN=1 rewrites it instead.
#include "fiscal/fiscalization_document.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "fiscal/counters.h"
#include "printing/escpos.h"
#include "sim/escpos_decoder.h"
#include "tests/support/document_fixture.h"
#include "tests/support/paper.h"
#include "tests/support/test_util.h"

namespace {

using doc_testing::elementsOf;
using doc_testing::tagsOf;
using doc_testing::taxEntry;
using doc_testing::text;
using testing_support::hex;
using testing_support::paperLines;

// A 12-digit INN and a 16-digit fiscal number: both fill their fields.
const Bytes kInn = "770123456789";
const Bytes kFiscalNumber = "9999078900012345";
const Bytes kNumbers = kInn + kFiscalNumber;

// The registration a report replaces, with its own tax names: 1 and 2.
RegData replacedRegistration(const char* firstTaxName = "НДС 20%") {
  RegData reg;
  reg.setTax(0, taxEntry(1, 2000, toCp866(firstTaxName)));
  reg.setTax(1, taxEntry(1, 1000, toCp866("НДС 10%")));
  return reg;
}

// Counters since the previous registration with sales in cash and cashless,
// taxes of three tax numbers and a sale return.
Counters sinceEarlierRegistration() {
  Counters c;
  c.cycles = 12;
  c.deposits = 3;
  c.depositSum = 450000;
  c.withdrawals = 1;
  c.withdrawalSum = 70000;
  c.receipts = 40;
  c.cash = 123456;
  CounterBlock& sales = c.blocks[0];
  sales.count = 38;
  sales.total = 9876543;
  sales.cash = 6000000;
  sales.cashless = 3876543;
  sales.taxes[0] = 1646091;
  sales.taxes[1] = 12000;
  sales.taxes[2] = 500;
  CounterBlock& returns = c.blocks[2];
  returns.count = 2;
  returns.total = 30000;
  returns.cash = 30000;
  returns.taxes[0] = 5000;
  return c;
}

class Fiscalization : public doc_testing::DocumentFixture {
 protected:
  Fiscalization() : DocumentFixture(Cashier::kRightFiscal) {}

  std::shared_ptr<FiscalizationDocument> opened() {
    auto doc = std::make_shared<FiscalizationDocument>(device_data::modelData(), cashier);
    EXPECT_EQ(doc->open(""), rc::kOk);
    return doc;
  }
  uint32_t add(BaseWorkDocument& doc, const Tlv& element) {
    Bytes printed;
    const uint32_t result = doc.addData(element, printed);
    EXPECT_EQ(printed, "");
    return result;
  }
  // Everything a registration needs but the numbers of the close data.
  void fill(BaseWorkDocument& doc) {
    ASSERT_EQ(add(doc, text(11048, toCp866("ООО \"Василёк\""))), rc::kOk);
    ASSERT_EQ(add(doc, text(11187, toCp866("Магазин №2"))), rc::kOk);
    ASSERT_EQ(add(doc, text(11009, toCp866("г. Тверь, ул. Советская, 5"))), rc::kOk);
    ASSERT_EQ(add(doc, taxEntry(1, 2000, toCp866("НДС 20%")).toTlv(0)), rc::kOk);
    ASSERT_EQ(add(doc, taxEntry(1, 1000, toCp866("НДС 10%")).toTlv(1)), rc::kOk);
  }
  // A report filled and closed with both numbers.
  std::shared_ptr<FiscalizationDocument> closed() {
    auto doc = opened();
    fill(*doc);
    uint16_t missing = 0;
    EXPECT_EQ(close(*doc, kNumbers, missing), rc::kOk);
    return doc;
  }
  // Stored as the archive does it; a report is its own registration, so its
  // FD number is also the registration's.
  Bytes store(BaseWorkDocument& doc, uint32_t fd, DocDescriptor* descOut = nullptr) {
    return DocumentFixture::store(doc, fd, descOut, fd);
  }
  // A report rebuilt the way the archive reads one back: made by
  // createDocument with the device's registration (which it must not take),
  // the descriptor's fields, then every stored element.
  std::shared_ptr<FiscalizationDocument> restore(const Bytes& record, const DocDescriptor& desc) {
    auto doc = std::dynamic_pointer_cast<FiscalizationDocument>(created(doc_type::kFiscalization));
    EXPECT_NE(doc, nullptr);
    if (!doc) return nullptr;
    EXPECT_EQ(doc->regData().encode(), RegData().encode());
    readInto(*doc, record, &desc);
    return doc;
  }
};

// ---- building the registration

TEST_F(Fiscalization, StartsEmptyWhateverTheDeviceHolds) {
  ASSERT_TRUE(device_data::regData()->isValid());
  FrStatus::setCycleNumber(6);
  auto doc = opened();
  EXPECT_EQ(doc->type(), doc_type::kFiscalization);
  EXPECT_EQ(doc->regData().encode(), RegData().encode());
  EXPECT_EQ(doc->cycleNumber, 6);
  EXPECT_EQ(doc->title(), toCp866("Отчет о фискализации/перерегистрации"));
  EXPECT_EQ(doc->printHeader(), "");  // nothing is printed at the open
  EXPECT_EQ(doc->stateBytes(), hex("01"));
}

TEST_F(Fiscalization, TakesRegistrationElementsAndRefusesBadOnes) {
  struct Case {
    const char* name;
    Tlv element;
    uint32_t result;
  };
  const Bytes longest(255, 'A');
  const Case cases[] = {
      {"user name", text(11048, toCp866("ИП Петров")), rc::kOk},
      {"longest place", text(11187, longest), rc::kOk},
      {"address", text(11009, "Main St 1\nTown"), rc::kOk},
      {"empty user name", text(11048, ""), rc::kBadRegistrationElement},
      {"place of 256 bytes", text(11187, Bytes(256, 'P')), rc::kBadRegistrationElement},
      {"empty address", text(11009, ""), rc::kBadRegistrationElement},
      {"tax", taxEntry(2, 1800, "VAT").toTlv(4), rc::kOk},
      {"tax without a name",
       Tlv(uint16_t{13105}, TlvList{Tlv(13102, uint8_t{1}), Tlv(13103, uint16_t{2000})}),
       rc::kBadRegistrationElement},
      {"tax with an amount", taxEntry(1, 2000, "VAT").toTlvWithAmount(0, Decimal(100, int64_t{5})),
       rc::kBadRegistrationElement},
      {"tax that does not parse", text(13107, hex("2E3305")), rc::kBadRegistrationElement},
      {"cashier name", text(11021, toCp866("Петров")), rc::kOk},
      // The numbers come only with the close data.
      {"fiscal number element", text(11037, kFiscalNumber), rc::kElementNotAccepted},
      {"INN element", text(11018, kInn), rc::kElementNotAccepted},
      {"cycle", Tlv(11038, uint16_t{1}), rc::kElementNotAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = opened();
    const Bytes before = doc->regData().encode();
    ASSERT_EQ(add(*doc, c.element), c.result);
    const RegData& reg = doc->regData();
    if (c.result != rc::kOk || c.element.tag() == 11021) {
      EXPECT_EQ(reg.encode(), before);
      continue;
    }
    if (c.element.tag() >= 13105) {
      EXPECT_EQ(reg.fieldTlv(c.element.tag()), c.element);
    } else {
      EXPECT_EQ(reg.fieldTlv(c.element.tag()).value(), c.element.value());
    }
  }
  auto doc = opened();
  ASSERT_EQ(add(*doc, text(11021, toCp866("Петров"))), rc::kOk);
  EXPECT_EQ(doc->cashier().name, toCp866("Петров"));
}

TEST_F(Fiscalization, CloseNamesTheFirstMissingItemAndKeepsWhatItHas) {
  auto doc = opened();
  doc->cashier().name.clear();
  const Bytes badFiscalNumber = kInn + Bytes("12345") + Bytes(11, '\0');
  struct Step {
    const char* name;
    Tlv element;  // added before the close; tag 0: nothing
    Bytes closeData;
    uint16_t missing;
  };
  const Step steps[] = {
      {"nothing", Tlv(), "", 11021},
      {"cashier", text(11021, toCp866("Петров")), "", 11018},
      {"numbers of 27 bytes are ignored", Tlv(), kNumbers.substr(0, 27), 11018},
      {"numbers of 29 bytes are ignored", Tlv(), kNumbers + "0", 11018},
      {"short fiscal number", Tlv(), badFiscalNumber, 11037},
      {"both numbers", Tlv(), kNumbers, 11048},
      {"user name; the numbers stay", text(11048, "USER"), "", 11187},
      {"place", text(11187, "PLACE"), "", 11009},
      {"address", text(11009, "ADDRESS"), "", 13105},
      {"a tax that is not set does not count",
       Tlv(uint16_t{13105}, TlvList{Tlv(13104, std::string_view("NOKIND"))}), "", 13105},
      {"tax", taxEntry(0, 0, "NONE").toTlv(2), "", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.element.isValid()) {
      ASSERT_EQ(add(*doc, s.element), rc::kOk);
    }
    board.advance(60);
    uint16_t missing = 0;
    const uint32_t result = close(*doc, s.closeData, missing);
    EXPECT_EQ(result, s.missing == 0 ? rc::kOk : rc::kMissingData);
    EXPECT_EQ(missing, s.missing);
    EXPECT_EQ(doc->dateTime, board.now());  // set before the checks
    // The registration is stamped and sealed only once it is complete.
    EXPECT_EQ(doc->regData().regTime(), s.missing == 0 ? board.now() : 0u);
  }
  EXPECT_EQ(doc->regData().inn(), kInn + '\0');
  EXPECT_EQ(doc->regData().fiscalNumber(), kFiscalNumber + '\0');
  EXPECT_TRUE(doc->regData().verify(device.model.serialText(), device.key));
}

TEST_F(Fiscalization, NumbersNeedTenDigitsThenDigitsOrPadding) {
  struct Case {
    const char* name;
    Bytes inn;           // 12 bytes
    Bytes fiscalNumber;  // 16 bytes
    uint16_t missing;
  };
  const Bytes nul2(2, '\0');
  const Bytes fn10 = kFiscalNumber.substr(0, 10);
  const Case cases[] = {
      {"full numbers", kInn, kFiscalNumber, 0},
      {"10-digit INN", "7701234567" + nul2, kFiscalNumber, 0},
      {"11-digit INN", "77012345678" + Bytes(1, '\0'), kFiscalNumber, 0},
      {"9-digit INN", "770123456" + Bytes(3, '\0'), kFiscalNumber, 11018},
      {"letter in the INN's first ten", "77012X4567" + nul2, kFiscalNumber, 11018},
      {"letter in the INN's last two", "7701234567A" + Bytes(1, '\0'), kFiscalNumber, 11018},
      {"10-digit fiscal number", kInn, fn10 + Bytes(6, '\0'), 0},
      {"9-digit fiscal number", kInn, fn10.substr(0, 9) + Bytes(7, '\0'), 11037},
      // Hidden behind a NUL from the text, but stored all the same.
      {"letter after the padding", kInn, fn10 + Bytes(1, '\0') + "X" + Bytes(4, '\0'), 11037},
      {"blank in the fiscal number", kInn, fn10 + "12 456", 11037},
      // The INN is checked first.
      {"both bad", "12345" + Bytes(7, '\0'), "12345" + Bytes(11, '\0'), 11018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.inn.size() + c.fiscalNumber.size(), 28u);
    auto doc = opened();
    fill(*doc);
    uint16_t missing = 0;
    EXPECT_EQ(close(*doc, c.inn + c.fiscalNumber, missing),
              c.missing == 0 ? rc::kOk : rc::kMissingData);
    EXPECT_EQ(missing, c.missing);
  }
}

TEST_F(Fiscalization, ANegativeTimeCannotBeSealed) {
  auto doc = opened();
  fill(*doc);
  for (uint32_t now : {0x80000000u, 0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(now);
    board.setNow(now);
    uint16_t missing = 0;
    EXPECT_EQ(close(*doc, kNumbers, missing), rc::kRegistrationInvalid);
    EXPECT_EQ(missing, 0);
    EXPECT_FALSE(doc->regData().isValid());
  }
  // The report stays open: with a sane clock it closes.
  board.setNow(1700000000);
  uint16_t missing = 0;
  ASSERT_EQ(close(*doc, "", missing), rc::kOk);
  const RegData& reg = doc->regData();
  EXPECT_EQ(reg.regTime(), 1700000000u);
  EXPECT_EQ(reg.checkValue(), reg.computeCheckValue(device.model.serialText(), device.key));
  EXPECT_TRUE(reg.verify(device.model.serialText(), device.key));
}

// ---- sign, reply, clone

TEST_F(Fiscalization, SignsTheRegistrationCycleAndTimeTheSameOnEveryAttempt) {
  FrStatus::setCycleNumber(0x0102);
  auto doc = closed();
  const Bytes first = store(*doc, 9);
  Bytes expected;
  le::putU32(expected, doc->regData().checkValue());
  expected += hex("02010000 00F15365");  // cycle widened to 4 bytes, time
  EXPECT_EQ(doc->signData(), expected);
  const uint32_t sign = doc->fiscalSign;
  EXPECT_EQ(sign, crc32(device.key + device.model.serialText() + expected));
  EXPECT_TRUE(doc->verifySign(device.key, device.model.serialText()));

  // A store that failed after finalize is retried under the same number.
  EXPECT_EQ(store(*doc, 9), first);
  EXPECT_EQ(doc->fiscalSign, sign);
  Bytes reply = hex("09000000");
  le::putU32(reply, sign);
  le::putU32(reply, doc->dateTime);
  EXPECT_EQ(doc->closeReply(), reply);

  // Without the key there is no sign, not even the earlier one.
  EXPECT_FALSE(doc->computeSign("", device.model.serialText()));
  EXPECT_EQ(doc->fiscalSign, 0u);
}

TEST_F(Fiscalization, SealsARegistrationThatIsNotValidBeforeSigning) {
  auto doc = closed();
  const uint32_t checkValue = doc->regData().checkValue();
  RegData unsealed = doc->regData();
  ASSERT_TRUE(unsealed.decode(unsealed.encode().replace(RegData::kCheckOffset, 4, 4, '\0')));
  doc->regData() = unsealed;
  ASSERT_FALSE(doc->regData().isValid());
  ASSERT_TRUE(doc->computeSign(device.key, device.model.serialText()));
  EXPECT_EQ(doc->regData().checkValue(), checkValue);

  // Model data of another device (or another key) cannot sign.
  auto foreign = closed();
  ModelData other = device.model;
  other.initFactoryData("0012345679", device.key);
  other.checkValue ^= 1;
  foreign->modelData() = other;
  Bytes record;
  DocDescriptor desc;
  EXPECT_FALSE(finalize(*foreign, 9, 9, device.key, 8192, record, desc));
  EXPECT_EQ(foreign->fiscalSign, 0u);
}

TEST_F(Fiscalization, APreviewOfACloneLeavesTheReportAsItWas) {
  auto doc = opened();
  fill(*doc);
  doc->sinceRegistration = sinceEarlierRegistration();
  auto preview = std::dynamic_pointer_cast<FiscalizationDocument>(doc->clone());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->storedTlv(), doc->storedTlv());
  EXPECT_EQ(preview->sinceRegistration, doc->sinceRegistration);

  uint16_t missing = 0;
  ASSERT_EQ(close(*preview, kNumbers, missing), rc::kOk);
  Bytes record;
  DocDescriptor desc;
  // Numbered but signed without the key: never complete, its sign stays 0.
  EXPECT_FALSE(finalize(*preview, 5, 5, "", 0, record, desc));
  EXPECT_EQ(preview->fiscalSign, 0u);
  EXPECT_EQ(paperLines(preview->printFooter(true)).at(4), "ФП 0000000000");

  EXPECT_EQ(doc->regData().inn(), "");
  EXPECT_EQ(doc->regData().regTime(), 0u);
  EXPECT_EQ(doc->fdNumber, 0u);
}

// ---- stored record and restore

TEST_F(Fiscalization, StoredRecordHoldsTheRegistrationThenTheCounters) {
  for (bool attached : {false, true}) {
    SCOPED_TRACE(attached);
    auto doc = closed();
    if (attached) doc->sinceRegistration = sinceEarlierRegistration();
    const std::vector<Tlv> elements = elementsOf(store(*doc, attached ? 7 : 1));
    std::vector<uint16_t> expected = {11040, 12117, 11021, 11012, 11077, 11037, 11018,
                                      11048, 11187, 11009, 11041, 13105, 13106};
    if (attached) expected.push_back(11158);
    EXPECT_EQ(tagsOf(elements), expected);
    EXPECT_EQ(elements[5].value(), kFiscalNumber + '\0');  // the text form of a full field
    EXPECT_EQ(elements[6].value(), kInn + '\0');
    if (attached) {
      EXPECT_EQ(elements.back(), countersToTlv(sinceEarlierRegistration(), false));
    }
  }
}

TEST_F(Fiscalization, RestoredReportEqualsTheStoredOneAndItsRegistrationVerifies) {
  struct Case {
    const char* name;
    bool attached;
    Bytes inn;
  };
  const Case cases[] = {{"re-registration, 12-digit INN", true, kInn},
                        {"first registration, 10-digit INN", false, Bytes("7701234567\0\0", 12)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrStatus::setCycleNumber(4);
    auto doc = opened();
    fill(*doc);
    // A name of 30 bytes keeps 29 in the registration.
    ASSERT_EQ(add(*doc, taxEntry(2, 1800, Bytes(30, 'T')).toTlv(4)), rc::kOk);
    ASSERT_EQ(add(*doc, text(11021, toCp866("Петров"))), rc::kOk);
    doc->regData().setStorageNumber(0x0A0B0C0D);
    uint16_t missing = 0;
    ASSERT_EQ(close(*doc, c.inn + kFiscalNumber, missing), rc::kOk);
    if (c.attached) doc->sinceRegistration = sinceEarlierRegistration();
    DocDescriptor desc;
    const Bytes record = store(*doc, c.attached ? 31 : 1, &desc);

    auto restored = restore(record, desc);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->storedTlv(), record);
    EXPECT_EQ(restored->sinceRegistration, doc->sinceRegistration);
    EXPECT_EQ(restored->cashier().name, toCp866("Петров"));
    // The record has no check value: the registration is not valid until
    // sealed again, and then it is the one the report made.
    EXPECT_FALSE(restored->regData().isValid());
    EXPECT_EQ(paperLines(restored->printBody(nullptr)).at(0),
              "Отчет о фискализации/перерегистрации");
    EXPECT_EQ(paperLines(restored->printFooter(true)).at(0), "ДАТА 14.11.2023 22:13:20");
    ASSERT_TRUE(restored->resealRegData(device.key));
    EXPECT_EQ(restored->regData().encode(), doc->regData().encode());
    EXPECT_EQ(restored->regData().fiscalNumber(), kFiscalNumber + '\0');
    EXPECT_TRUE(restored->regData().verify(device.model.serialText(), device.key));
    EXPECT_EQ(restored->regData().tax(4).nameText(), Bytes(29, 'T'));
    EXPECT_TRUE(restored->isComplete());
    EXPECT_TRUE(restored->verifySign(device.key, device.model.serialText()));
    const RegData replaced = replacedRegistration();
    EXPECT_EQ(restored->printBody(&replaced), doc->printBody(&replaced));
    EXPECT_EQ(restored->printFooter(true), doc->printFooter(true));
  }
}

TEST_F(Fiscalization, StoredElementsRestoreTheirFieldsOrNothing) {
  auto doc = opened();
  doc->setStoredTag(Tlv(11041, uint16_t{5}));  // not 4 bytes: 0
  EXPECT_EQ(doc->regData().storageNumber(), 0u);
  doc->setStoredTag(Tlv(11041, uint32_t{0x01020304}));
  EXPECT_EQ(doc->regData().storageNumber(), 0x01020304u);
  doc->setStoredTag(Tlv(11012, uint32_t{1690000000}));
  EXPECT_EQ(doc->dateTime, 1690000000u);
  EXPECT_EQ(doc->regData().regTime(), 1690000000u);
  // A tax element that does not read leaves the entry as it was.
  doc->setStoredTag(text(13106, hex("2E3305")));
  EXPECT_EQ(doc->regData().taxBytes(1), RegData().taxBytes(1));
  // A text wider than its field even without a last NUL is not taken.
  doc->setStoredTag(text(11037, kFiscalNumber + "7"));
  EXPECT_EQ(doc->regData().fiscalNumber(), "");
  doc->setStoredTag(text(11018, "7701234567"));
  EXPECT_EQ(doc->regData().inn(), "7701234567");
}

// ---- paper

TEST_F(Fiscalization, PaperShowsTheNewRegistrationAndCountersOnlyWhenAttached) {
  auto doc = closed();
  store(*doc, 1);
  doc->fiscalSign = 305;
  const std::vector<std::string> header = {
      "ООО \"Василёк\"", "Магазин №2", "г. Тверь, ул. Советская, 5",
      "Отчет о фискализации/перерегистрации", "КАССИР Иванова"};
  const std::vector<std::string> footer = {"ИНН 770123456789",
                                           "ФН 9999078900012345",
                                           "ДАТА 14.11.2023 22:13:20",
                                           "ФД 1 ОКТА-80-Ф 0012345678",
                                           "ФП 0000000305",
                                           "",
                                           "[cut]"};
  // The first registration of an archive: nothing between header and footer.
  EXPECT_EQ(paperLines(doc->printBody(nullptr)), header);
  EXPECT_EQ(paperLines(doc->printFooter(true)), footer);

  // The sums were made under the replaced registration: its tax names, not
  // the report's own, and a number where it had none.
  doc->sinceRegistration = sinceEarlierRegistration();
  const RegData replaced = replacedRegistration("НДС 18%");
  const std::vector<std::string> body = paperLines(doc->printBody(&replaced));
  ASSERT_GT(body.size(), header.size());
  EXPECT_EQ(std::vector<std::string>(body.begin(), body.begin() + 5), header);
  EXPECT_EQ(body[5], "ИТОГО С ПОСЛЕДНЕЙ РЕГИСТРАЦИИ");
  EXPECT_EQ(body[6], "СМЕН 12");
  const auto has = [&](const std::string& line) {
    return std::find(body.begin(), body.end(), line) != body.end();
  };
  EXPECT_TRUE(has("НДС 18% 16460.91"));
  EXPECT_FALSE(has("НДС 20% 16460.91"));
  EXPECT_TRUE(has("НАЛОГ 3 5.00"));
  const std::vector<std::string> unnamed = paperLines(doc->printBody(nullptr));
  EXPECT_NE(std::find(unnamed.begin(), unnamed.end(), "НАЛОГ 1 16460.91"), unnamed.end());
}

TEST_F(Fiscalization, ReRegistrationPaperMatchesTheGoldenFile) {
  auto doc = closed();
  doc->sinceRegistration = sinceEarlierRegistration();  // attached by the archive store
  store(*doc, 158);
  const RegData replaced = replacedRegistration();

  // At the open the report prints nothing; the rest follows the store.
  testing_support::expectGoldenPaper(
      "fiscalization.txt", doc->printHeader() + doc->printBody(&replaced) + doc->printFooter(true));
}

}  // namespace
