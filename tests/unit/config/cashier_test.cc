/*
 * Checks the cashier record codec and the cashier table on a simulated flash board. Records are
 * built with toRecord and read back with fromRecord; the table tests drive loadCashiers,
 * authenticate, readCashier and saveCashier against a FaultyBoard that counts file opens and can
 * fail a write, flush or rename. As the tests show, authenticate answers from an in-memory map
 * once it has read a cashier, while readCashier reads the file, and saveCashier updates both.
 * Every table test constructs its Board before any table call.
 */
#include "config/cashier.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/cp866.h"
#include "platform/paths.h"
#include "tests/unit/config/faulty_board.h"

namespace {

using config_test::Fault;
using Board = config_test::FaultyBoard;

// Encodes a cashier through toRecord; the name is taken as raw bytes, with no code-page
// conversion.
Bytes record(uint8_t number, uint16_t rights, uint32_t password, std::string_view name) {
  Cashier c;
  c.number = number;
  c.rights = rights;
  c.password = password;
  c.name = Bytes(name);
  return c.toRecord();
}

// A cashier file whose record n is replaced.
Bytes fileWith(uint8_t n, const Bytes& rec) {
  // Twenty zeroed records; record n starts at (n-1)*263, so n=4 replaces bytes 789..1051. n is
  // expected in 1..20.
  Bytes file(Cashier::kRecordSize * 20, '\0');
  file.replace((n - 1) * Cashier::kRecordSize, Cashier::kRecordSize, rec);
  return file;
}

TEST(CashierRecord, Layout) {
  const Bytes r = record(7, 0x0193, 0x01020304, "Ann");
  ASSERT_EQ(r.size(), 263u);
  // Byte 0 is the number, bytes 1-2 the rights little-endian (0x0193 gives 93 01), bytes 3-6 the
  // password little-endian (04 03 02 01), then the name from byte 7, NUL-padded to the end.
  EXPECT_EQ(r.substr(0, 10), Bytes("\x07\x93\x01\x04\x03\x02\x01"
                                   "Ann",
                                   10));
  EXPECT_EQ(r.substr(10), Bytes(253, '\0'));

  Cashier back;
  ASSERT_TRUE(back.fromRecord(r));
  EXPECT_EQ(back.number, 7);
  EXPECT_EQ(back.rights, 0x0193);
  EXPECT_EQ(back.password, 0x01020304u);
  EXPECT_EQ(back.name, "Ann");
}

// A 300-byte name is cut to 255 bytes (offsets 7..261), so the last byte of the record stays NUL.
TEST(CashierRecord, NameIsCutTo255AndByte262ReadsAsNul) {
  Cashier c;
  c.number = 1;
  c.name = Bytes(300, 'n');
  const Bytes r = c.toRecord();
  EXPECT_EQ(r.size(), 263u);
  EXPECT_EQ(r[262], '\0');

  Bytes full = r;
  full[262] = 'X';  // a full name field without its terminator
  Cashier back;
  // fromRecord still stops the name at 255 bytes when byte 262 is not NUL.
  ASSERT_TRUE(back.fromRecord(full));
  EXPECT_EQ(back.name, Bytes(255, 'n'));
}

TEST(CashierRecord, FromRecordNeedsTheExactSizeAndANumber) {
  Cashier c;
  // 262 bytes is one short of a record, so it is refused before any field is set.
  EXPECT_FALSE(c.fromRecord(Bytes(262, '\x01')));
  EXPECT_EQ(c.number, 0);  // untouched
  // Numbers must lie in 1..20: 0 and 21 are refused, 20 is accepted.
  EXPECT_FALSE(c.fromRecord(record(0, 1, 1, "A")));
  EXPECT_FALSE(c.fromRecord(record(21, 1, 1, "A")));
  EXPECT_TRUE(c.fromRecord(record(20, 1, 1, "A")));
}

struct ValidityCase {
  const char* name;
  uint8_t number;
  uint16_t rights;
  uint32_t password;
  const char* cashierName;
  bool valid;
};

class CashierValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(CashierValidity, NeedsNumberPasswordRightsAndName) {
  const ValidityCase& v = GetParam();
  Cashier c;
  // The result of fromRecord is not checked, so the rows with numbers 0 and 21 test isValid on
  // whatever fromRecord left in c.
  c.fromRecord(record(v.number, v.rights, v.password, v.cashierName));
  EXPECT_EQ(c.isValid(), v.valid);
}

// Each row changes one field of the complete case; the first field names the generated test.
INSTANTIATE_TEST_SUITE_P(Table, CashierValidity,
                         testing::Values(ValidityCase{"Complete", 3, 0x0001, 5, "A", true},
                                         ValidityCase{"NoPassword", 3, 0x0001, 0, "A", false},
                                         ValidityCase{"NoRights", 3, 0, 5, "A", false},
                                         ValidityCase{"NoName", 3, 0x0001, 5, "", false},
                                         ValidityCase{"NumberZero", 0, 0x0001, 5, "A", false},
                                         ValidityCase{"Number21", 21, 0x0001, 5, "A", false}),
                         [](const testing::TestParamInfo<ValidityCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CashierRights, EveryBitOfTheMask) {
  Cashier c;
  c.rights = 0x0013;
  // hasRights needs every bit of the mask: 0x0013 covers 0x0001 and 0x0012 but not 0x0101, whose
  // 0x0100 is missing; an empty mask passes.
  EXPECT_TRUE(c.hasRights(0x0001));
  EXPECT_TRUE(c.hasRights(0x0012));
  EXPECT_FALSE(c.hasRights(0x0101));
  EXPECT_TRUE(c.hasRights(0));
}

// ---- the table ----------------------------------------------------------

TEST(CashierTable, FirstStartCreatesTheFileWithTheServiceCashierOnly) {
  // With no file on the board, loadCashiers writes 20 records: 1..19 carry only their number, 20
  // is the service cashier.
  Board board;
  loadCashiers();
  const Bytes file = board.readFile(paths::kCashiers);
  ASSERT_EQ(file.size(), 20u * 263u);
  for (uint8_t n = 1; n <= 19; ++n) {
    Bytes expected(263, '\0');
    expected[0] = static_cast<char>(n);
    EXPECT_EQ(file.substr((n - 1) * 263u, 263), expected) << "cashier " << int(n);
  }
  Cashier service;
  ASSERT_TRUE(service.fromRecord(file.substr(19 * 263)));
  EXPECT_EQ(service.number, 20);
  EXPECT_EQ(service.rights, 0x03FF);
  EXPECT_EQ(service.password, factoryServicePassword());
  EXPECT_EQ(service.name, toCp866("ЦТО"));

  // The file is written under a temporary name, and that name is gone once the load returns.
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kCashiers)));

  Cashier found;
  EXPECT_TRUE(authenticate(20, factoryServicePassword(), found));
  EXPECT_EQ(found, service);
  EXPECT_FALSE(authenticate(20, factoryServicePassword() + 1, found));
  // Cashiers 1..19 have rights 0 and password 0, so none can log in, yet authenticate still fills
  // found with the record it read.
  for (uint8_t n = 1; n <= 19; ++n) {
    EXPECT_FALSE(authenticate(n, 0, found)) << "cashier " << int(n);
    EXPECT_EQ(found.number, n);
    EXPECT_EQ(found.rights, 0);
  }
}

TEST(CashierTable, ExistingFileIsNeverChanged) {
  Board board;
  board.writeFile(paths::kCashiers, "short and odd");
  // A 13-byte file is kept as it is; loadCashiers neither rebuilds nor pads it.
  loadCashiers();
  EXPECT_EQ(board.readFile(paths::kCashiers), "short and odd");
  Cashier found;
  EXPECT_FALSE(authenticate(20, factoryServicePassword(), found));  // record incomplete
}

TEST(CashierTable, NumbersOutsideTheTableFailWithoutOpeningTheFile) {
  Board board;
  loadCashiers();
  // Open counts restart here so only the calls below are measured.
  board.resetOpens();
  Cashier found;
  found.number = 9;
  EXPECT_FALSE(authenticate(0, 0, found));
  // A lookup for number 0 fails and resets found to a default Cashier, dropping the 9 set above.
  EXPECT_EQ(found, Cashier());
  EXPECT_FALSE(authenticate(21, factoryServicePassword(), found));
  EXPECT_FALSE(readCashier(21, found));
  // Numbers outside 1..20 are refused before the cashier file is opened.
  EXPECT_EQ(board.opens(paths::kCashiers), 0);
}

TEST(CashierTable, RightsZeroCannotLogInButIsHandedBack) {
  Board board;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0, 1234, "Petrov")));
  loadCashiers();
  Cashier found;
  // Rights 0 blocks the login even with the right password, but the record is still handed back.
  EXPECT_FALSE(authenticate(4, 1234, found));
  EXPECT_EQ(found.name, "Petrov");
  EXPECT_EQ(found.password, 1234u);
}

TEST(CashierTable, WrongPasswordHandsBackTheRights) {
  Board board;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0x0180, 1234, "Petrov")));
  loadCashiers();
  Cashier found;
  // A wrong password fails but leaves the stored rights in found; the right password then
  // succeeds.
  EXPECT_FALSE(authenticate(4, 1235, found));
  EXPECT_EQ(found.rights, 0x0180);
  EXPECT_TRUE(authenticate(4, 1234, found));
}

TEST(CashierTable, AuthenticationCachesWhatItRead) {
  Board board;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0x0001, 1234, "Petrov")));
  loadCashiers();
  Cashier found;
  ASSERT_TRUE(authenticate(4, 1234, found));
  board.resetOpens();
  // The file now holds password 9999 for cashier 4, but the cached 1234 still wins.
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0x0001, 9999, "Petrov")));
  EXPECT_TRUE(authenticate(4, 1234, found));  // from the map
  EXPECT_EQ(board.opens(paths::kCashiers), 0);

  // readCashier goes to the file and leaves the map alone.
  Cashier read;
  // readCashier sees 9999 from the file, and the map still answers authenticate with 1234.
  ASSERT_TRUE(readCashier(4, read));
  EXPECT_EQ(read.password, 9999u);
  EXPECT_TRUE(authenticate(4, 1234, found));
}

TEST(CashierTable, ReadCashierTakesTheRequestedNumberAndNeedsAWholeRecord) {
  Board board;
  // Record 3 stores number 17 and the file is cut to 1415 bytes: record 5 ends at byte 1315 and is
  // whole, record 6 would need 1578.
  Bytes file = fileWith(3, record(17, 0x0001, 1, "X"));  // stored number byte is wrong
  file.resize(5 * 263 + 100);                            // record 6 is cut short
  board.writeFile(paths::kCashiers, file);
  Cashier c;
  ASSERT_TRUE(readCashier(3, c));
  // The number comes from the request, not from the stored byte.
  EXPECT_EQ(c.number, 3);
  EXPECT_EQ(c.name, "X");
  ASSERT_TRUE(readCashier(5, c));
  EXPECT_FALSE(readCashier(6, c));
  EXPECT_FALSE(readCashier(0, c));
}

TEST(CashierTable, SaveWritesTheRecordAndUpdatesTheMap) {
  Board board;
  loadCashiers();
  Cashier c;
  c.number = 5;
  c.rights = 0x0013;
  c.password = 1234;
  c.name = "Ivanova";
  Bytes expected = board.readFile(paths::kCashiers);
  // Only record 5, at offset 1052, may change.
  expected.replace(4 * 263, 263, c.toRecord());
  ASSERT_TRUE(saveCashier(c));
  EXPECT_EQ(board.readFile(paths::kCashiers), expected);  // the other records kept
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kCashiers)));

  board.resetOpens();
  Cashier found;
  // The save put cashier 5 in the map, so this login opens no file.
  EXPECT_TRUE(authenticate(5, 1234, found));
  EXPECT_EQ(found, c);
  EXPECT_EQ(board.opens(paths::kCashiers), 0);  // the map had it
}

TEST(CashierTable, SaveNeedsTheFileAndANumber) {
  Board board;
  Cashier c;
  c.number = 5;
  c.name = "X";
  EXPECT_FALSE(saveCashier(c));  // no file: it is not created here
  EXPECT_FALSE(board.exists(paths::kCashiers));
  loadCashiers();
  c.number = 0;
  // Numbers 0 and 21 are refused even once the file exists.
  EXPECT_FALSE(saveCashier(c));
  c.number = 21;
  EXPECT_FALSE(saveCashier(c));
}

TEST(CashierTable, SaveIntoAShortFileKeepsItsBytesAndZeroFillsTheGap) {
  Board board;
  board.writeFile(paths::kCashiers, "short and odd");
  Cashier c;
  c.fromRecord(record(3, 0x0001, 7, "X"));
  ASSERT_TRUE(saveCashier(c));
  // Record 3 starts at offset 526, so the 13 existing bytes are followed by 513 zero bytes and
  // then the record.
  EXPECT_EQ(board.readFile(paths::kCashiers),
            "short and odd" + Bytes(2 * 263 - 13, '\0') + c.toRecord());
}

// A flash that fails while the cashier file is written, at the first start
// or in a save. No fault may leave a short file, a stray temporary file or a
// map that disagrees with the file.
class CashierFileFault : public testing::TestWithParam<Fault> {};

// Whichever step fails, loadCashiers leaves neither the file nor a temporary copy, and the service
// cashier cannot log in.
TEST_P(CashierFileFault, AtFirstStartLeavesNoFileAndTheNextStartMakesItWhole) {
  Board board;
  board.fail(GetParam(), paths::kCashiers);
  loadCashiers();
  EXPECT_FALSE(board.exists(paths::kCashiers));
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kCashiers)));
  Cashier found;
  EXPECT_FALSE(authenticate(20, factoryServicePassword(), found));

  // The next start ignores what an interrupted one left under the temporary
  // name and builds the file again.
  board.heal();
  // A leftover temporary file must not be taken as the table; the load builds a whole 5260-byte
  // file and removes the leftover.
  board.writeFile(platform::temporaryName(paths::kCashiers), "left by a power cut");
  loadCashiers();
  EXPECT_EQ(board.readFile(paths::kCashiers).size(), 20u * 263u);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kCashiers)));
  EXPECT_TRUE(authenticate(20, factoryServicePassword(), found));
}

TEST_P(CashierFileFault, InASaveKeepsTheOldRecordInFileAndMap) {
  Board board;
  loadCashiers();
  Cashier clerk;
  clerk.fromRecord(record(5, 0x0001, 1234, "Clerk"));
  ASSERT_TRUE(saveCashier(clerk));  // cashier 5 is in the map, cashier 20 is not
  const Bytes before = board.readFile(paths::kCashiers);

  board.fail(GetParam(), paths::kCashiers);
  Cashier changed = clerk;
  changed.password = 4321;
  // Both saves fail: cashier 5 is then answered from the map and cashier 20 from the file, and
  // neither may accept the new password.
  EXPECT_FALSE(saveCashier(changed));
  Cashier service;
  ASSERT_TRUE(readCashier(20, service));
  service.password = 4321;
  EXPECT_FALSE(saveCashier(service));
  board.heal();

  EXPECT_EQ(board.readFile(paths::kCashiers), before);
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kCashiers)));
  Cashier found;
  EXPECT_TRUE(authenticate(5, 1234, found));  // from the map
  EXPECT_FALSE(authenticate(5, 4321, found));
  EXPECT_TRUE(authenticate(20, factoryServicePassword(), found));  // from the file
  EXPECT_FALSE(authenticate(20, 4321, found));
}

// Each fault kind runs both tests; faultName names the instances.
INSTANTIATE_TEST_SUITE_P(Table, CashierFileFault,
                         testing::Values(Fault::Write, Fault::Flush, Fault::Rename),
                         config_test::faultName);

}  // namespace
