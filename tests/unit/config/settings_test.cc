/*
 * Tests the two settings records kept on flash: FrSettings, whose one meaningful byte is the
 * rounding mode, and PrinterSettings, whose first five bytes are a paper width and four option
 * bytes. Each test builds its own Board, then writes, fails or heals files and checks what
 * loading, get, set and save produce. FrSettings keeps a process-wide copy reached through
 * current(); reload and a successful save both refresh it, and installRoundingSource makes Decimal
 * read its rounding mode from that copy. The fault table checks that a save failing at write,
 * flush or rename leaves the old file, no temporary file and the copy as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/fr_settings.h"
#include "config/printer_settings.h"
#include "encoding/decimal.h"
#include "encoding/rounding.h"
#include "platform/paths.h"
#include "printing/paper_width.h"
#include "tests/support/fake_env.h"
#include "tests/unit/config/faulty_board.h"

namespace {

// A board as the device has it: the /nv folder exists, the settings files
// not; chosen files can be made to fail.
using Board = config_test::FaultyBoard;
using config_test::Fault;

// ---- FrSettings ----------------------------------------------------------

struct FrFileCase {
  const char* name;
  bool present;
  // Written only when present is true, so the Missing and Empty cases stay different.
  std::string content;
  // Expected mode after loading: only byte 0 counts, with no range check, so "\xC8" gives 200 and
  // the bytes after the first are ignored.
  uint8_t roundingMode;
};

// Has no setup of its own: each case makes its own Board, so no file is left over from another
// case.
class FrSettingsFile : public testing::TestWithParam<FrFileCase> {};

TEST_P(FrSettingsFile, GivesTheRoundingModeOfByteZero) {
  Board board;
  if (GetParam().present) board.writeFile(paths::kFrSettings, GetParam().content);
  EXPECT_EQ(FrSettings::current().roundingMode, GetParam().roundingMode);
  // get(1) answers the same mode as a one-byte string, so the field and the parameter form must
  // agree.
  EXPECT_EQ(FrSettings::current().get(1), Bytes(1, static_cast<char>(GetParam().roundingMode)));
  // Reading never creates the file.
  EXPECT_EQ(board.exists(paths::kFrSettings), GetParam().present);
}

// The generator turns the case's name field into the test name, so a failure reads as, for
// example, Table/FrSettingsFile.LongerFile.
INSTANTIATE_TEST_SUITE_P(
    Table, FrSettingsFile,
    testing::Values(FrFileCase{"Missing", false, "", 0}, FrFileCase{"Empty", true, "", 0},
                    FrFileCase{"HalfToEven", true, "\x01", 1},
                    FrFileCase{"AnyByteAccepted", true, "\xC8", 200},
                    FrFileCase{"LongerFile", true, std::string("\x01\x00\x07", 3), 1}),
    [](const testing::TestParamInfo<FrFileCase>& info) { return std::string(info.param.name); });

// A file that holds its byte but does not give it says nothing: the record
// keeps its value. An empty file holds no setting and reads as 0.
TEST(FrSettingsLoad, UnreadableKeepsTheRecordButEmptyReadsAsZero) {
  Board board;
  board.writeFile(paths::kFrSettings, "\x01");
  // The file still exists with its byte, but every read of it now fails.
  board.fail(Fault::Read, paths::kFrSettings);
  FrSettings s;
  s.roundingMode = 2;
  // The failed read leaves the hand-set 2, and reload still stores the record as the shared copy,
  // as the next line shows through current().
  s.reload();
  EXPECT_EQ(s.roundingMode, 2);
  EXPECT_EQ(FrSettings::current().roundingMode, 2);

  // Faults are cleared first, so the empty file below is really read.
  board.heal();
  board.writeFile(paths::kFrSettings, "");
  s.reload();
  EXPECT_EQ(s.roundingMode, 0);
}

// No Board is needed here: get and set only touch the record and never the files.
TEST(FrSettingsParameters, OnlyParameterOneWithAValueByte) {
  FrSettings s;
  EXPECT_EQ(s.get(1), Bytes(1, '\0'));
  EXPECT_EQ(s.get(2), "");
  EXPECT_EQ(s.get(0), "");
  // An empty value or any parameter other than 1 is refused, and the mode stays 0.
  EXPECT_FALSE(s.set(1, ""));
  EXPECT_FALSE(s.set(2, "\x01"));
  EXPECT_EQ(s.roundingMode, 0);
  // Only the first byte of the value is taken, so get(1) gives back "\x01" alone.
  EXPECT_TRUE(s.set(1, "\x01\x09"));
  EXPECT_EQ(s.roundingMode, 1);
  EXPECT_EQ(s.get(1), "\x01");
}

TEST(FrSettingsCache, LoadsOnceUntilReloaded) {
  Board board;
  // The first call loads with no file present and caches 0, so later writes to the file go unseen
  // until a reload.
  EXPECT_EQ(FrSettings::current().roundingMode, 0);
  board.writeFile(paths::kFrSettings, "\x01");
  EXPECT_EQ(FrSettings::current().roundingMode, 0);  // cached

  // This is a copy of the shared record, yet reloading it also updates what current() gives.
  FrSettings s = FrSettings::current();
  s.reload();
  EXPECT_EQ(s.roundingMode, 1);
  EXPECT_EQ(FrSettings::current().roundingMode, 1);
}

TEST(FrSettingsCache, ReloadWithoutFileKeepsTheRecord) {
  Board board;
  FrSettings s;
  s.roundingMode = 1;
  // With no file, reload keeps the hand-set 1, stores it as the shared copy and creates no file.
  s.reload();
  EXPECT_EQ(s.roundingMode, 1);
  EXPECT_EQ(FrSettings::current().roundingMode, 1);
  EXPECT_FALSE(board.exists(paths::kFrSettings));
}

TEST(FrSettingsSave, CreatesTheFileAndUpdatesTheCache) {
  Board board;
  // What an interrupted save left under the temporary name is never read.
  board.writeFile(platform::temporaryName(paths::kFrSettings), "\x02junk");
  // The shared copy starts at 0, so seeing 1 after the save shows that the save refreshed it.
  ASSERT_EQ(FrSettings::current().roundingMode, 0);
  FrSettings s = FrSettings::current();
  ASSERT_TRUE(s.set(1, "\x01"));
  EXPECT_TRUE(s.save());
  EXPECT_EQ(board.readFile(paths::kFrSettings), "\x01");
  // After the save, the leftover under the temporary name is gone as well.
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kFrSettings)));
  EXPECT_EQ(FrSettings::current().roundingMode, 1);
}

TEST(FrSettingsSave, KeepsTheFurtherBytesOfALongerFile) {
  Board board;
  // Byte 0 is the mode and save rewrites only that byte: "\x00XYZ" becomes "\x01XYZ".
  board.writeFile(paths::kFrSettings, std::string("\x00XYZ", 4));
  FrSettings s = FrSettings::current();
  s.roundingMode = 1;
  EXPECT_TRUE(s.save());
  EXPECT_EQ(board.readFile(paths::kFrSettings), "\x01XYZ");
}

TEST(FrSettingsSave, UnwritableFileLeavesTheCacheAlone) {
  // A plain FakeEnv instead of Board, with an ordinary file where the /nv folder should be, so no
  // settings file can be created.
  testing_support::FakeEnv board;
  board.writeFile("/nv", "a file where the folder should be");
  FrSettings s = FrSettings::current();
  s.roundingMode = 1;
  EXPECT_FALSE(s.save());
  // The save failed, so the shared copy keeps the 0 it loaded.
  EXPECT_EQ(FrSettings::current().roundingMode, 0);
}

// Decimal asks the settings for its rounding mode at every rescaling: a new
// setting applies to the next amount without a restart.
class RoundingFromSettings : public testing::Test {
 protected:
  // Each test reads its mode from the settings, and TearDown removes that source so it does not
  // outlive the test's board.
  void SetUp() override { FrSettings::installRoundingSource(); }
  void TearDown() override { rounding::setModeSource(nullptr); }

  // 1.245 brought to kopecks: 1.25 half up, 1.24 half to even.
  static int64_t rescaled() { return Decimal(Decimal(1000, 1245), 100).mantissa(); }

  // A fresh board per test, with no settings file, so the mode starts at 0.
  Board board_;
};

TEST_F(RoundingFromSettings, FileChangedAndReloaded) {
  EXPECT_EQ(rounding::currentMode(), 0);
  // Mode 0 rounds half up: 1.245 becomes 125 kopecks.
  EXPECT_EQ(rescaled(), 125);

  board_.writeFile(paths::kFrSettings, "\x01");
  FrSettings s = FrSettings::current();
  s.reload();
  EXPECT_EQ(rounding::currentMode(), 1);
  EXPECT_EQ(rescaled(), 124);
}

TEST_F(RoundingFromSettings, SetAndSaved) {
  EXPECT_EQ(rescaled(), 125);
  FrSettings s = FrSettings::current();
  ASSERT_TRUE(s.set(1, "\x01"));
  // The result of save is not checked; the next rescaling shows that the mode took effect.
  s.save();
  EXPECT_EQ(rounding::currentMode(), 1);
  EXPECT_EQ(rescaled(), 124);

  ASSERT_TRUE(s.set(1, "\x02"));  // anything but 1 is half up
  s.save();
  EXPECT_EQ(rescaled(), 125);
}

// ---- PrinterSettings -----------------------------------------------------

struct PrinterFileCase {
  const char* name;
  bool present;
  std::string content;
  // Expected width: 60 when the file is missing, empty or unreadable.
  uint8_t paperWidth;
  // Expected options: read only when the four option bytes after the width are all present.
  uint32_t printOptions;
};

class PrinterSettingsFile : public testing::TestWithParam<PrinterFileCase> {};

TEST_P(PrinterSettingsFile, LoadsWhatTheFileHolds) {
  Board board;
  if (GetParam().present) board.writeFile(paths::kPrinterSettings, GetParam().content);
  // The constructor loads the file itself; no call to reload is needed.
  PrinterSettings s;
  EXPECT_EQ(s.paperWidth, GetParam().paperWidth);
  EXPECT_EQ(s.printOptions, GetParam().printOptions);
  EXPECT_EQ(board.exists(paths::kPrinterSettings), GetParam().present);
}

// FourBytesLeaveOptions has only three option bytes, so the options stay 0; in LongerFile, bytes 1
// to 4 read little-endian give 0x01020304, and the sixth byte is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, PrinterSettingsFile,
    testing::Values(
        PrinterFileCase{"Missing", false, "", 60, 0}, PrinterFileCase{"Empty", true, "", 60, 0},
        PrinterFileCase{"WidthOnly", true, "\x50", 80, 0},
        PrinterFileCase{"FourBytesLeaveOptions", true, std::string("\x50\x01\x00\x00", 4), 80, 0},
        PrinterFileCase{"FiveBytes", true, std::string("\x50\x01\x00\x00\x00", 5), 80, 1},
        PrinterFileCase{"LongerFile", true, std::string("\x3A\x04\x03\x02\x01\xFF", 6), 58,
                        0x01020304}),
    [](const testing::TestParamInfo<PrinterFileCase>& info) {
      return std::string(info.param.name);
    });

TEST(PrinterSettingsLoad, UnreadableKeepsBothDefaults) {
  Board board;
  board.writeFile(paths::kPrinterSettings, std::string("\x50\x01\x00\x00\x00", 5));
  board.fail(Fault::Read, paths::kPrinterSettings);
  // The file holds width 80 and option 1, but the failed read keeps 60 and 0.
  PrinterSettings s;
  EXPECT_EQ(s.paperWidth, 60);
  EXPECT_EQ(s.printOptions, 0u);
}

TEST(PrinterSettingsParameters, GetAnswersTheValueBytes) {
  Board board;
  PrinterSettings s;
  // The width comes back as one byte: 60, the default.
  EXPECT_EQ(s.get(1), "\x3C");
  EXPECT_EQ(s.get(2), Bytes(4, '\0'));
  EXPECT_EQ(s.get(3), "");
  s.printOptions = 0x01020304;
  // The options come back as four little-endian bytes: 0x01020304 gives 04 03 02 01.
  EXPECT_EQ(s.get(2), "\x04\x03\x02\x01");
}

TEST(PrinterSettingsParameters, SetRefusesEmptyValuesAndUnknownParameters) {
  Board board;
  PrinterSettings s;
  EXPECT_FALSE(s.set(1, ""));
  EXPECT_FALSE(s.set(2, ""));
  EXPECT_FALSE(s.set(3, "\x01"));
  EXPECT_EQ(s.paperWidth, 60);
  EXPECT_EQ(s.printOptions, 0u);
  // Refused sets leave the paper module's default width alone as well.
  EXPECT_EQ(paper::defaultWidth(), 60);
}

TEST(PrinterSettingsParameters, NewWidthIsTheDefaultOfNewLinesAtOnce) {
  Board board;
  PrinterSettings s;
  ASSERT_EQ(paper::defaultWidth(), 60);
  // Setting parameter 1 changes paper::defaultWidth at once, without a save.
  EXPECT_TRUE(s.set(1, "\x50"));
  EXPECT_EQ(s.paperWidth, 80);
  EXPECT_EQ(paper::defaultWidth(), 80);
  EXPECT_FALSE(board.exists(paths::kPrinterSettings));  // only save writes
}

struct OptionsCase {
  std::string value;
  uint32_t printOptions;
};

class PrinterOptionsValue : public testing::TestWithParam<OptionsCase> {};

TEST_P(PrinterOptionsValue, TakesUpToFourBytesLittleEndian) {
  Board board;
  PrinterSettings s;
  // Starting from all bits set shows that set replaces the options: "\x03\x02" gives exactly
  // 0x0203, and a fifth byte is dropped.
  s.printOptions = 0xFFFFFFFF;
  EXPECT_TRUE(s.set(2, GetParam().value));
  EXPECT_EQ(s.printOptions, GetParam().printOptions);
}

// Fewer than four bytes: the missing high bytes count as 0.
INSTANTIATE_TEST_SUITE_P(Table, PrinterOptionsValue,
                         testing::Values(OptionsCase{"\x01", 1}, OptionsCase{"\x03\x02", 0x0203},
                                         OptionsCase{"\x01\x02\x03\x04", 0x04030201},
                                         OptionsCase{"\x01\x02\x03\x04\x05", 0x04030201}));

TEST(PrinterSettingsOptions, HasOptionNeedsEveryBitOfTheMask) {
  Board board;
  PrinterSettings s;
  s.printOptions = 0x5;
  // With printOptions 0x5, which has bits 0 and 2 set, hasOption is true only when every bit of
  // the mask is set: 0x3 fails on bit 1, and 0x2 fails too.
  EXPECT_TRUE(s.hasOption(PrinterSettings::kItemLayoutOption));
  EXPECT_TRUE(s.hasOption(0x5));
  EXPECT_FALSE(s.hasOption(0x3));
  EXPECT_FALSE(s.hasOption(0x2));
}

TEST(PrinterSettingsSave, CreatesTheFileAndAFreshLoadReadsItBack) {
  Board board;
  PrinterSettings s;
  ASSERT_TRUE(s.set(1, "\x50"));
  // The bytes 01 00 00 80 are read little-endian as 0x80000001, and they are saved after the width
  // byte 0x50, which is 80.
  ASSERT_TRUE(s.set(2, std::string("\x01\x00\x00\x80", 4)));
  EXPECT_TRUE(s.save());
  EXPECT_EQ(board.readFile(paths::kPrinterSettings), std::string("\x50\x01\x00\x00\x80", 5));
  EXPECT_FALSE(board.exists(platform::temporaryName(paths::kPrinterSettings)));
  // A new record loads the file just written and gets both values back.
  PrinterSettings fresh;
  EXPECT_EQ(fresh.paperWidth, 80);
  EXPECT_EQ(fresh.printOptions, 0x80000001u);
}

TEST(PrinterSettingsSave, KeepsTheFurtherBytesOfALongerFile) {
  Board board;
  board.writeFile(paths::kPrinterSettings, std::string("\x3C\x00\x00\x00\x00tail", 9));
  PrinterSettings s;
  s.paperWidth = 58;
  EXPECT_TRUE(s.save());
  // Only the first five bytes are rewritten: the width byte 0x3C becomes 0x3A, and "tail" stays.
  EXPECT_EQ(board.readFile(paths::kPrinterSettings), std::string("\x3A\x00\x00\x00\x00tail", 9));
}

// ---- saves on a failing flash -------------------------------------------

// A save that fails leaves the file as it was (or missing, never short or
// empty), no temporary file, and the cached settings as they were.
class SettingsSaveFault : public testing::TestWithParam<Fault> {};

TEST_P(SettingsSaveFault, FrSettingsKeepTheFileAndTheCache) {
  // Each fault is run both without and with an earlier file; SCOPED_TRACE tells which case failed.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "file existed" : "file missing");
    Board board;
    const std::string before("\x00XYZ", 4);
    if (existed) board.writeFile(paths::kFrSettings, before);
    FrSettings s = FrSettings::current();
    // Both cases start at 0, since the earlier file's byte 0 is also 0.
    ASSERT_EQ(s.roundingMode, 0);
    board.fail(GetParam(), paths::kFrSettings);
    s.roundingMode = 1;
    EXPECT_FALSE(s.save());
    // Faults are cleared before checking, so that the reads below work.
    board.heal();
    EXPECT_EQ(board.exists(paths::kFrSettings), existed);
    if (existed) {
      EXPECT_EQ(board.readFile(paths::kFrSettings), before);
    }
    EXPECT_FALSE(board.exists(platform::temporaryName(paths::kFrSettings)));
    // The shared copy still holds the loaded 0, not the 1 that failed to save.
    EXPECT_EQ(FrSettings::current().roundingMode, 0);
  }
}

// PrinterSettings has no shared copy, so only the file and the temporary name are checked.
TEST_P(SettingsSaveFault, PrinterSettingsKeepTheFile) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "file existed" : "file missing");
    Board board;
    const std::string before("\x3A\x00\x00\x00\x00tail", 9);
    if (existed) board.writeFile(paths::kPrinterSettings, before);
    PrinterSettings s;
    board.fail(GetParam(), paths::kPrinterSettings);
    s.paperWidth = 80;
    s.printOptions = 1;
    EXPECT_FALSE(s.save());
    board.heal();
    EXPECT_EQ(board.exists(paths::kPrinterSettings), existed);
    if (existed) {
      EXPECT_EQ(board.readFile(paths::kPrinterSettings), before);
    }
    EXPECT_FALSE(board.exists(platform::temporaryName(paths::kPrinterSettings)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsSaveFault,
                         testing::Values(Fault::Write, Fault::Flush, Fault::Rename),
                         config_test::faultName);

}  // namespace
