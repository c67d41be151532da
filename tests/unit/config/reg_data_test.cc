// The registration data record: stored layout, the text-form rule, validity,
// check value, TLV forms and printed lines.
#include "config/reg_data.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include "encoding/cp866.h"
#include "printing/escpos.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

using testing_support::hex;

const Bytes kSealKey = hex("000102030405060708090A0B0C0D0E0F");

TaxEntry tax(uint8_t kind, uint16_t rate, std::string_view name) {
  TaxEntry t;
  t.setKind(kind);
  t.setRate(rate);
  t.setName(name);
  return t;
}

// A complete registration with a 12-digit INN, sealed for serial 0123456789.
RegData registered() {
  RegData r;
  EXPECT_TRUE(r.setFiscalNumber("0000000000000001"));
  EXPECT_TRUE(r.setInn("123456789012"));
  EXPECT_TRUE(r.setUserName("USER"));
  EXPECT_TRUE(r.setSettlementPlace("PLACE"));
  EXPECT_TRUE(r.setSettlementAddress("STREET 1\nTOWN"));
  r.setRegTime(1700000000);
  r.setStorageNumber(0x01020304);
  r.setTax(1, tax(1, 2000, "VAT"));
  r.seal("0123456789", kSealKey);
  return r;
}

TEST(RegData, DefaultRecordIsZeroWithEveryTaxNotSet) {
  const Bytes stored = RegData().encode();
  ASSERT_EQ(stored.size(), 968u);
  Bytes expected(968, '\0');
  for (size_t i = 0; i < 5; ++i) expected[796 + 32 * i + 1] = '\xC0';
  EXPECT_EQ(stored, expected);
  EXPECT_FALSE(RegData().isValid());
}

TEST(RegData, FieldsLandAtTheirOffsetsAndDecodeBack) {
  const RegData r = registered();
  const Bytes s = r.encode();
  ASSERT_EQ(s.size(), 968u);
  EXPECT_EQ(s.substr(0, 16), "0000000000000001");
  EXPECT_EQ(s.substr(16, 12), "123456789012");
  EXPECT_EQ(s.substr(28, 5), Bytes("USER\0", 5));
  EXPECT_EQ(s.substr(284, 6), Bytes("PLACE\0", 6));
  EXPECT_EQ(s.substr(540, 14), Bytes("STREET 1\nTOWN\0", 14));
  EXPECT_EQ(s.substr(796 + 32, 5), Bytes("\xD0\x47VAT", 5));  // kind 1 rate 2000: 0x47D0
  EXPECT_EQ(s.substr(956, 4), hex("00F15365"));               // 1700000000
  EXPECT_EQ(s.substr(960, 4), hex("04030201"));
  EXPECT_EQ(le::getU32(s, 964), r.checkValue());

  RegData back;
  ASSERT_TRUE(back.decode(s));
  EXPECT_EQ(back.encode(), s);
  EXPECT_EQ(back, r);
  EXPECT_FALSE(back.decode(s.substr(0, 967)));
}

TEST(RegData, FullWidthTextsGainOneNul) {
  RegData r;
  ASSERT_TRUE(r.setInn("123456789012"));
  EXPECT_EQ(r.inn(), Bytes("123456789012\0", 13));
  ASSERT_TRUE(r.setInn("1234567890"));
  EXPECT_EQ(r.inn(), "1234567890");
  ASSERT_TRUE(r.setUserName(Bytes(256, 'N')));
  EXPECT_EQ(r.userName(), Bytes(256, 'N') + '\0');
}

TEST(RegData, SettersRefuseTextsWiderThanTheirField) {
  RegData r;
  ASSERT_TRUE(r.setFiscalNumber("12345"));
  EXPECT_FALSE(r.setFiscalNumber(Bytes(17, '1')));
  EXPECT_EQ(r.fiscalNumber(), "12345");
  EXPECT_FALSE(r.setInn("1234567890123"));
  EXPECT_FALSE(r.setUserName(Bytes(257, 'x')));
  EXPECT_FALSE(r.setSettlementPlace(Bytes(257, 'x')));
  EXPECT_FALSE(r.setSettlementAddress(Bytes(257, 'x')));
  // A shorter text clears what a longer one left behind.
  ASSERT_TRUE(r.setFiscalNumber("9"));
  EXPECT_EQ(r.fiscalNumber(), "9");
}

TEST(RegData, CheckValueUsesTheThirteenCharacterInnText) {
  RegData r = registered();
  // CRC-32 of the 16-digit fiscal number plus NUL, "123456789012" plus NUL,
  // the serial and the key: both fields are full, so both texts gain a NUL.
  EXPECT_EQ(r.checkValue(), 0x02FCF895u);
  EXPECT_TRUE(r.verify("0123456789", kSealKey));
  EXPECT_FALSE(r.verify("0123456788", kSealKey));
  Bytes otherKey = kSealKey;
  otherKey[0] ^= 0x80;
  EXPECT_FALSE(r.verify("0123456789", otherKey));

  r.setRegTime(0);  // not valid any more: verify refuses whatever the check value
  EXPECT_FALSE(r.verify("0123456789", kSealKey));
}

struct RegValidityCase {
  const char* name;
  void (*change)(RegData&);
  bool valid;
};

class RegDataValidity : public ::testing::TestWithParam<RegValidityCase> {};

TEST_P(RegDataValidity, NeedsTextsCheckValueAndAPositiveTime) {
  RegData r = registered();
  GetParam().change(r);
  EXPECT_EQ(r.isValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegDataValidity,
    ::testing::Values(
        RegValidityCase{"Complete", [](RegData&) {}, true},
        RegValidityCase{"NoFiscalNumber", [](RegData& r) { r.setFiscalNumber(""); }, false},
        RegValidityCase{"NoInn", [](RegData& r) { r.setInn(""); }, false},
        RegValidityCase{"NoUserName", [](RegData& r) { r.setUserName(""); }, false},
        RegValidityCase{"NoPlace", [](RegData& r) { r.setSettlementPlace(""); }, false},
        RegValidityCase{"NoAddress", [](RegData& r) { r.setSettlementAddress(""); }, false},
        RegValidityCase{"TimeOne", [](RegData& r) { r.setRegTime(1); }, true},
        RegValidityCase{"TimeZero", [](RegData& r) { r.setRegTime(0); }, false},
        RegValidityCase{"TimeLargestPositive", [](RegData& r) { r.setRegTime(0x7FFFFFFF); }, true},
        RegValidityCase{"TimeNegative", [](RegData& r) { r.setRegTime(0x80000000); }, false},
        RegValidityCase{"TimeAllOnes", [](RegData& r) { r.setRegTime(0xFFFFFFFF); }, false},
        RegValidityCase{"NoCheckValue",
                        [](RegData& r) {
                          RegData blank;
                          blank.decode(r.encode().replace(964, 4, 4, '\0'));
                          r = blank;
                        },
                        false},
        RegValidityCase{"ErasedEeprom", [](RegData& r) { r.decode(Bytes(968, '\xFF')); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FieldCase {
  uint16_t tag;
  const char* valueHex;
};

class RegDataFieldTlv : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RegDataFieldTlv, GivesTheFieldByTag) {
  const RegData r = registered();
  const Tlv t = r.fieldTlv(GetParam().tag);
  Bytes expectedValue = hex(GetParam().valueHex);
  EXPECT_EQ(t.tag(), GetParam().tag);
  EXPECT_EQ(t.value(), expectedValue);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, RegDataFieldTlv,
    ::testing::Values(FieldCase{11037, "30303030303030303030303030303031 00"},
                      FieldCase{11018, "31323334353637383930313200"},  // 13 bytes, NUL last
                      FieldCase{11048, "55534552"}, FieldCase{11187, "504C414345"},
                      FieldCase{11009, "5354524545542031 0A 544F574E"},
                      FieldCase{11012, "00F15365"}, FieldCase{11041, "04030201"},
                      // Entry 1: kind 1, rate 2000, name "VAT".
                      FieldCase{13106, "2E330100 01 2F330200 D007 30330300 564154"},
                      // Entry 0 is not set: kind 3, rate 0, no name.
                      FieldCase{13105, "2E330100 03 2F330200 0000 30330000"}));

TEST(RegData, UnknownTagsGiveNothing) {
  const RegData r = registered();
  for (uint16_t tag : {0, 11038, 13104, 13110, 12000}) {
    EXPECT_EQ(r.fieldTlv(tag).encode(), "") << tag;
  }
}

TEST(RegData, TlvListHoldsTheFieldsThenTheValidTaxes) {
  RegData r = registered();
  r.setTax(3, tax(2, 1000, "SALES"));
  r.setTax(4, tax(3, 1000, "UNSET"));    // kind 3: not valid, left out
  r.setTax(7, tax(1, 1000, "NOWHERE"));  // no such entry: ignored
  const TlvList list = r.toTlvList();
  std::vector<uint16_t> tags;
  for (const Tlv& t : list) tags.push_back(t.tag());
  EXPECT_EQ(tags, (std::vector<uint16_t>{11037, 11018, 11048, 11187, 11009, 11041, 13106, 13108}));
  EXPECT_EQ(list[1].value(), Bytes("123456789012\0", 13));
  EXPECT_EQ(list[7], r.tax(3).toTlv(3));
}

TEST(RegData, CopiedTaxEntryLosesItsLastNameByte) {
  // A 30-byte name fills the entry to its last byte; the copy in the record
  // ends in NUL, as an entry read from its stored form does.
  const TaxEntry full = tax(1, 2000, Bytes(30, 'N'));
  ASSERT_EQ(full.raw()[31], 'N');
  RegData r = registered();
  r.setTax(2, full);
  EXPECT_EQ(r.taxBytes(2)[31], 0);
  EXPECT_EQ(r.encode()[796 + 2 * 32 + 31], '\0');
  EXPECT_EQ(r.tax(2).stored(), TaxEntry::fromStored(full.stored()).stored());
  EXPECT_EQ(r.tax(2).nameText(), Bytes(29, 'N'));
  EXPECT_EQ(r.tax(2).rate(), 2000);
  EXPECT_EQ(r.tax(2).kind(), 1);

  // What the record holds survives the EEPROM image unchanged.
  RegData back;
  ASSERT_TRUE(back.decode(r.encode()));
  EXPECT_EQ(back.taxBytes(2), r.taxBytes(2));
}

TEST(RegData, PrintedLinesOnlyForValidData) {
  RegData r = registered();
  const Bytes header = r.headerLines();
  // Centred small font, then the three texts; the address's line feed
  // starts a new line; no cut.
  LineFormat centred;
  centred.setFontSelector(1);
  centred.setAttributes(LineFormat::kCentred);
  PrintJob expectedHeader(centred);
  for (const char* line : {"USER", "PLACE", "STREET 1", "TOWN"}) expectedHeader.addText(line);
  EXPECT_EQ(header, expectedHeader.render(false));
  EXPECT_NE(header.find("TOWN\n"), Bytes::npos);

  LineFormat left;
  left.setFontSelector(1);
  left.setAttributes(LineFormat::kLeft);
  PrintJob expectedNumbers(left);
  // Full-width numbers print without the NUL their text form carries.
  expectedNumbers.addText(toCp866("ИНН\t") + "123456789012");
  expectedNumbers.addText(toCp866("ФН\t") + "0000000000000001");
  EXPECT_EQ(r.numberLines(false), expectedNumbers.render(false));
  EXPECT_EQ(r.numberLines(true), expectedNumbers.render(true));
  EXPECT_TRUE(r.numberLines(true).ends_with(escpos::kFeedAndCut));
  EXPECT_NE(r.numberLines(false).find(hex("888D8D")), Bytes::npos);  // "ИНН" in CP866

  r.setRegTime(0x80000000);
  EXPECT_EQ(r.headerLines(), "");
  EXPECT_EQ(r.numberLines(true), "");
}

}  // namespace
