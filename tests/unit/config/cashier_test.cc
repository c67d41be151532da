#include "config/cashier.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/cp866.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"

namespace {

// A file whose writes reach the disk but never become durable.
class UnflushableFile : public platform::File {
 public:
  explicit UnflushableFile(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}
  size_t readAt(uint64_t offset, void* out, size_t n) override {
    return inner_->readAt(offset, out, n);
  }
  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    return inner_->writeAt(offset, data, n);
  }
  bool flush() override { return false; }
  uint64_t size() override { return inner_->size(); }
  bool truncate(uint64_t size) override { return inner_->truncate(size); }

 private:
  std::unique_ptr<platform::File> inner_;
};

// A board with the /nv folder that counts how often the cashier file is
// opened and can refuse to flush it.
class Board : public testing_support::FakeEnv {
 public:
  Board() { makeDirectory("/nv"); }
  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override {
    if (boardPath != paths::kCashiers) return FakeEnv::open(boardPath, mode);
    ++cashierOpens;
    auto file = FakeEnv::open(boardPath, mode);
    if (file && failFlush) return std::make_unique<UnflushableFile>(std::move(file));
    return file;
  }
  int cashierOpens = 0;
  bool failFlush = false;
};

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
  Bytes file(Cashier::kRecordSize * 20, '\0');
  file.replace((n - 1) * Cashier::kRecordSize, Cashier::kRecordSize, rec);
  return file;
}

TEST(CashierRecord, Layout) {
  const Bytes r = record(7, 0x0193, 0x01020304, "Ann");
  ASSERT_EQ(r.size(), 263u);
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
  ASSERT_TRUE(back.fromRecord(full));
  EXPECT_EQ(back.name, Bytes(255, 'n'));
}

TEST(CashierRecord, FromRecordNeedsTheExactSizeAndANumber) {
  Cashier c;
  EXPECT_FALSE(c.fromRecord(Bytes(262, '\x01')));
  EXPECT_EQ(c.number, 0);  // untouched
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
  c.fromRecord(record(v.number, v.rights, v.password, v.cashierName));
  EXPECT_EQ(c.isValid(), v.valid);
}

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
  EXPECT_TRUE(c.hasRights(0x0001));
  EXPECT_TRUE(c.hasRights(0x0012));
  EXPECT_FALSE(c.hasRights(0x0101));
  EXPECT_TRUE(c.hasRights(0));
}

// ---- the table ----------------------------------------------------------

TEST(CashierTable, FirstStartCreatesTheFileWithTheServiceCashierOnly) {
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

  Cashier found;
  EXPECT_TRUE(authenticate(20, factoryServicePassword(), found));
  EXPECT_EQ(found, service);
  EXPECT_FALSE(authenticate(20, factoryServicePassword() + 1, found));
  for (uint8_t n = 1; n <= 19; ++n) {
    EXPECT_FALSE(authenticate(n, 0, found)) << "cashier " << int(n);
    EXPECT_EQ(found.number, n);
    EXPECT_EQ(found.rights, 0);
  }
}

TEST(CashierTable, ExistingFileIsNeverChanged) {
  Board board;
  board.writeFile(paths::kCashiers, "short and odd");
  loadCashiers();
  EXPECT_EQ(board.readFile(paths::kCashiers), "short and odd");
  Cashier found;
  EXPECT_FALSE(authenticate(20, factoryServicePassword(), found));  // record incomplete
}

TEST(CashierTable, NumbersOutsideTheTableFailWithoutOpeningTheFile) {
  Board board;
  loadCashiers();
  board.cashierOpens = 0;
  Cashier found;
  found.number = 9;
  EXPECT_FALSE(authenticate(0, 0, found));
  EXPECT_EQ(found, Cashier());
  EXPECT_FALSE(authenticate(21, factoryServicePassword(), found));
  EXPECT_FALSE(readCashier(21, found));
  EXPECT_EQ(board.cashierOpens, 0);
}

TEST(CashierTable, RightsZeroCannotLogInButIsHandedBack) {
  Board board;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0, 1234, "Petrov")));
  loadCashiers();
  Cashier found;
  EXPECT_FALSE(authenticate(4, 1234, found));
  EXPECT_EQ(found.name, "Petrov");
  EXPECT_EQ(found.password, 1234u);
}

TEST(CashierTable, WrongPasswordHandsBackTheRights) {
  Board board;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0x0180, 1234, "Petrov")));
  loadCashiers();
  Cashier found;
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
  board.cashierOpens = 0;
  board.writeFile(paths::kCashiers, fileWith(4, record(4, 0x0001, 9999, "Petrov")));
  EXPECT_TRUE(authenticate(4, 1234, found));  // from the map
  EXPECT_EQ(board.cashierOpens, 0);

  // readCashier goes to the file and leaves the map alone.
  Cashier read;
  ASSERT_TRUE(readCashier(4, read));
  EXPECT_EQ(read.password, 9999u);
  EXPECT_TRUE(authenticate(4, 1234, found));
}

TEST(CashierTable, ReadCashierTakesTheRequestedNumberAndNeedsAWholeRecord) {
  Board board;
  Bytes file = fileWith(3, record(17, 0x0001, 1, "X"));  // stored number byte is wrong
  file.resize(5 * 263 + 100);                            // record 6 is cut short
  board.writeFile(paths::kCashiers, file);
  Cashier c;
  ASSERT_TRUE(readCashier(3, c));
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
  ASSERT_TRUE(saveCashier(c));
  const Bytes file = board.readFile(paths::kCashiers);
  ASSERT_EQ(file.size(), 20u * 263u);
  EXPECT_EQ(file.substr(4 * 263, 263), c.toRecord());

  board.cashierOpens = 0;
  Cashier found;
  EXPECT_TRUE(authenticate(5, 1234, found));
  EXPECT_EQ(found, c);
  EXPECT_EQ(board.cashierOpens, 0);  // the map had it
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
  EXPECT_FALSE(saveCashier(c));
  c.number = 21;
  EXPECT_FALSE(saveCashier(c));
}

TEST(CashierTable, SaveThatCannotBeFlushedFailsAndTheMapRereadsTheFile) {
  Board board;
  loadCashiers();
  Cashier found;
  ASSERT_TRUE(authenticate(20, factoryServicePassword(), found));  // cached now
  Cashier changed = found;
  changed.password = 4321;
  board.failFlush = true;
  EXPECT_FALSE(saveCashier(changed));
  board.failFlush = false;
  // The map no longer vouches for the old record: the next lookup reads
  // whatever the file holds.
  board.cashierOpens = 0;
  EXPECT_TRUE(authenticate(20, 4321, found));
  EXPECT_EQ(board.cashierOpens, 1);
}

}  // namespace
