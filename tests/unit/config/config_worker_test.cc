/*
 * Drives ConfigWorker's commands 1-4, 64, 65, 193 and 194 through a fixture that loads the
 * cashier, section and discount tables on a fresh board and adds cashiers 3-6, each with different
 * rights. Requests are a one-byte cashier number and a little-endian password followed by the
 * command's parameters; run picks the worker method by command number. A parameter table pins the
 * result code for each check, in the order the commands make them, and the named tests cover
 * record contents, password handling, the service cashier, storage failures, the clock and the
 * settings. TearDown unhooks the rounding source that SetUp installs.
 */
#include "config/config_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/fr_settings.h"
#include "config/printer_settings.h"
#include "config/section.h"
#include "core/fr_status.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/rounding.h"
#include "platform/paths.h"
#include "printing/paper_width.h"
#include "tests/unit/config/faulty_board.h"

namespace {

// Cashiers of the test board besides the service cashier 20.
constexpr uint8_t kTables = 3;    // rights 0x0080, password 33
constexpr uint8_t kManager = 4;   // rights 0x0100, password 44
constexpr uint8_t kClerk = 5;     // rights 0x0001, password 55
constexpr uint8_t kSettings = 6;  // rights 0x0004, password 66

// Test passwords are eleven times the cashier number (3 gives 33, 5 gives 55); cashier 20 uses the
// factory service password.
uint32_t passwordOf(uint8_t cashier) {
  return cashier == 20 ? factoryServicePassword() : cashier * 11u;
}

// Byte 0 is the cashier, bytes 1-4 the password little-endian, then the parameters as given.
Bytes request(uint8_t cashier, uint32_t password, std::string_view parameters) {
  Bytes out(1, static_cast<char>(cashier));
  le::putU32(out, password);
  out += parameters;
  return out;
}

// Uses the cashier's own password, so only its rights decide the answer.
Bytes as(uint8_t cashier, std::string_view parameters) {
  return request(cashier, passwordOf(cashier), parameters);
}

Bytes cat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto p : parts) out += p;
  return out;
}

Bytes u32(uint32_t v) {
  Bytes out;
  le::putU32(out, v);
  return out;
}

class ConfigCommands : public testing::Test {
 protected:
  // TZ is set to UTC so that the date string handed to the shell by command 4 is the same on every
  // host. SetUp then points the settings cache at this board and loads the three tables before
  // cashiers 3-6 are added.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    board_.makeDirectory("/nv");
    // Each test starts from a reset status, because command 4 compares against the last document
    // time held there.
    FrStatus::reset();
    FrSettings unset;
    unset.reload();  // the settings cache follows this board (no file: defaults)
    // Makes Decimal rescaling follow the rounding mode in the settings cache, which command 65
    // changes; TearDown removes the hook.
    FrSettings::installRoundingSource();
    loadCashiers();
    loadSections();
    loadDiscounts();
    addCashier(kTables, 0x0080, "Tables");
    addCashier(kManager, 0x0100, "Manager");
    addCashier(kClerk, 0x0001, "Clerk");
    addCashier(kSettings, 0x0004, "Settings");
  }
  void TearDown() override { rounding::setModeSource(nullptr); }

  // ASSERT_TRUE in a void helper returns only from this helper on failure, not from SetUp.
  static void addCashier(uint8_t number, uint16_t rights, std::string_view name) {
    Cashier c;
    c.number = number;
    c.rights = rights;
    c.password = passwordOf(number);
    c.name = Bytes(name);
    ASSERT_TRUE(saveCashier(c));
  }

  // Each call builds a new ConfigWorker and a transaction with id 1; whatever carries over between
  // calls lives in the board files and the caches.
  CoreApiResult run(uint32_t command, const Bytes& data) {
    ConfigWorker worker;
    const CoreTransaction t(command, 1, data);
    switch (command) {
      case 1:
        return worker.readRecord(t);
      case 2:
        return worker.writeRecord(t);
      case 3:
        return worker.currentTime(t);
      case 4:
        return worker.setTime(t);
      case 64:
        return worker.readFrSetting(t);
      case 65:
        return worker.writeFrSetting(t);
      case 193:
        return worker.readPrinterSetting(t);
      case 194:
        return worker.writePrinterSetting(t);
    }
    // An unknown command fails the test and yields a default result.
    ADD_FAILURE() << "no such command " << command;
    return CoreApiResult();
  }

  // Reads record n straight from the file, bypassing any cache; n is 1..20.
  Bytes cashierRecord(uint8_t n) const {
    return board_.readFile(paths::kCashiers)
        .substr((n - 1) * Cashier::kRecordSize, Cashier::kRecordSize);
  }

  config_test::FaultyBoard board_;
};

// ---- result codes, in the order each command checks them ----------------

struct CodeCase {
  const char* name;
  uint32_t command;
  Bytes data;
  uint32_t code;
};

// gtest gives each case a fresh fixture, so no case sees the changes made by another.
class ConfigResultCodes : public ConfigCommands, public testing::WithParamInterface<CodeCase> {};

TEST_P(ConfigResultCodes, Answer) {
  EXPECT_EQ(run(GetParam().command, GetParam().data).code(), GetParam().code);
}

// A 128-byte section record; the write cases put it behind a table byte.
const Bytes kSectionRecord = Section{3, "Milk"}.toRecord();
// A time past command 4's lower limit, used where only the shape of the request matters.
const uint32_t kLater = 1700000000;

// Codes seen here: 16 missing rights, 17 record number out of range, 18 wrong password, 19 request
// too short, 20 unknown table or parameter, 22 wrong record size or content, 23 time too early. A
// wrong password answers 18 for command 1 only when the cashier has the rights, else 16. Command 2
// checks the prelude, then the password, the table, the rights and the record. 1667474660 and
// 1667474661 sit on either side of command 4's lower limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigResultCodes,
    testing::Values(
        // Command 1 checks the rights first: no cashier means no rights.
        CodeCase{"ReadThreeBytes", 1, Bytes("\x14\x1E\x00", 3), 16},
        CodeCase{"ReadTableOneWithoutCashierRight", 1, as(kTables, "\x01\x05"), 16},
        CodeCase{"ReadTableTwoWithTablesRight", 1, as(kTables, "\x02\x05"), 0},
        CodeCase{"ReadTableThreeByManager", 1, as(kManager, "\x03\x05"), 16},
        CodeCase{"ReadWrongPasswordWithRights", 1, request(kTables, 1, "\x02\x05"), 18},
        CodeCase{"ReadWrongPasswordWithoutRights", 1, request(kClerk, 1, "\x02\x05"), 16},
        CodeCase{"ReadNumberZeroCashierWithoutRights", 1, request(0, 0, "\x02\x05"), 16},
        CodeCase{"ReadUnknownTable", 1, as(kTables, "\x04\x05"), 20},
        CodeCase{"ReadNoTableNoNumber", 1, as(kTables, ""), 19},
        CodeCase{"ReadNoRecordNumber", 1, as(kTables, "\x02"), 19},
        CodeCase{"ReadSectionZero", 1, as(kTables, std::string_view("\x02\x00", 2)), 17},
        CodeCase{"ReadDiscount21", 1, as(kTables, "\x03\x15"), 17},
        CodeCase{"ReadCashier21", 1, as(kManager, std::string_view("\x01\x15", 2)), 17},
        // Command 2 checks the prelude first.
        CodeCase{"WriteShort", 2, Bytes("\x14\x1E\x00", 3), 19},
        CodeCase{"WriteWrongPassword", 2, request(kTables, 1, cat({"\x02", kSectionRecord})), 18},
        CodeCase{"WriteUnknownTable", 2, as(kTables, cat({"\x04", kSectionRecord})), 20},
        CodeCase{"WriteNoTable", 2, as(kTables, ""), 20},
        CodeCase{"WriteWithoutRights", 2, as(kClerk, cat({"\x02", kSectionRecord})), 16},
        CodeCase{"WriteSection127Bytes", 2,
                 as(kTables, cat({"\x02", std::string_view(kSectionRecord).substr(0, 127)})), 22},
        CodeCase{"WriteSectionNumberZero", 2, as(kTables, cat({"\x02", Bytes(128, '\0')})), 22},
        CodeCase{"WriteSection", 2, as(kTables, cat({"\x02", kSectionRecord})), 0},
        CodeCase{"WriteDiscount140Bytes", 2, as(kTables, cat({"\x03", Bytes(140, '\x01')})), 22},
        CodeCase{"WriteCashierByTablesRight", 2,
                 as(kTables, cat({"\x01", Bytes(1, '\x07'), Bytes(262, '\0')})), 16},
        // Command 4.
        CodeCase{"ClockShort", 4, Bytes("\x06\x42", 2), 19},
        CodeCase{"ClockWrongPassword", 4, request(kSettings, 1, u32(kLater)), 18},
        CodeCase{"ClockWithoutRight", 4, as(kClerk, u32(kLater)), 16},
        CodeCase{"ClockFiveBytes", 4, as(kSettings, cat({u32(kLater), Bytes(1, '\0')})), 22},
        CodeCase{"ClockThreeBytes", 4, as(kSettings, u32(kLater).substr(0, 3)), 22},
        CodeCase{"ClockBeforeTheBuild", 4, as(kSettings, u32(1667474660)), 23},
        CodeCase{"ClockAtTheBuild", 4, as(kSettings, u32(1667474661)), 0},
        // Commands 64, 65, 193, 194.
        CodeCase{"FrReadNoParameter", 64, as(kClerk, ""), 22},
        CodeCase{"FrReadParameterTwo", 64, as(kClerk, "\x02"), 20},
        CodeCase{"FrReadWrongPassword", 64, request(kClerk, 1, "\x01"), 18},
        CodeCase{"FrReadByAnyCashier", 64, as(kClerk, "\x01"), 0},
        CodeCase{"FrWriteWithoutRight", 65, as(kClerk, "\x01\x01"), 16},
        CodeCase{"FrWriteWithoutValue", 65, as(kSettings, "\x01"), 22},
        CodeCase{"FrWriteParameterTwo", 65, as(kSettings, "\x02\x01"), 20},
        CodeCase{"PrinterReadNoParameter", 193, as(kClerk, ""), 22},
        CodeCase{"PrinterReadParameterThree", 193, as(kClerk, "\x03"), 20},
        CodeCase{"PrinterWriteWithoutRight", 194, as(kManager, "\x01\x50"), 16},
        CodeCase{"PrinterWriteWithoutValue", 194, as(kSettings, "\x02"), 22},
        CodeCase{"PrinterWriteParameterZero", 194, as(kSettings, std::string_view("\x00\x50", 2)),
                 20},
        CodeCase{"PrinterWriteNumberZeroCashier", 194, request(0, 0, "\x01\x50"), 19}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// ---- command 1 ----------------------------------------------------------

TEST_F(ConfigCommands, ReadCashierFromAFreshFile) {
  // Cashier 20 reads cashier 7 from a fresh table: its number byte, then 262 zero bytes.
  const CoreApiResult r = run(1, as(20, "\x01\x07"));
  ASSERT_EQ(r.code(), 0u);
  ASSERT_EQ(r.data().size(), 263u);
  EXPECT_EQ(r.data()[0], '\x07');
  EXPECT_EQ(r.data().substr(1), Bytes(262, '\0'));

  const CoreApiResult service = run(1, as(kManager, "\x01\x14\xFF"));  // extra byte ignored
  ASSERT_EQ(service.code(), 0u);
  Bytes shown = cashierRecord(20);
  shown.replace(3, 4, 4, '\0');  // the password is never shown
  EXPECT_EQ(service.data(), shown);
}

TEST_F(ConfigCommands, PasswordsAreNeverReadAndZeroKeepsTheStoredOne) {
  // The password field of a read record, bytes 3-6, is 0 though the file holds 55.
  const CoreApiResult read = run(1, as(kManager, "\x01\x05"));
  ASSERT_EQ(read.code(), 0u);
  EXPECT_EQ(le::getU32(read.data(), 3), 0u);
  EXPECT_EQ(le::getU32(cashierRecord(kClerk), 3), passwordOf(kClerk));

  // Read, change the rights, write back: the cashier keeps its password.
  Bytes record = read.data();
  // Byte 1 is the low byte of the rights; writing back with password 0 keeps the stored password.
  record[1] = '\x11';
  ASSERT_EQ(run(2, as(kManager, cat({"\x01", record}))).code(), 0u);
  EXPECT_EQ(le::getU32(cashierRecord(kClerk), 3), passwordOf(kClerk));
  EXPECT_EQ(cashierRecord(kClerk)[1], '\x11');
  Cashier login;
  EXPECT_TRUE(authenticate(kClerk, passwordOf(kClerk), login));

  // A new password is taken.
  le::store<uint32_t>(reinterpret_cast<uint8_t*>(record.data()) + 3, 4321);
  // A nonzero password replaces the stored one, and the login takes it at once.
  ASSERT_EQ(run(2, as(kManager, cat({"\x01", record}))).code(), 0u);
  EXPECT_TRUE(authenticate(kClerk, 4321, login));
}

TEST_F(ConfigCommands, ReadCashierFromTheFileNotTheCache) {
  ASSERT_EQ(run(64, as(kClerk, "\x01")).code(), 0u);  // kClerk is cached now
  Bytes file = board_.readFile(paths::kCashiers);
  file[(kClerk - 1) * 263 + 1] = '\x13';  // rights changed behind the cache
  board_.writeFile(paths::kCashiers, file);
  // Command 1 reads the cashier file, so the rights changed behind the cache show up.
  const CoreApiResult r = run(1, as(kManager, "\x01\x05"));
  ASSERT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data()[1], '\x13');
}

TEST_F(ConfigCommands, ReadUnconfiguredSectionAndDiscount) {
  CoreApiResult r = run(1, as(kTables, "\x02\x07"));
  ASSERT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), Bytes(128, '\0'));  // nameless: all zero, number too

  r = run(1, as(kTables, "\x03\x07"));
  ASSERT_EQ(r.code(), 0u);
  // A discount record is 141 bytes; an unset one carries only its number and type 2, with zeros
  // after them.
  ASSERT_EQ(r.data().size(), 141u);
  EXPECT_EQ(r.data().substr(0, 5), Bytes("\x07\x02\x00\x00\x00", 5));  // type 2: not set
  EXPECT_EQ(r.data().substr(5), Bytes(136, '\0'));
}

// ---- command 2 ----------------------------------------------------------

TEST_F(ConfigCommands, WrittenRecordsReadBack) {
  // A written record is echoed in the reply and read back byte for byte; the name is stored in
  // CP866.
  const Bytes section = Section{3, toCp866("Молочный")}.toRecord();
  CoreApiResult r = run(2, as(kTables, cat({"\x02", section})));
  ASSERT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), section);
  EXPECT_EQ(run(1, as(kTables, "\x02\x03")).data(), section);

  Discount d;
  d.number = 2;
  d.type = Discount::kTypePercent;
  // Percent type with value 1050; findDiscount must return it exactly as written.
  d.value = 1050;
  ASSERT_EQ(run(2, as(kTables, cat({"\x03", d.toRecord()}))).code(), 0u);
  Discount found;
  ASSERT_TRUE(findDiscount(2, found));
  EXPECT_EQ(found, d);
  EXPECT_EQ(run(1, as(kTables, "\x03\x02")).data(), d.toRecord());

  Cashier c;
  c.number = 9;
  c.rights = 0x0013;
  c.password = 1234;
  c.name = toCp866("Иванова");
  // The manager writes cashier 9, who can log in with 1234 straight away.
  ASSERT_EQ(run(2, as(kManager, cat({"\x01", c.toRecord()}))).code(), 0u);
  EXPECT_EQ(cashierRecord(9), c.toRecord());
  Cashier login;
  EXPECT_TRUE(authenticate(9, 1234, login));
}

TEST_F(ConfigCommands, EmptyNamedSectionIsStoredAsZeros) {
  // Section 3 first gets a name, then a record that holds only its number.
  ASSERT_EQ(run(2, as(kTables, cat({"\x02", Section{3, "Milk"}.toRecord()}))).code(), 0u);
  Bytes record(128, '\0');
  record[0] = 3;
  ASSERT_EQ(run(2, as(kTables, cat({"\x02", record}))).code(), 0u);
  // Section 3 sits at offset 256, and its whole record becomes zeros, number included.
  EXPECT_EQ(board_.readFile(paths::kSections).substr(2 * 128, 128), Bytes(128, '\0'));
  Section s;
  ASSERT_TRUE(findSection(3, s));
  EXPECT_EQ(s, (Section{3, ""}));
  EXPECT_EQ(run(1, as(kTables, "\x02\x03")).data(), Bytes(128, '\0'));
}

TEST_F(ConfigCommands, ServiceCashierKeepsNameAndPasswordAndAllRights) {
  Cashier sent;
  sent.number = 20;
  sent.rights = 0x0001;                  // never stored: the service cashier keeps all rights
  const Bytes record = sent.toRecord();  // no name, password 0
  // Cashier 20 writes itself with an empty name and password 0: the stored name and password stay,
  // and the rights stay 0x03FF whatever is sent.
  const CoreApiResult r = run(2, as(20, cat({"\x01", record})));
  ASSERT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), record);  // echoed as sent

  Cashier stored;
  ASSERT_TRUE(stored.fromRecord(cashierRecord(20)));
  EXPECT_EQ(stored.name, toCp866("ЦТО"));
  EXPECT_EQ(stored.password, factoryServicePassword());
  EXPECT_EQ(stored.rights, 0x03FF);

  // A new name and password are taken.
  sent.name = "Service";
  sent.password = 777;
  ASSERT_EQ(run(2, as(20, cat({"\x01", sent.toRecord()}))).code(), 0u);
  ASSERT_TRUE(stored.fromRecord(cashierRecord(20)));
  EXPECT_EQ(stored.name, "Service");
  EXPECT_EQ(stored.password, 777u);
  EXPECT_EQ(stored.rights, 0x03FF);
  Cashier login;
  EXPECT_TRUE(authenticate(20, 777, login));
  // The new password replaces the factory one at once.
  EXPECT_FALSE(authenticate(20, factoryServicePassword(), login));
}

TEST_F(ConfigCommands, OnlyTheServiceCashierWritesItself) {
  const Bytes before = board_.readFile(paths::kCashiers);
  Cashier sent;
  sent.number = 20;
  sent.rights = 0x03FF;
  sent.password = 1;
  sent.name = "Intruder";
  // Manager rights do not cover record 20: the answer is 16, the record is echoed and the file is
  // left as it was.
  const CoreApiResult r = run(2, as(kManager, cat({"\x01", sent.toRecord()})));
  EXPECT_EQ(r.code(), 16u);
  EXPECT_EQ(r.data(), sent.toRecord());
  EXPECT_EQ(board_.readFile(paths::kCashiers), before);
}

TEST_F(ConfigCommands, WriteFailuresEchoTheParameters) {
  // Failed authorization: the parameters as the prelude produced them.
  CoreApiResult r = run(2, request(kTables, 1, cat({"\x02", kSectionRecord})));
  EXPECT_EQ(r.code(), 18u);
  EXPECT_EQ(r.data(), cat({"\x02", kSectionRecord}));

  // A record that cannot be written: 21, nothing in the table changes.
  board_.remove(paths::kSections);
  // With the sections file gone the write cannot be stored: the answer is 21 and the echo lacks
  // the table byte.
  r = run(2, as(kTables, cat({"\x02", kSectionRecord})));
  EXPECT_EQ(r.code(), 21u);
  EXPECT_EQ(r.data(), kSectionRecord);
  Section s;
  // The cached section 3 keeps its empty name.
  ASSERT_TRUE(findSection(3, s));
  EXPECT_EQ(s.name, "");
}

// A flash that takes nothing any more: every change is answered 21 and
// nothing changes, neither the files nor what the device goes by.
TEST_F(ConfigCommands, ChangesThatCannotBeStoredAnswer21AndChangeNothing) {
  // Section 3 gets a name while the flash still works, so the failed write below has something to
  // keep.
  ASSERT_EQ(run(2, as(kTables, cat({"\x02", kSectionRecord}))).code(), 0u);
  for (auto path : {paths::kCashiers, paths::kSections, paths::kDiscounts, paths::kFrSettings,
                    paths::kPrinterSettings}) {
    // A failing rename makes every save of these five files fail.
    board_.fail(config_test::Fault::Rename, path);
  }
  const Bytes cashiers = board_.readFile(paths::kCashiers);

  Bytes clerk = cashierRecord(kClerk);
  // Gives the clerk the new password 4321 in bytes 3-6.
  le::store<uint32_t>(reinterpret_cast<uint8_t*>(clerk.data()) + 3, 4321);
  CoreApiResult r = run(2, as(kManager, cat({"\x01", clerk})));
  EXPECT_EQ(r.code(), 21u);
  EXPECT_EQ(r.data(), clerk);
  EXPECT_EQ(board_.readFile(paths::kCashiers), cashiers);
  Cashier login;
  EXPECT_TRUE(authenticate(kClerk, passwordOf(kClerk), login));
  EXPECT_FALSE(authenticate(kClerk, 4321, login));

  EXPECT_EQ(run(2, as(kTables, cat({"\x02", Section{3, "Bread"}.toRecord()}))).code(), 21u);
  // Section 3 still reads as Milk.
  EXPECT_EQ(run(1, as(kTables, "\x02\x03")).data(), kSectionRecord);

  Discount d;
  d.number = 2;
  d.type = Discount::kTypeSum;
  d.value = 500;
  EXPECT_EQ(run(2, as(kTables, cat({"\x03", d.toRecord()}))).code(), 21u);
  ASSERT_TRUE(findDiscount(2, d));
  // Discount 2 was never set, and it stays unset.
  EXPECT_FALSE(d.isValid());

  // Settings: the rounding stays half up, the paper width 60 mm, and no
  // file appears.
  EXPECT_EQ(run(65, as(kSettings, "\x01\x01")).code(), 21u);
  EXPECT_EQ(FrSettings::current().roundingMode, 0);
  // The rounding is unchanged: 1245 at scale 1000 still rescales to 125.
  EXPECT_EQ(Decimal(Decimal(1000, int64_t{1245}), 100).mantissa(), 125);
  EXPECT_EQ(run(194, as(kSettings, "\x01\x50")).code(), 21u);
  EXPECT_EQ(paper::defaultWidth(), 60);
  // 0x3C is the 60 mm width.
  EXPECT_EQ(run(193, as(kClerk, "\x01")).data(), "\x3C");
  EXPECT_FALSE(board_.exists(paths::kFrSettings));
  EXPECT_FALSE(board_.exists(paths::kPrinterSettings));
}

// ---- commands 3 and 4 ---------------------------------------------------

TEST_F(ConfigCommands, CurrentTimeNeedsNoCashier) {
  // Command 3 takes no prelude and returns the board clock as four little-endian bytes.
  board_.setNow(0x01020304);
  const CoreApiResult r = run(3, "");
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), u32(0x01020304));
}

TEST_F(ConfigCommands, SetTimeRunsDateAndHwclockInLocalTime) {
  // With TZ set to UTC, the shell string is 1700000000 rendered in UTC, followed by a write of the
  // hardware clock.
  const Bytes t = u32(1700000000);
  const CoreApiResult r = run(4, as(kSettings, t));
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), t);
  ASSERT_EQ(board_.shellCommands().size(), 1u);
  EXPECT_EQ(board_.shellCommands()[0], "date -s '2023-11-14 22:13:20' && hwclock -w");
}

TEST_F(ConfigCommands, SetTimeIsNotBeforeTheLastDocument) {
  // A time equal to the last document is accepted; one second earlier answers 23 with no data and
  // runs no shell command.
  FrStatus::setLastDocTime(1700000000);
  CoreApiResult r = run(4, as(kSettings, u32(1699999999)));
  EXPECT_EQ(r.code(), 23u);
  EXPECT_EQ(r.data(), "");
  EXPECT_TRUE(board_.shellCommands().empty());

  r = run(4, as(kSettings, u32(1700000000)));
  EXPECT_EQ(r.code(), 0u);
  ASSERT_EQ(board_.shellCommands().size(), 1u);
  EXPECT_EQ(board_.shellCommands()[0], "date -s '2023-11-14 22:13:20' && hwclock -w");
}

TEST_F(ConfigCommands, SetTimeIgnoresTheShellStatus) {
  // A failing shell status does not change the answer.
  board_.setShellStatus(1);
  EXPECT_EQ(run(4, as(kSettings, u32(1700000000))).code(), 0u);
}

// ---- settings -----------------------------------------------------------

TEST_F(ConfigCommands, FrSettingReadsTheFile) {
  // A trailing byte after parameter 1 is ignored; with no settings file the value is 0.
  CoreApiResult r = run(64, as(kClerk, "\x01\x09"));
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), Bytes(1, '\0'));
  // Changed behind the cache: the command reads the file and refreshes it.
  board_.writeFile(paths::kFrSettings, "\x01");
  // Command 64 reads the file and refreshes FrSettings::current() from it.
  r = run(64, as(kClerk, "\x01"));
  EXPECT_EQ(r.data(), "\x01");
  EXPECT_EQ(FrSettings::current().roundingMode, 1);
}

TEST_F(ConfigCommands, RoundingModeTakesEffectAtTheNextRescaling) {
  // 1245 at scale 1000 loses one digit at scale 100: half up gives 125, half to even gives 124.
  auto rescaled = [] { return Decimal(Decimal(1000, int64_t{1245}), 100).mantissa(); };
  EXPECT_EQ(rescaled(), 125);  // half up
  const CoreApiResult r = run(65, as(kSettings, "\x01\x01"));
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), "");
  // The settings file holds the mode as a single byte.
  EXPECT_EQ(board_.readFile(paths::kFrSettings), "\x01");
  EXPECT_EQ(rescaled(), 124);  // half to even
}

TEST_F(ConfigCommands, PrinterSettings) {
  // Parameter 2 is four bytes, zero by default; parameter 1 is one byte, 0x3C by default.
  CoreApiResult r = run(193, as(kClerk, "\x02"));
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.data(), Bytes(4, '\0'));
  r = run(193, as(kClerk, "\x01"));
  EXPECT_EQ(r.data(), "\x3C");  // 60 mm

  ASSERT_EQ(run(194, as(kSettings, "\x01\x50")).code(), 0u);
  ASSERT_EQ(run(194, as(kSettings, "\x02\x01\x02\x03\x04")).code(), 0u);
  // The printer settings file holds parameter 1 followed by the four bytes of parameter 2.
  EXPECT_EQ(board_.readFile(paths::kPrinterSettings), "\x50\x01\x02\x03\x04");
  EXPECT_EQ(run(193, as(kClerk, "\x01")).data(), "\x50");
  EXPECT_EQ(run(193, as(kClerk, "\x02")).data(), "\x01\x02\x03\x04");
}

}  // namespace
