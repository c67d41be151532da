// The document model every fiscal document shares: open data, stored records
// and their restore, the fiscal sign, completeness, the common printout, the
// descriptor finalize builds for the archive, and the maker table.
#include "fiscal/base_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "tests/support/test_util.h"

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "fiscal/archive_close_doc.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/cycle_documents.h"
#include "fiscal/fiscalization_document.h"
#include "fiscal/receipt_doc.h"
#include "printing/escpos.h"
#include "tests/support/document_fixture.h"

namespace {

using doc_testing::elementsOf;
using testing_support::hex;

// Seals both model and registration data and also signs documents; tests flip single bits in
// copies to get a key that fails.
const Bytes kKey = hex("000102030405060708090A0B0C0D0E0F");
const Bytes kSerial = "0123456789";
// Tags read and written only by TestCashIn's own stored-record code.
constexpr uint16_t kAmountTag = 12005;
constexpr uint16_t kNoteTag = 12006;

// A small cash deposit: the common base plus an amount, and a free note that
// lets a test grow the stored record.
class TestCashIn : public BaseWorkDocument {
 public:
  using BaseWorkDocument::BaseWorkDocument;

  // Set by close from eight bytes of close data; zero means not yet given and makes close fail.
  uint64_t amount = 0;  // kopecks
  // Stored only when non-empty, so an empty note leaves the record unchanged; the size-limit test
  // grows the record through it.
  Bytes note;

  Bytes title() const override { return toCp866("Внесение"); }
  // Starts from a blank document of the same type with no model or registration data, and relies
  // on copyTo to bring every field across, the base ones included.
  std::shared_ptr<BaseDocument> clone() const override {
    return copyTo(std::make_shared<TestCashIn>(type(), nullptr, nullptr, Cashier{}));
  }
  // The base copy runs first. The amount and note are copied only when the target is a TestCashIn
  // of the same type, so a target of another type keeps its own values.
  std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const override {
    std::shared_ptr<BaseDocument> out = BaseWorkDocument::copyTo(other);
    auto* same = dynamic_cast<TestCashIn*>(out.get());
    if (same != nullptr && same->type() == type()) {
      same->amount = amount;
      same->note = note;
    }
    return out;
  }
  // beginClose sets the time and checks the cashier name before anything else. Close data of
  // exactly eight bytes is a little-endian amount and any other length keeps the current one; a
  // zero amount reports kAmountTag as missing.
  uint32_t close(uint32_t now, std::string_view, std::string_view closeData,
                 uint16_t& missingTag) override {
    const uint32_t result = beginClose(now, missingTag);
    if (result != rc::kOk) return result;
    if (closeData.size() == 8) amount = le::get<uint64_t>(closeData, 0);
    if (amount == 0) {
      missingTag = kAmountTag;
      return rc::kMissingData;
    }
    return rc::kOk;
  }
  // The cycle goes in two bytes and the amount as decimal text, so any change to the amount after
  // signing changes this data and fails verification.
  Bytes signData() const override {
    Bytes out;
    le::putU32(out, regData().checkValue());
    le::putU16(out, cycleNumber);
    le::putU32(out, fdNumber);
    le::putU32(out, dateTime);
    out += std::to_string(amount);
    return out;
  }
  // The cycle element must stay two bytes wide, the only width the base reader takes for it, or a
  // restored document would lose its cycle.
  Bytes storedTlv() const override {
    Bytes out = BaseWorkDocument::storedTlv();
    Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
    Tlv(kAmountTag, amount).encodeTo(out);
    if (!note.empty()) Tlv(kNoteTag, note).encodeTo(out);
    return out;
  }
  // Own tags are handled first; every other tag, unknown ones included, goes to the base.
  void setStoredTag(const Tlv& element) override {
    if (element.tag() == kAmountTag) {
      amount = element.toUnsigned();
    } else if (element.tag() == kNoteTag) {
      note = element.value();
    } else {
      BaseWorkDocument::setStoredTag(element);
    }
  }
};

// Has the maker signature that setDocumentMaker takes, so tests can make createDocument return
// this class.
std::shared_ptr<BaseWorkDocument> makeTestCashIn(uint8_t type,
                                                 const std::shared_ptr<const ModelData>& model,
                                                 const std::shared_ptr<const RegData>& reg,
                                                 const Cashier& cashier) {
  return std::make_shared<TestCashIn>(type, model, reg, cashier);
}

std::shared_ptr<const ModelData> sealedModel() {
  return doc_testing::sealedModel(kSerial, kKey);
}

// Sealed with the same serial and key the signs use, so a sign checked against another serial or
// key fails.
std::shared_ptr<const RegData> sealedReg() {
  auto reg = std::make_shared<RegData>();
  EXPECT_TRUE(reg->setFiscalNumber("9999078900001234"));
  EXPECT_TRUE(reg->setInn("7701234567"));
  EXPECT_TRUE(reg->setUserName(toCp866("ООО ВЕКТОР")));
  EXPECT_TRUE(reg->setSettlementPlace(toCp866("МАГАЗИН")));
  // The newline makes the address print as two header lines.
  EXPECT_TRUE(reg->setSettlementAddress(toCp866("УЛ. САДОВАЯ 1\nКАЗАНЬ")));
  reg->setRegTime(1690000000);
  EXPECT_TRUE(reg->seal(kSerial, kKey));
  return reg;
}

Cashier cashier3() {
  return doc_testing::makeCashier(Cashier::kRightSales, "ИВАНОВА");
}

// A cash deposit by cashier 3 as it stands after a successful close.
std::shared_ptr<TestCashIn> closedCashIn() {
  auto doc =
      std::make_shared<TestCashIn>(doc_type::kCashIn, sealedModel(), sealedReg(), cashier3());
  // fdNumber, regFdNumber and fiscalSign stay 0 here; tests set them or let finalize do it.
  doc->cycleNumber = 4;
  doc->dateTime = 1700000000;
  doc->amount = 150000;
  return doc;
}

// Every piece occurs in the bytes, each after the end of the one before.
testing::AssertionResult inOrder(const Bytes& bytes, const std::vector<Bytes>& pieces) {
  // Each search starts past the end of the previous match, so a piece can't be found inside or
  // before the one before it.
  size_t at = 0;
  for (const Bytes& piece : pieces) {
    const size_t found = bytes.find(piece, at);
    if (found == Bytes::npos) {
      return testing::AssertionFailure()
             << "missing after byte " << at << ": " << cp866ToUtf8(piece);
    }
    at = found + piece.size();
  }
  return testing::AssertionSuccess();
}

bool endsWithCut(const Bytes& bytes) {
  // Checks the length first, so the tail offset can't underflow on a short buffer.
  return bytes.size() >= escpos::kFeedAndCut.size() &&
         bytes.compare(bytes.size() - escpos::kFeedAndCut.size(), Bytes::npos,
                       escpos::kFeedAndCut) == 0;
}

// ---- styles

TEST(DocStyle, EachStyleHasItsFontAndAttributesAndTheDefaultWidth) {
  struct Case {
    DocStyle style;
    uint8_t font;
    uint8_t attributes;
  };
  // Each style is checked against its font selector and attribute byte; all share the default
  // paper width and zero spacing.
  const Case cases[] = {
      {DocStyle::docPlain, 0, 0x00},    {DocStyle::docText, 1, 0x01},
      {DocStyle::docCentered, 1, 0x04}, {DocStyle::docTitle, 1, 0x0c},
      {DocStyle::docTotal, 0, 0x41},    {DocStyle::docSign, 0, 0x4c},
      {DocStyle::docPreview, 2, 0x0c},
  };
  for (const Case& c : cases) {
    const LineFormat f = docFormat(c.style);
    SCOPED_TRACE(static_cast<int>(c.style));
    EXPECT_EQ(f.fontSelector(), c.font);
    EXPECT_EQ(f.attributes(), c.attributes);
    EXPECT_EQ(f.paperWidth(), LineFormat::defaultPaperWidth());
    EXPECT_EQ(f.spacing(), 0);
  }
}

TEST(DocStyle, PrintLinesIsOneJobCutOnlyAtTheEndOfTheDocument) {
  // One command prefix covers every line, each line gets a trailing newline, and embedded newlines
  // pass through. The cut is appended only when the third argument is true.
  const Bytes plain = printLines(DocStyle::docPlain, {Bytes("A\nB"), Bytes("C")});
  EXPECT_EQ(plain, docFormat(DocStyle::docPlain).commandPrefix() + "A\nB\nC\n");
  const Bytes last = printLines(DocStyle::docPlain, {Bytes("A\nB"), Bytes("C")}, true);
  EXPECT_EQ(last, plain + Bytes(escpos::kFeedAndCut));
}

// ---- construction, open, data, replies

TEST(BaseDocument, NewDocumentCopiesItsDataOrTakesTheDefaults) {
  // Null model and registration pointers give default-constructed data, and with those defaults
  // the document cannot be stored.
  const TestCashIn bare(doc_type::kCashOut, nullptr, nullptr, cashier3());
  EXPECT_EQ(bare.type(), doc_type::kCashOut);
  EXPECT_EQ(bare.modelData(), ModelData());
  EXPECT_EQ(bare.modelData().modelNameText(), toCp866("ОКТА-80-Ф"));
  EXPECT_EQ(bare.regData(), RegData());
  EXPECT_EQ(bare.cashier(), cashier3());
  EXPECT_EQ(bare.cycleNumber, 0);
  EXPECT_EQ(bare.dateTime, 0u);
  EXPECT_EQ(bare.fiscalSign, 0u);
  EXPECT_EQ(bare.fdNumber, 0u);
  EXPECT_EQ(bare.regFdNumber, 0u);
  EXPECT_FALSE(bare.canStore());

  auto model = sealedModel();
  auto reg = sealedReg();
  const TestCashIn doc(doc_type::kCashIn, model, reg, cashier3());
  EXPECT_EQ(doc.modelData(), *model);
  EXPECT_EQ(doc.regData(), *reg);
  EXPECT_TRUE(doc.canStore());  // no sign and no numbers needed yet
}

TEST(BaseDocument, OpenDataMayReplaceTheCashierName) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t result;
    Bytes expectedName;
  };
  const Bytes tableName = cashier3().name;
  // Open data is a length byte followed by that many name bytes. Zero length keeps the table name,
  // and a length beyond the bytes present refuses with the name unchanged. Bytes after the name
  // are ignored.
  const Case cases[] = {
      {"empty", "", rc::kOk, tableName},
      {"zero length", hex("00 41 42"), rc::kOk, tableName},
      {"announces more than it carries", hex("05 41 42"), rc::kCashierNameShort, tableName},
      {"exact", hex("02 41 42"), rc::kOk, "AB"},
      {"bytes after the name ignored", hex("02 41 42 43 44"), rc::kOk, "AB"},
  };
  FrStatus::reset();
  // open takes the cycle number from the status; it is checked only for rows where open succeeds.
  FrStatus::setCycleNumber(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCashIn doc(doc_type::kCashIn, nullptr, nullptr, cashier3());
    EXPECT_EQ(doc.open(c.data), c.result);
    EXPECT_EQ(doc.cashier().name, c.expectedName);
    if (c.result == rc::kOk) {
      EXPECT_EQ(doc.cycleNumber, 12);
    }
  }
}

TEST(BaseDocument, AddDataAcceptsOnlyTheCashierName) {
  TestCashIn doc(doc_type::kCashIn, nullptr, nullptr, cashier3());
  Bytes text = "left over";
  // Only the cashier name element is taken. The output text is cleared on success, and refused
  // elements change nothing.
  EXPECT_EQ(doc.addData(Tlv(doc_tags::kCashierName, std::string_view("PETROV")), text), rc::kOk);
  EXPECT_EQ(doc.cashier().name, "PETROV");
  EXPECT_TRUE(text.empty());

  EXPECT_EQ(doc.addData(Tlv(doc_tags::kDateTime, uint32_t{5}), text), rc::kElementNotAccepted);
  EXPECT_EQ(doc.addData(Tlv(uint16_t{11059}, std::string_view("x")), text),
            rc::kElementNotAccepted);
  EXPECT_EQ(doc.cashier().name, "PETROV");
  EXPECT_EQ(doc.dateTime, 0u);
}

TEST(BaseDocument, CloseNeedsACashierNameAndSetsTheTimeFirst) {
  TestCashIn doc(doc_type::kCashIn, nullptr, nullptr, cashier3());
  doc.cashier().name.clear();
  uint16_t missing = 0;
  // The close data E8 03 followed by zeros is 1000 in eight little-endian bytes.
  EXPECT_EQ(doc.close(1700000100, kKey, hex("E803000000000000"), missing), rc::kMissingData);
  EXPECT_EQ(missing, doc_tags::kCashierName);
  EXPECT_EQ(doc.dateTime, 1700000100u);  // set before the check, kept after the refusal

  doc.cashier().name = "PETROV";
  missing = 0;
  EXPECT_EQ(doc.close(1700000200, kKey, hex("E803000000000000"), missing), rc::kOk);
  EXPECT_EQ(doc.dateTime, 1700000200u);
  EXPECT_EQ(doc.amount, 1000u);
}

TEST(BaseDocument, CloseReplyAndStateBytes) {
  auto doc = closedCashIn();
  doc->fdNumber = 0x01020304;
  doc->fiscalSign = 0xA0B0C0D0;
  // The reply is the FD number, the sign and the time, each as four little-endian bytes; 00F15365
  // is 1700000000.
  EXPECT_EQ(doc->closeReply(), hex("04030201 D0C0B0A0 00F15365"));
  // For this closed deposit the state is the single byte 05, the same as the first byte of its
  // stored record.
  EXPECT_EQ(doc->stateBytes(), hex("05"));
}

// ---- fiscal sign and completeness

TEST(FiscalSign, IsTheCrc32OfKeySerialAndSignData) {
  // With a known FD number the sign is computed and checked against the same key and serial; a
  // change to the key, the serial or the signed data all fail verification.
  auto doc = closedCashIn();
  doc->fdNumber = 15;
  ASSERT_TRUE(doc->computeSign(kKey, kSerial));
  EXPECT_EQ(doc->fiscalSign, crc32(kKey + kSerial + doc->signData()));
  EXPECT_NE(doc->fiscalSign, 0u);
  EXPECT_TRUE(doc->verifySign(kKey, kSerial));

  Bytes otherKey = kKey;
  otherKey[0] ^= 0x01;
  EXPECT_FALSE(doc->verifySign(otherKey, kSerial));
  EXPECT_FALSE(doc->verifySign(kKey, "0123456788"));  // registration sealed for another serial

  doc->amount += 1;  // signed data altered afterwards
  EXPECT_FALSE(doc->verifySign(kKey, kSerial));
}

// computeSign refuses when the registration was not sealed with this key, or is missing, and
// leaves the sign as it was: 0 in the first case, 77 in the second.
TEST(FiscalSign, NotMadeWhenTheDeviceDataDoNotVerify) {
  Bytes otherKey = kKey;
  otherKey[15] ^= 0x80;

  auto wrongKey = closedCashIn();
  EXPECT_FALSE(wrongKey->computeSign(otherKey, kSerial));
  EXPECT_EQ(wrongKey->fiscalSign, 0u);

  auto unregistered =
      std::make_shared<TestCashIn>(doc_type::kCashIn, sealedModel(), nullptr, cashier3());
  unregistered->fiscalSign = 77;
  EXPECT_FALSE(unregistered->computeSign(kKey, kSerial));
  EXPECT_EQ(unregistered->fiscalSign, 77u);  // unchanged
  EXPECT_FALSE(unregistered->verifySign(kKey, kSerial));
}

// Baseline: a closed deposit with its numbers set and a valid sign, asserted complete before any
// spoiling.
class Completeness : public testing::Test {
 protected:
  void SetUp() override {
    doc = closedCashIn();
    doc->fdNumber = 15;
    doc->regFdNumber = 1;
    ASSERT_TRUE(doc->computeSign(kKey, kSerial));
    ASSERT_TRUE(doc->isComplete());
  }
  std::shared_ptr<TestCashIn> doc;
};

TEST_F(Completeness, EveryConditionIsNeeded) {
  struct Case {
    const char* name;
    void (*spoil)(TestCashIn&);
  };
  const Case cases[] = {
      {"sign 0", [](TestCashIn& d) { d.fiscalSign = 0; }},
      {"fd number 0", [](TestCashIn& d) { d.fdNumber = 0; }},
      {"registration fd number 0", [](TestCashIn& d) { d.regFdNumber = 0; }},
      {"cashier without a name", [](TestCashIn& d) { d.cashier().name.clear(); }},
      {"cashier number 0", [](TestCashIn& d) { d.cashier().number = 0; }},
      {"cashier number 21", [](TestCashIn& d) { d.cashier().number = 21; }},
      {"cashier without rights", [](TestCashIn& d) { d.cashier().rights = 0; }},
      {"cashier without password", [](TestCashIn& d) { d.cashier().password = 0; }},
      {"model data without check value", [](TestCashIn& d) { d.modelData().checkValue = 0; }},
      {"registration not valid", [](TestCashIn& d) { d.regData() = RegData(); }},
  };
  // Each case spoils a clone, so the fixture document stays complete for the next row; cashier
  // numbers 0 and 21 both fail while 3 passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = std::static_pointer_cast<TestCashIn>(doc->clone());
    c.spoil(*copy);
    EXPECT_FALSE(copy->isComplete());
  }
}

TEST_F(Completeness, UnknownTypeIsNeverComplete) {
  // Even with numbers and a matching sign, types 0 and 8 are neither complete nor storable.
  for (uint8_t type : {uint8_t{0}, uint8_t{8}}) {
    TestCashIn other(type, sealedModel(), sealedReg(), cashier3());
    other.fdNumber = 15;
    other.regFdNumber = 1;
    other.fiscalSign = doc->fiscalSign;
    EXPECT_FALSE(other.isComplete()) << int{type};
    EXPECT_FALSE(other.canStore()) << int{type};
  }
}

// ---- copies

TEST(BaseDocument, CloneCopiesEveryFieldIncludingAttachedCounters) {
  auto doc = closedCashIn();
  doc->fdNumber = 15;
  doc->regFdNumber = 2;
  doc->fiscalSign = 305;
  // Optional counters travel with the clone, and one left unset stays unset.
  doc->cycleTotals = Counters{};
  doc->cycleTotals->receipts = 9;
  doc->grossTotals = GrossTotals{};
  doc->grossTotals->cycles = 4;

  auto copy = std::dynamic_pointer_cast<TestCashIn>(doc->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), doc.get());
  EXPECT_EQ(copy->type(), doc->type());
  EXPECT_EQ(copy->modelData(), doc->modelData());
  EXPECT_EQ(copy->regData(), doc->regData());
  EXPECT_EQ(copy->cashier(), doc->cashier());
  EXPECT_EQ(copy->cycleNumber, 4);
  EXPECT_EQ(copy->dateTime, 1700000000u);
  EXPECT_EQ(copy->fiscalSign, 305u);
  EXPECT_EQ(copy->fdNumber, 15u);
  EXPECT_EQ(copy->regFdNumber, 2u);
  EXPECT_EQ(copy->amount, 150000u);
  ASSERT_TRUE(copy->cycleTotals.has_value());
  EXPECT_EQ(copy->cycleTotals->receipts, 9u);
  EXPECT_FALSE(copy->sinceRegistration.has_value());
  ASSERT_TRUE(copy->grossTotals.has_value());
  EXPECT_EQ(copy->grossTotals->cycles, 4);
  EXPECT_EQ(copy->storedTlv(), doc->storedTlv());
}

TEST(BaseDocument, CopyToLeavesAnotherTypeAloneAndNoneAsNone) {
  auto doc = closedCashIn();
  doc->fdNumber = 15;
  // copyTo of nothing returns nothing; a target of another type is returned as it is, without the
  // deposit's fields.
  EXPECT_EQ(doc->copyTo(nullptr), nullptr);

  auto cashOut = std::make_shared<TestCashIn>(doc_type::kCashOut, nullptr, nullptr, Cashier{});
  auto back = doc->copyTo(cashOut);
  EXPECT_EQ(back, cashOut);
  EXPECT_EQ(cashOut->fdNumber, 0u);
  EXPECT_EQ(cashOut->dateTime, 0u);
  EXPECT_EQ(cashOut->amount, 0u);
  EXPECT_EQ(cashOut->cashier(), Cashier{});
}

// ---- stored record and restore

TEST(StoredRecord, TypeByteThenTheCommonElementsInOrder) {
  auto doc = closedCashIn();
  doc->fdNumber = 15;
  doc->regFdNumber = 2;
  doc->fiscalSign = 0xA0B0C0D0;
  // Sign 0xA0B0C0D0 is stored as D0C0B0A0 and time 1700000000 as 00F15365, both little-endian;
  // record byte 0 is the type code 5.
  const Bytes record = doc->storedTlv();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0], 5);

  const std::vector<Tlv> elements = elementsOf(record);
  ASSERT_GE(elements.size(), 5u);
  EXPECT_EQ(elements[0], Tlv(doc_tags::kFdNumber, uint32_t{15}));
  EXPECT_EQ(elements[1], Tlv(doc_tags::kRegFdNumber, uint32_t{2}));
  EXPECT_EQ(elements[2], Tlv(doc_tags::kCashierName, std::string_view(cashier3().name)));
  EXPECT_EQ(elements[3].tag(), doc_tags::kDateTime);
  EXPECT_EQ(elements[3].value(), hex("00F15365"));
  EXPECT_EQ(elements[4].tag(), doc_tags::kFiscalSign);
  EXPECT_EQ(elements[4].value(), hex("D0C0B0A0"));
}

TEST(StoredRecord, CashierNameIsStoredUpToItsFirst256Bytes) {
  // A 300-byte name is cut to its first 256 bytes, and a 256-byte name is kept whole.
  for (size_t length : {size_t{256}, size_t{300}}) {
    auto doc = closedCashIn();
    doc->cashier().name = Bytes(length, 'N');
    const std::vector<Tlv> elements = elementsOf(doc->storedTlv());
    ASSERT_GE(elements.size(), 3u);
    EXPECT_EQ(elements[2].value(), Bytes(256, 'N')) << length;
  }
}

class Restore : public testing::Test {
 protected:
  // Registering the maker makes createDocument build a TestCashIn for the deposit code; finalize
  // gives FD 15, registration FD 1 and a sign.
  void SetUp() override {
    setDocumentMaker(doc_type::kCashIn, makeTestCashIn);
    original = closedCashIn();
    Bytes record;
    DocDescriptor desc;
    ASSERT_TRUE(finalize(*original, 15, 1, kKey, 4096, record, desc));
    elements = elementsOf(record);
  }

  // The cashier is found by number with no name, so the stored name element must restore it.
  std::shared_ptr<BaseWorkDocument> restore(const std::vector<Tlv>& stored) {
    Cashier byNumber = cashier3();
    byNumber.name.clear();  // the name comes from the record
    auto doc = createDocument(doc_type::kCashIn, sealedModel(), sealedReg(), byNumber);
    EXPECT_NE(doc, nullptr);
    if (doc) {
      for (const Tlv& e : stored) doc->setStoredTag(e);
    }
    return doc;
  }

  std::shared_ptr<TestCashIn> original;
  std::vector<Tlv> elements;
};

TEST_F(Restore, StoredElementsGiveBackTheDocument) {
  auto doc = restore(elements);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->storedTlv(), original->storedTlv());
  EXPECT_EQ(doc->cycleNumber, 4);
  EXPECT_TRUE(doc->isComplete());
  EXPECT_TRUE(doc->verifySign(kKey, kSerial));
}

TEST_F(Restore, UnknownElementIsReportedOnceAndIgnored) {
  std::vector<Tlv> withUnknown = elements;
  // The unknown element sits between common ones. It is printed once to standard output with its
  // tag, length and uppercase hex, then skipped, and the record rebuilds unchanged.
  withUnknown.insert(withUnknown.begin() + 2,
                     Tlv(uint16_t{12999}, std::string_view("\x0a\x0b\xff")));

  testing::internal::CaptureStdout();
  auto doc = restore(withUnknown);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "setStoredTag UNKNOWN TAG 12999 3 0A0BFF\n");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->storedTlv(), original->storedTlv());
  EXPECT_TRUE(doc->isComplete());
}

// Each common element is read only in its own width: cycle in 2 bytes, FD, registration FD and
// sign in 4, and time in 4 or 8. A wrong width writes 0 rather than keeping the old value, so a
// 2-byte time turns 2 into 0.
TEST(StoredRecord, EachCommonElementIsReadOnlyInItsLength) {
  struct Case {
    const char* name;
    Tlv element;
    uint16_t cycle;
    uint32_t time;
    uint32_t fd;
    uint32_t sign;
    uint32_t regFd;
  };
  // Starting values: cycle 1, time 2, fd 3, sign 4, regFd 5.
  const Case cases[] = {
      {"cycle, 2 bytes", Tlv(doc_tags::kCycleNumber, uint16_t{700}), 700, 2, 3, 4, 5},
      {"cycle, 4 bytes", Tlv(doc_tags::kCycleNumber, uint32_t{700}), 0, 2, 3, 4, 5},
      {"time, 4 bytes", Tlv(doc_tags::kDateTime, uint32_t{1700000000}), 1, 1700000000, 3, 4, 5},
      {"time, 8 bytes", Tlv(doc_tags::kDateTime, std::string_view(hex("00F1536500000000"))), 1,
       1700000000, 3, 4, 5},
      {"time, 2 bytes", Tlv(doc_tags::kDateTime, uint16_t{9}), 1, 0, 3, 4, 5},
      {"fd, 4 bytes", Tlv(doc_tags::kFdNumber, uint32_t{40}), 1, 2, 40, 4, 5},
      {"fd, 2 bytes", Tlv(doc_tags::kFdNumber, uint16_t{40}), 1, 2, 0, 4, 5},
      {"sign, 4 bytes", Tlv(doc_tags::kFiscalSign, uint32_t{0xFFFFFFFF}), 1, 2, 3, 0xFFFFFFFF, 5},
      {"sign, 1 byte", Tlv(doc_tags::kFiscalSign, uint8_t{9}), 1, 2, 3, 0, 5},
      {"regFd, 4 bytes", Tlv(doc_tags::kRegFdNumber, uint32_t{8}), 1, 2, 3, 4, 8},
      {"regFd, 8 bytes", Tlv(doc_tags::kRegFdNumber, std::string_view(Bytes(8, '\1'))), 1, 2, 3, 4,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCashIn doc(doc_type::kCashIn, nullptr, nullptr, cashier3());
    doc.cycleNumber = 1;
    doc.dateTime = 2;
    doc.fdNumber = 3;
    doc.fiscalSign = 4;
    doc.regFdNumber = 5;
    doc.setStoredTag(c.element);
    EXPECT_EQ(doc.cycleNumber, c.cycle);
    EXPECT_EQ(doc.dateTime, c.time);
    EXPECT_EQ(doc.fdNumber, c.fd);
    EXPECT_EQ(doc.fiscalSign, c.sign);
    EXPECT_EQ(doc.regFdNumber, c.regFd);
  }
}

// ---- finalize and the descriptor

TEST(Finalize, CashInByCashier3GivesItsDescriptor) {
  auto doc = closedCashIn();
  Bytes record;
  DocDescriptor desc;
  // Finalize numbers the document, signs it, builds its record and fills a descriptor.
  ASSERT_TRUE(finalize(*doc, 15, 1, kKey, 0x123456789Aull, record, desc));

  EXPECT_EQ(doc->fdNumber, 15u);
  EXPECT_EQ(doc->regFdNumber, 1u);
  EXPECT_TRUE(doc->verifySign(kKey, kSerial));
  EXPECT_EQ(record, doc->storedTlv());  // the record holds the sign

  // The descriptor is 64 bytes. Type is at 0, FD at 1, time at 5, cycle at 9, sign at 11, and byte
  // 15 holds 3. Then come record size at 16, the 8-byte value passed to finalize at 18, CRC-16 of
  // the record at 26 and registration FD at 28. Zeros fill up to 38, CRC-16 of bytes 0 to 37 sits
  // at 38, and zeros fill the rest.
  const Bytes bytes = desc.encode();
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(le::getU32(bytes, 1), 15u);
  EXPECT_EQ(le::getU32(bytes, 5), 1700000000u);
  EXPECT_EQ(le::getU16(bytes, 9), 4);
  EXPECT_EQ(le::getU32(bytes, 11), doc->fiscalSign);
  EXPECT_EQ(bytes[15], 3);
  EXPECT_EQ(le::getU16(bytes, 16), record.size());
  EXPECT_EQ(le::get<uint64_t>(bytes, 18), 0x123456789Aull);
  EXPECT_EQ(le::getU16(bytes, 26), crc16(record));
  EXPECT_EQ(le::getU32(bytes, 28), 1u);
  EXPECT_EQ(bytes.substr(32, 6), Bytes(6, '\0'));
  EXPECT_EQ(le::getU16(bytes, 38), crc16(bytes.substr(0, 38)));
  EXPECT_EQ(bytes.substr(40), Bytes(24, '\0'));
}

TEST(Finalize, WrongKeyLeavesTheSignZeroAndFails) {
  auto doc = closedCashIn();
  Bytes otherKey = kKey;
  otherKey[3] ^= 0x10;
  Bytes record = "untouched";
  DocDescriptor desc;
  // A failed sign leaves the record and the descriptor as they were.
  EXPECT_FALSE(finalize(*doc, 15, 1, otherKey, 0, record, desc));
  EXPECT_EQ(doc->fiscalSign, 0u);
  EXPECT_EQ(record, "untouched");
  EXPECT_EQ(desc, DocDescriptor{});
}

TEST(Finalize, IncompleteDocumentFails) {
  auto unnamed = closedCashIn();
  unnamed->cashier().name.clear();
  Bytes record;
  DocDescriptor desc;
  // Without a cashier name, or with registration FD 0, finalize refuses.
  EXPECT_FALSE(finalize(*unnamed, 15, 1, kKey, 0, record, desc));

  auto noRegistration = closedCashIn();
  EXPECT_FALSE(finalize(*noRegistration, 15, 0, kKey, 0, record, desc));
}

TEST(Finalize, RecordMayFillButNotExceedTheStoredSizeLimit) {
  auto probe = closedCashIn();
  probe->note = "x";
  probe->fdNumber = 15;
  probe->regFdNumber = 1;
  // The overhead is the record size with a one-byte note, minus that byte. A note of
  // kMaxStoredSize - overhead bytes then fills the record exactly, and one more byte makes
  // finalize refuse.
  const size_t overhead = probe->storedTlv().size() - 1;

  for (size_t extra : {size_t{0}, size_t{1}}) {
    auto doc = closedCashIn();
    doc->note = Bytes(BaseWorkDocument::kMaxStoredSize - overhead + extra, 'x');
    Bytes record;
    DocDescriptor desc;
    EXPECT_EQ(finalize(*doc, 15, 1, kKey, 0, record, desc), extra == 0) << extra;
    if (extra == 0) {
      EXPECT_EQ(record.size(), BaseWorkDocument::kMaxStoredSize);
    }
  }
}

// ---- printout

class Printout : public testing::Test {
 protected:
  void SetUp() override {
    // The footer prints local time, so the zone is fixed to UTC to make the expected date text
    // hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Printout, HeaderRegistrationLinesTitleAndCashier) {
  auto doc = closedCashIn();
  const Bytes header = doc->printHeader();
  // Registration lines come first, with the two address lines separate, then the centred title and
  // the cashier line.
  EXPECT_TRUE(inOrder(
      header,
      {toCp866("ООО ВЕКТОР"), toCp866("МАГАЗИН"), toCp866("УЛ. САДОВАЯ 1"), toCp866("КАЗАНЬ"),
       // The title is centred: padding stands between its prefix and its text.
       docFormat(DocStyle::docTitle).commandPrefix(), toCp866("Внесение"),
       docFormat(DocStyle::docText).commandPrefix() + toCp866("КАССИР"), toCp866("ИВАНОВА")}));
  EXPECT_FALSE(endsWithCut(header));

  const TestCashIn unregistered(doc_type::kCashIn, sealedModel(), nullptr, cashier3());
  const Bytes bare = unregistered.printHeader();
  EXPECT_EQ(bare.find(toCp866("МАГАЗИН")), Bytes::npos);
  // Without registration data the header starts with the title's command prefix.
  EXPECT_EQ(bare.rfind(docFormat(DocStyle::docTitle).commandPrefix(), 0), 0u);
}

TEST_F(Printout, FooterNumbersDateFdAndZeroPaddedSign) {
  auto doc = closedCashIn();
  doc->fdNumber = 15;
  doc->fiscalSign = 305;
  // The sign prints zero-padded to ten digits, so 305 shows as 0000000305; the cut appears only
  // when the argument is true, and only at the end.
  const Bytes footer = doc->printFooter(true);
  EXPECT_TRUE(
      inOrder(footer, {toCp866("ИНН"), "7701234567", toCp866("ФН"), "9999078900001234",
                       docFormat(DocStyle::docPlain).commandPrefix() + toCp866("ДАТА"),
                       "14.11.2023 22:13:20", toCp866("ФД 15 "), toCp866("ОКТА-80-Ф 0123456789"),
                       docFormat(DocStyle::docSign).commandPrefix(), toCp866("ФП 0000000305")}));
  EXPECT_TRUE(endsWithCut(footer));
  EXPECT_EQ(footer.find(escpos::kFeedAndCut), footer.size() - escpos::kFeedAndCut.size());

  const Bytes notLast = doc->printFooter(false);
  EXPECT_FALSE(endsWithCut(notLast));
  EXPECT_EQ(notLast.find(escpos::kFeedAndCut), Bytes::npos);
}

TEST_F(Printout, LargestSignPrintsItsTenDigits) {
  const TestCashIn doc(doc_type::kCashIn, nullptr, nullptr, cashier3());
  TestCashIn signedDoc = doc;
  // 0xFFFFFFFF is 4294967295, exactly ten digits, so no padding is added.
  signedDoc.fiscalSign = 0xFFFFFFFF;
  const Bytes footer = signedDoc.printFooter(false);
  EXPECT_NE(footer.find(toCp866("ФП 4294967295")), Bytes::npos);
  // Without registration data there are no INN and FN lines.
  EXPECT_EQ(footer.find(toCp866("ИНН")), Bytes::npos);
  EXPECT_TRUE(inOrder(footer, {toCp866("ФД 0 "), toCp866("ОКТА-80-Ф")}));
}

// ---- maker table

TEST(CreateDocument, EveryTypeCodeMakesTheDevicesKind) {
  auto model = sealedModel();
  auto reg = sealedReg();
  // Each code from kFiscalization to kCycleOpen gets the device's own class; codes not named in
  // the check must build a CashCtrlDocument.
  for (uint8_t type = doc_type::kFiscalization; type <= doc_type::kCycleOpen; ++type) {
    auto doc = createDocument(type, model, reg, cashier3());
    ASSERT_NE(doc, nullptr) << int{type};
    EXPECT_EQ(doc->type(), type);
    const BaseWorkDocument* d = doc.get();
    const bool rightClass =
        type == doc_type::kFiscalization  ? !!dynamic_cast<const FiscalizationDocument*>(d)
        : type == doc_type::kCycleClose   ? !!dynamic_cast<const CloseCycleDoc*>(d)
        : type == doc_type::kReceipt      ? !!dynamic_cast<const ReceiptDoc*>(d)
        : type == doc_type::kArchiveClose ? !!dynamic_cast<const ArchiveCloseDoc*>(d)
        : type == doc_type::kCycleOpen    ? !!dynamic_cast<const CycleOpenDocument*>(d)
                                          : !!dynamic_cast<const CashCtrlDocument*>(d);
    EXPECT_TRUE(rightClass) << int{type};
  }
}

TEST(CreateDocument, NoneForUnknownCodesOrWithoutAMaker) {
  // setDocumentMaker changes a table shared by the whole test run, and a null maker removes the
  // entry. Codes 0, 8 and 255 give no document even with a maker registered.
  setDocumentMaker(doc_type::kCashIn, makeTestCashIn);
  setDocumentMaker(doc_type::kCashIn, nullptr);  // a maker taken away again
  EXPECT_EQ(createDocument(doc_type::kCashIn, nullptr, nullptr, cashier3()), nullptr);
  for (uint8_t type : {uint8_t{0}, uint8_t{8}, uint8_t{255}}) {
    setDocumentMaker(type, makeTestCashIn);
    EXPECT_EQ(createDocument(type, nullptr, nullptr, cashier3()), nullptr) << int{type};
  }
}

TEST(CreateDocument, MakerGivesADocumentOfThatCodeWithCopiedData) {
  setDocumentMaker(doc_type::kCashIn, makeTestCashIn);
  setDocumentMaker(doc_type::kCashOut, makeTestCashIn);
  auto model = sealedModel();
  auto reg = sealedReg();
  // Both codes use the test maker, yet each document still gets its own type and the data passed
  // in.
  for (uint8_t type : {doc_type::kCashIn, doc_type::kCashOut}) {
    auto doc = createDocument(type, model, reg, cashier3());
    ASSERT_NE(doc, nullptr) << int{type};
    EXPECT_NE(dynamic_cast<TestCashIn*>(doc.get()), nullptr);
    EXPECT_EQ(doc->type(), type);
    EXPECT_EQ(doc->modelData(), *model);
    EXPECT_EQ(doc->regData(), *reg);
    EXPECT_EQ(doc->cashier(), cashier3());
  }
}

TEST(CreateDocument, FiscalizationStartsWithEmptyRegistrationData) {
  setDocumentMaker(doc_type::kFiscalization, makeTestCashIn);
  // A fiscalization document starts with empty registration data whatever is passed in, and keeps
  // the model data.
  auto doc = createDocument(doc_type::kFiscalization, sealedModel(), sealedReg(), cashier3());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->type(), doc_type::kFiscalization);
  EXPECT_EQ(doc->regData(), RegData());
  EXPECT_TRUE(doc->modelData().isValid());
}

}  // namespace
