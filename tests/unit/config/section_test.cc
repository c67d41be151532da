/*
 * Checks the section table of 20 sections, each a one-byte number and a name, stored as a 128-byte
 * record and exchanged as a TLV container tagged 11300 holding a number element 11301 and an
 * optional name element 11302. loadSections reads the section file into an in-memory array and
 * creates a file of nameless records when none exists. findSection answers from that array,
 * saveSection changes one record in both file and array, and releaseSections drops the array. A
 * faulty board injects write, flush or rename failures to check the file is never left short or
 * half-replaced.
 */
#include "config/section.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"
#include "tests/unit/config/faulty_board.h"

namespace {

using config_test::Fault;
using Board = config_test::FaultyBoard;

// Byte 0 holds the number, bytes 1 to 126 the name and byte 127 stays 0, so a 5-byte name is
// followed by 122 zeros.
TEST(SectionRecord, LayoutAndTheEmptyName) {
  Bytes r = Section{3, "Dairy"}.toRecord();
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(r.substr(0, 6),
            "\x03"
            "Dairy");
  EXPECT_EQ(r.substr(6), Bytes(122, '\0'));

  // A long name keeps 126 bytes and the last byte stays 0.
  r = Section{3, Bytes(200, 'x')}.toRecord();
  EXPECT_EQ(r.substr(1, 126), Bytes(126, 'x'));
  EXPECT_EQ(r[127], '\0');
  Section back;
  ASSERT_TRUE(back.fromRecord(r));
  EXPECT_EQ(back.name, Bytes(126, 'x'));

  // Without a name the number byte is 0 too.
  EXPECT_EQ((Section{3, ""}.toRecord()), Bytes(128, '\0'));
  // The all-zero form a nameless section is stored in is refused, as are a record one byte short
  // and a number above 20.
  EXPECT_FALSE(back.fromRecord(Bytes(128, '\0')));
  EXPECT_FALSE(back.fromRecord(Bytes(127, '\x01')));
  EXPECT_FALSE(back.fromRecord(Section{21, "X"}.toRecord()));
}

TEST(SectionTlv, RoundTripAndTheOptionalName) {
  Section named{4, "Bread"};
  Tlv t = named.toTlv();
  // Tag 11300 is 24 2C little-endian; its length is 14 because the number element takes 4+1 bytes
  // and the name element 4+5, giving 18 bytes in all.
  EXPECT_EQ(t.encode(), Bytes("\x24\x2C\x0E\x00"
                              "\x25\x2C\x01\x00\x04"
                              "\x26\x2C\x05\x00"
                              "Bread",
                              18));
  Section back;
  ASSERT_TRUE(back.fromTlv(t));
  EXPECT_EQ(back, named);

  t = Section{4, ""}.toTlv();
  EXPECT_EQ(t.value(), Bytes("\x25\x2C\x01\x00\x04", 5));
  ASSERT_TRUE(back.fromTlv(t));
  EXPECT_EQ(back, (Section{4, ""}));
}

TEST(SectionTlv, FromTlvRejects) {
  Section s;
  EXPECT_FALSE(s.fromTlv(Tlv(11301, uint8_t{4})));                        // not the container
  EXPECT_FALSE(s.fromTlv(Tlv(11300, std::string_view())));                // no elements
  EXPECT_FALSE(s.fromTlv(Tlv(11300, TlvList{Tlv(11301, uint8_t{21})})));  // number out of range
  EXPECT_FALSE(s.fromTlv(Tlv(11300, TlvList{Tlv(11302, std::string_view("N"))})));  // no number
  EXPECT_FALSE(s.fromTlv(Tlv(11300, TlvList{Tlv(11301, uint16_t{4})})));            // not one byte
}

TEST(SectionTable, FirstStartCreatesTheFileAndNamelessSections) {
  Board board;
  loadSections();
  const Bytes file = board.readFile(paths::kSections);
  // 20 records of 128 bytes make 2560 bytes; a fresh record keeps its number in byte 0, unlike the
  // all-zero form a saved empty name gets.
  ASSERT_EQ(file.size(), 20u * 128u);
  for (uint8_t n = 1; n <= 20; ++n) {
    Bytes expected(128, '\0');
    expected[0] = static_cast<char>(n);
    EXPECT_EQ(file.substr((n - 1) * 128u, 128), expected);
    Section s;
    ASSERT_TRUE(findSection(n, s));
    EXPECT_EQ(s, (Section{n, ""}));
  }
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kSections)));
  Section s;
  EXPECT_FALSE(findSection(0, s));
  EXPECT_FALSE(findSection(21, s));
}

TEST(SectionTable, LoadTakesNumbersFromThePosition) {
  Board board;
  Bytes file(20 * 128, '\0');
  file.replace(128, 128, Section{9, "Milk"}.toRecord());  // stored number byte is wrong
  // Cutting the file to 259 bytes leaves record 3 with three bytes (number, 'A', 0), and records 4
  // to 20 are absent.
  file.resize(2 * 128 + 3);
  file[2 * 128 + 1] = 'A';
  board.writeFile(paths::kSections, file);
  loadSections();
  Section s;
  ASSERT_TRUE(findSection(2, s));
  EXPECT_EQ(s, (Section{2, "Milk"}));
  ASSERT_TRUE(findSection(3, s));  // short record: whatever was read
  EXPECT_EQ(s, (Section{3, "A"}));
  // Section 9's stored record is absent, so it loads nameless; the Milk record stored with 9
  // counts only for position 2.
  ASSERT_TRUE(findSection(9, s));
  EXPECT_EQ(s, (Section{9, ""}));
}

TEST(SectionTable, EmptyNameIsStoredAsZerosAndReadBackWithItsNumber) {
  Board board;
  loadSections();
  ASSERT_TRUE(saveSection(Section{5, "Toys"}));
  EXPECT_EQ(board.readFile(paths::kSections).substr(4 * 128, 128), (Section{5, "Toys"}.toRecord()));
  // The empty name is stored as 128 zero bytes, yet section 5 still reads back with its number,
  // from the array and after a reload.
  ASSERT_TRUE(saveSection(Section{5, ""}));
  EXPECT_EQ(board.readFile(paths::kSections).substr(4 * 128, 128), Bytes(128, '\0'));
  Section s;
  ASSERT_TRUE(findSection(5, s));
  EXPECT_EQ(s, (Section{5, ""}));
  loadSections();
  ASSERT_TRUE(findSection(5, s));
  EXPECT_EQ(s, (Section{5, ""}));
}

TEST(SectionTable, SaveNeedsTheFile) {
  Board board;
  loadSections();
  // With the file gone the save fails and the array keeps section 5 nameless.
  board.remove(paths::kSections);
  EXPECT_FALSE(saveSection(Section{5, "Toys"}));
  Section s;
  ASSERT_TRUE(findSection(5, s));
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(saveSection(Section{0, "X"}));
}

TEST(SectionTable, ReleasedTableAnswersNamelessSections) {
  Board board;
  loadSections();
  ASSERT_TRUE(saveSection(Section{5, "Toys"}));
  releaseSections();
  Section s;
  ASSERT_TRUE(findSection(5, s));
  EXPECT_EQ(s, (Section{5, ""}));
}

// A flash that fails while the section file is written, at the first start
// or in a save: never a short file, a stray temporary file or an array that
// disagrees with the file.
class SectionFileFault : public testing::TestWithParam<Fault> {};

TEST_P(SectionFileFault, AtFirstStartLeavesNoFileAndTheNextStartMakesItWhole) {
  Board board;
  // Even with no file left by the failed creation, lookups still give nameless sections from the
  // array.
  board.fail(GetParam(), paths::kSections);
  loadSections();
  EXPECT_FALSE(board.exists(paths::kSections));
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kSections)));
  Section s;
  ASSERT_TRUE(findSection(20, s));
  EXPECT_EQ(s, (Section{20, ""}));

  board.heal();
  // A leftover temporary file must be cleared by the next load while it builds the full 2560-byte
  // file.
  board.writeFile(platform::temporaryName(paths::kSections), "left by a power cut");
  loadSections();
  EXPECT_EQ(board.readFile(paths::kSections).size(), 20u * 128u);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kSections)));
}

TEST_P(SectionFileFault, InASaveKeepsTheOldRecordInFileAndArray) {
  Board board;
  loadSections();
  ASSERT_TRUE(saveSection(Section{5, "Toys"}));
  const Bytes before = board.readFile(paths::kSections);

  board.fail(GetParam(), paths::kSections);
  EXPECT_FALSE(saveSection(Section{5, "Games"}));
  EXPECT_FALSE(saveSection(Section{6, "Books"}));
  board.heal();

  // File bytes, array contents and the absent temporary file all match the state before the failed
  // saves.
  EXPECT_EQ(board.readFile(paths::kSections), before);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kSections)));
  Section s;
  ASSERT_TRUE(findSection(5, s));
  EXPECT_EQ(s, (Section{5, "Toys"}));
  ASSERT_TRUE(findSection(6, s));
  EXPECT_EQ(s, (Section{6, ""}));
}

INSTANTIATE_TEST_SUITE_P(Table, SectionFileFault,
                         testing::Values(Fault::Write, Fault::Flush, Fault::Rename),
                         config_test::faultName);

}  // namespace
