// The power-cut and write-fault board: what survives a cut, what a failed
// write leaves, and how writes and flushes are counted.
#include "sim/fault_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "sim/sim_env.h"
#include "tests/support/fake_env.h"

namespace {

using platform::OpenMode;
using testing_support::FakeEnv;

// Succeeds only when writeAt reports every byte written, so a short write and a write refused by a
// dark board both count as failure.
bool write(platform::File& file, uint64_t offset, const std::string& bytes) {
  return file.writeAt(offset, bytes.data(), bytes.size()) == bytes.size();
}

// A fake board behind the fault board, which is the process's board.
struct Boards {
  // The directory is made on the fake directly, so it is durable and no write is counted. The
  // fault board then becomes the process's board, so calls such as platform::writeWholeFile go
  // through it.
  Boards() {
    fake.makeDirectory("/nv");
    platform::setEnv(&faults);
  }
  // Points the process back at the fake rather than at whatever board was set before, so no global
  // pointer is left on the fault board once it is destroyed.
  ~Boards() { platform::setEnv(&fake); }

  // Files written here, behind the fault board, are durable.
  void durable(const std::string& path, const std::string& bytes) { fake.writeFile(path, bytes); }
  std::string read(const std::string& path) const { return fake.readFile(path); }
  bool has(const std::string& path) const { return fake.exists(path); }

  // The power goes at the next write, then comes back.
  void cutNow() {
    // Arms the cut for the next numbered write. A remove of a path that does not exist serves as
    // that write: a missing-path remove still counts, as the counting test shows. The remove fails
    // because the power goes.
    faults.cutPowerAtWrite(faults.writes() + 1);
    EXPECT_FALSE(faults.remove("/nv/unrelated"));
    EXPECT_TRUE(faults.powerLost());
    faults.restorePower();
  }

  FakeEnv fake;
  // Declared after fake so that fake is built first and outlives the fault board that holds a
  // reference to it.
  sim::FaultEnv faults{fake};
};

class FaultEnvTest : public ::testing::Test {
 protected:
  Boards b;
  // Bound to b.faults; this only works because b is declared first and is therefore initialized
  // before this reference.
  sim::FaultEnv& board = b.faults;
};

TEST_F(FaultEnvTest, PendingWritesAreReadBackAndLostAtACutFlushedOnesKept) {
  auto kept = board.open("/nv/F", OpenMode::Create);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(write(*kept, 0, "durable"));
  ASSERT_TRUE(kept->flush());
  // Eight bytes over a seven-byte flushed file: the read through the same handle sees the pending
  // bytes, including the one that lengthens the file.
  ASSERT_TRUE(write(*kept, 0, "PENDING!"));
  std::string seen(8, '\0');
  EXPECT_EQ(kept->readAt(0, seen.data(), seen.size()), 8u);
  EXPECT_EQ(seen, "PENDING!");

  auto created = board.open("/nv/G", OpenMode::Create);
  ASSERT_TRUE(created);
  ASSERT_TRUE(write(*created, 0, "never flushed"));
  EXPECT_TRUE(board.exists("/nv/G"));

  b.cutNow();
  // Back to the seven flushed bytes: both the overwrite and the extra byte it added are dropped.
  EXPECT_EQ(b.read("/nv/F"), "durable");
  // The unflushed creation is dropped too, so G does not exist at all rather than existing empty.
  EXPECT_FALSE(board.exists("/nv/G"));
}

// Each change to a durable file, then a cut: the file is back to the byte.
struct UndoCase {
  const char* name;
  std::function<void(sim::FaultEnv&)> change;
};

class FaultEnvUndoTest : public ::testing::TestWithParam<UndoCase> {};

TEST_P(FaultEnvUndoTest, ACutRestoresContentAndSizeExactly) {
  Boards b;
  const std::string original = "0123456789";
  b.durable("/nv/F", original);
  GetParam().change(b.faults);
  // b.read looks at the fake directly, so this shows the change has already reached it and that
  // the cut must undo it, not merely discard it.
  ASSERT_NE(b.read("/nv/F"), original);
  b.cutNow();
  EXPECT_EQ(b.read("/nv/F"), original);
}

void onFile(sim::FaultEnv& board, const std::function<void(platform::File&)>& change) {
  auto file = board.open("/nv/F", OpenMode::Update);
  ASSERT_TRUE(file);
  change(*file);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FaultEnvUndoTest,
    ::testing::Values(
        UndoCase{"Overwrite",
                 [](sim::FaultEnv& e) {
                   onFile(e, [](platform::File& f) { EXPECT_TRUE(write(f, 3, "abc")); });
                 }},
        UndoCase{"WriteAcrossTheEnd",
                 [](sim::FaultEnv& e) {
                   // Four bytes at 8 over a ten-byte file grow it to 12, so the cut must shrink it
                   // back to 10 as well as restore bytes 8 and 9.
                   onFile(e, [](platform::File& f) { EXPECT_TRUE(write(f, 8, "abcd")); });
                 }},
        UndoCase{"WritePastTheEndLeavingAGap",
                 [](sim::FaultEnv& e) {
                   // Writing at 14 leaves a gap at 10 to 13 and a 17-byte file; undoing it must
                   // remove both the gap and the text.
                   onFile(e, [](platform::File& f) { EXPECT_TRUE(write(f, 14, "xyz")); });
                 }},
        UndoCase{"TruncateShorter",
                 [](sim::FaultEnv& e) {
                   onFile(e, [](platform::File& f) { EXPECT_TRUE(f.truncate(4)); });
                 }},
        UndoCase{"TruncateLonger",
                 [](sim::FaultEnv& e) {
                   onFile(e, [](platform::File& f) { EXPECT_TRUE(f.truncate(20)); });
                 }},
        UndoCase{"SeveralInARow",
                 [](sim::FaultEnv& e) {
                   onFile(e, [](platform::File& f) {
                     EXPECT_TRUE(f.truncate(3));
                     EXPECT_TRUE(write(f, 8, "ab"));
                     EXPECT_TRUE(f.truncate(12));
                     EXPECT_TRUE(write(f, 0, "Z"));
                     EXPECT_TRUE(write(f, 1, "a longer text over the end"));
                     EXPECT_TRUE(f.truncate(5));
                   });
                 }},
        UndoCase{"OpenedEmpty",
                 [](sim::FaultEnv& e) {
                   // Opening with Truncate empties the file at open time, and that emptying is
                   // itself a change the cut must undo.
                   auto f = e.open("/nv/F", OpenMode::Truncate);
                   ASSERT_TRUE(f);
                   EXPECT_TRUE(write(*f, 0, "xy"));
                 }},
        UndoCase{"ThroughTwoOpenFiles",
                 [](sim::FaultEnv& e) {
                   // Two handles on one file: the interleaved changes through both must be undone
                   // together, back to the ten original bytes.
                   auto first = e.open("/nv/F", OpenMode::Update);
                   auto second = e.open("/nv/F", OpenMode::Update);
                   ASSERT_TRUE(first && second);
                   EXPECT_TRUE(write(*first, 12, "A"));
                   EXPECT_TRUE(second->truncate(2));
                   EXPECT_TRUE(write(*first, 1, "BCD"));
                 }}),
    [](const ::testing::TestParamInfo<UndoCase>& info) { return info.param.name; });

TEST_F(FaultEnvTest, TheCutWriteIsNotDoneAndTheBoardStaysDarkUntilPowerComesBack) {
  std::vector<std::pair<uint64_t, std::string>> cuts;
  board.setCutHandler([&](uint64_t n, const std::string& path) { cuts.emplace_back(n, path); });
  auto f = board.open("/nv/F", OpenMode::Create);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write(*f, 0, "a"));  // write 1
  ASSERT_TRUE(f->flush());
  // Write 1 is already done, and the flush is not a numbered write, so 3 is the second write after
  // this point.
  board.cutPowerAtWrite(3);
  EXPECT_TRUE(write(*f, 1, "b"));   // write 2, pending
  // The cut write itself is refused and not applied, not even in part.
  EXPECT_FALSE(write(*f, 2, "c"));  // write 3: the power goes
  // The handler runs once, with the number of the cut write and the path it was aimed at.
  EXPECT_EQ(cuts, (std::vector<std::pair<uint64_t, std::string>>{{3, "/nv/F"}}));
  EXPECT_TRUE(board.powerLost());
  EXPECT_EQ(b.read("/nv/F"), "a");

  // Dark: nothing changes the board, nothing counts, reading still works.
  b.durable("/nv/Old", "old");
  EXPECT_FALSE(write(*f, 0, "x"));
  EXPECT_FALSE(f->truncate(0));
  EXPECT_FALSE(f->flush());
  EXPECT_FALSE(board.rename("/nv/F", "/nv/R"));
  EXPECT_FALSE(board.remove("/nv/Old"));
  // Shell commands also return nonzero while dark, including a plain sync.
  EXPECT_NE(board.shell("touch /nv/T"), 0);
  EXPECT_NE(board.shell("rm -f /nv/Old"), 0);
  EXPECT_NE(board.shell("sync"), 0);
  EXPECT_EQ(board.open("/nv/New", OpenMode::Create), nullptr);
  EXPECT_EQ(board.open("/nv/Old", OpenMode::Truncate), nullptr);
  EXPECT_FALSE(board.makeDirectory("/nv/dir"));
  char c = 0;
  EXPECT_EQ(f->readAt(0, &c, 1), 1u);
  EXPECT_EQ(c, 'a');
  // Still 3: nothing refused while dark is counted.
  EXPECT_EQ(board.writes(), 3u);
  EXPECT_EQ(b.read("/nv/F"), "a");
  EXPECT_EQ(b.read("/nv/Old"), "old");
  EXPECT_FALSE(b.has("/nv/R") || b.has("/nv/T") || b.has("/nv/New") || b.has("/nv/dir"));

  board.restorePower();
  EXPECT_FALSE(board.powerLost());
  // Power-on starts both counters again from zero.
  EXPECT_EQ(board.writes(), 0u);
  EXPECT_EQ(board.flushes(), 0u);
  // A file of the previous power-on is gone with the process that opened it.
  EXPECT_FALSE(write(*f, 0, "x"));
  auto again = board.open("/nv/F", OpenMode::Update);
  ASSERT_TRUE(again);
  EXPECT_TRUE(write(*again, 1, "b"));
  // The numbering restarted, so this is write 1 of the new power-on.
  EXPECT_EQ(board.writes(), 1u);
  EXPECT_EQ(b.read("/nv/F"), "ab");
  // The handler fired only for the first cut and not again.
  EXPECT_EQ(cuts.size(), 1u);
}

// A write of each kind fails once; it changes nothing, and the same write
// done again works.
struct FailCase {
  const char* name;
  std::function<bool(sim::FaultEnv&)> write;
};

class FaultEnvFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FaultEnvFailTest, AFailedWriteChangesNothingAndTheNextOneWorks) {
  Boards b;
  b.durable("/nv/A", "abcdef");
  b.durable("/nv/B", "123");
  // Renders the three files' durable contents, for example "[abcdef][123]-" when C is missing, so
  // any change to any of them shows up as a different string.
  auto state = [&] {
    std::string s;
    for (const char* p : {"/nv/A", "/nv/B", "/nv/C"}) {
      s += b.has(p) ? "[" + b.read(p) + "]" : "-";
    }
    return s;
  };
  const std::string before = state();
  // The first numbered write from now fails; the open in the WriteAt and Truncate cases is not a
  // numbered write, so the plan falls on the actual change.
  b.faults.failWrite(1);
  EXPECT_FALSE(GetParam().write(b.faults));
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(b.faults.powerLost());
  // A failed write still takes a number, unlike a write refused while dark.
  EXPECT_EQ(b.faults.writes(), 1u);
  // The same call again is write 2 and succeeds, so a failure plan covers one write only.
  EXPECT_TRUE(GetParam().write(b.faults));
  EXPECT_NE(state(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FaultEnvFailTest,
    ::testing::Values(
        FailCase{"WriteAt",
                 [](sim::FaultEnv& e) {
                   auto f = e.open("/nv/A", OpenMode::Update);
                   return f && write(*f, 4, "XYZ");
                 }},
        FailCase{"Truncate",
                 [](sim::FaultEnv& e) {
                   auto f = e.open("/nv/A", OpenMode::Update);
                   return f && f->truncate(2);
                 }},
        FailCase{"Rename", [](sim::FaultEnv& e) { return e.rename("/nv/A", "/nv/B"); }},
        FailCase{"Remove", [](sim::FaultEnv& e) { return e.remove("/nv/A"); }},
        FailCase{"ShellTouch", [](sim::FaultEnv& e) { return e.shell("touch /nv/C") == 0; }},
        FailCase{"ShellRm", [](sim::FaultEnv& e) { return e.shell("rm /nv/A") == 0; }}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

TEST_F(FaultEnvTest, CountsEveryWriteAndEverySuccessfulFlush) {
  b.durable("/nv/Old", "old");
  // The file is missing, so this creates it. That is a change, but it takes no number.
  auto f = board.open("/nv/F", OpenMode::Truncate);  // a change, not a numbered write
  ASSERT_TRUE(f);
  EXPECT_EQ(board.writes(), 0u);
  EXPECT_TRUE(write(*f, 0, "abc"));                // 1
  EXPECT_TRUE(f->truncate(1));                     // 2
  EXPECT_TRUE(f->flush());                         // flush 1
  EXPECT_TRUE(board.rename("/nv/F", "/nv/G"));     // 3
  EXPECT_TRUE(board.remove("/nv/Old"));            // 4
  // Fails, since nothing is there, but still counts as a write.
  EXPECT_FALSE(board.remove("/nv/missing"));       // 5
  // A touch of two paths counts as two writes.
  EXPECT_EQ(board.shell("touch /nv/a /nv/b"), 0);  // 6, 7
  // With -f, removing a missing path succeeds and still counts as one write.
  EXPECT_EQ(board.shell("rm -f /nv/missing"), 0);  // 8
  // The rm is write 9; the sync counts as a flush, not as a write.
  EXPECT_EQ(board.shell("rm /nv/a && sync"), 0);   // 9, flush 2
  EXPECT_EQ(board.writes(), 9u);
  EXPECT_EQ(board.flushes(), 2u);
  // syncAll is not counted as a flush.
  board.syncAll();
  EXPECT_EQ(board.flushes(), 2u);
}

// On this path a write lands durably at once, so a cut leaves it in place.
TEST_F(FaultEnvTest, TheEepromIsWrittenThrough) {
  const std::string eeprom(paths::kEeprom);
  b.durable(eeprom, std::string(16, '\xff'));
  auto f = board.open(eeprom, OpenMode::Update);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write(*f, 4, "KEY"));
  // It is still counted as numbered write 1, so cut and fail plans can fall on it.
  EXPECT_EQ(board.writes(), 1u);
  b.cutNow();
  // 4 bytes of 0xff, then KEY, then 9 more, for 16 in all: the length is unchanged and only bytes
  // 4 to 6 differ.
  EXPECT_EQ(b.read(eeprom), std::string(4, '\xff') + "KEY" + std::string(9, '\xff'));
}

// Shell touch and rm, like remove, stay pending until something flushes them, so a cut drops T1
// and brings back A and C.
TEST_F(FaultEnvTest, ShellTouchAndRmLastOnlyWithASync) {
  b.durable("/nv/A", "a");
  b.durable("/nv/B", "b");
  b.durable("/nv/C", "c");
  EXPECT_EQ(board.shell("touch /nv/T1"), 0);
  EXPECT_EQ(board.shell("rm /nv/A"), 0);
  EXPECT_TRUE(board.remove("/nv/C"));
  EXPECT_TRUE(board.exists("/nv/T1"));
  EXPECT_FALSE(board.exists("/nv/A") || board.exists("/nv/C"));
  b.cutNow();
  EXPECT_FALSE(b.has("/nv/T1"));
  EXPECT_EQ(b.read("/nv/A"), "a");
  EXPECT_EQ(b.read("/nv/C"), "c");

  // A sync chained after the touch makes it durable in the same call.
  EXPECT_EQ(board.shell("touch /nv/T2 && sync"), 0);
  EXPECT_EQ(board.shell("rm -rf /nv/B && sync"), 0);
  b.cutNow();
  EXPECT_TRUE(b.has("/nv/T2"));
  EXPECT_FALSE(b.has("/nv/B"));
}

TEST_F(FaultEnvTest, ShellFollowsAndThenAndSemicolonAndPassesOtherCommandsOn) {
  // A plain rm of a missing path fails, while -f makes it succeed.
  EXPECT_NE(board.shell("rm /nv/missing"), 0);
  EXPECT_EQ(board.shell("rm -f /nv/missing"), 0);
  // After a failed command, && skips the rest, so nothing named skipped is created.
  EXPECT_NE(board.shell("rm /nv/missing && touch /nv/skipped"), 0);
  EXPECT_FALSE(b.has("/nv/skipped"));
  // The semicolon runs the touch regardless, and the status is that of the last command.
  EXPECT_EQ(board.shell("rm /nv/missing; touch /nv/done"), 0);
  EXPECT_TRUE(b.has("/nv/done"));

  // A chain with no command the board handles reaches the fake's shell as one whole command.
  EXPECT_EQ(board.shell("date -s '2024-01-02 10:00:00' && hwclock -w"), 0);
  // The fake's shell now reports status 1.
  b.fake.setShellStatus(1);
  // In a mixed chain only the unhandled part is passed on; it fails, so && skips the touch.
  EXPECT_NE(board.shell("date -s '2024-01-02 10:00:00' && touch /nv/late"), 0);
  EXPECT_FALSE(b.has("/nv/late"));
  // These are exactly the two passed-on strings; the touch never reached the fake.
  EXPECT_EQ(b.fake.shellCommands(),
            (std::vector<std::string>{"date -s '2024-01-02 10:00:00' && hwclock -w",
                                      "date -s '2024-01-02 10:00:00'"}));
}

TEST_F(FaultEnvTest, RenameIsDurableButTheBytesItCarriesAreNot) {
  b.durable("/nv/A", "aaaa");
  b.durable("/nv/B", "bbbb");
  {
    auto a = board.open("/nv/A", OpenMode::Update);
    ASSERT_TRUE(a);
    // These two bytes stay pending when the handle closes, because closing is not a flush.
    ASSERT_TRUE(write(*a, 0, "XX"));
  }
  // A's name and durable bytes take B's place durably; B's old content is gone after the cut.
  ASSERT_TRUE(board.rename("/nv/A", "/nv/B"));
  b.cutNow();
  EXPECT_FALSE(b.has("/nv/A"));
  // A's flushed "aaaa", not the pending XX, is what the new name holds.
  EXPECT_EQ(b.read("/nv/B"), "aaaa");

  // Renamed before its creation was flushed: the name survives, the bytes do not.
  {
    // Truncate creates the missing file; that creation is pending, as is the write that follows.
    auto t = board.open("/nv/C.tmp", OpenMode::Truncate);
    ASSERT_TRUE(t);
    ASSERT_TRUE(write(*t, 0, "careless"));
  }
  ASSERT_TRUE(board.rename("/nv/C.tmp", "/nv/C"));
  b.cutNow();
  EXPECT_FALSE(b.has("/nv/C.tmp"));
  EXPECT_TRUE(b.has("/nv/C"));
  // The name exists because of the rename, but the content was never flushed, so the file is
  // empty.
  EXPECT_EQ(b.read("/nv/C"), "");
}

TEST_F(FaultEnvTest, ARemovedFileComesBackUnlessANewFileTookItsNameDurably) {
  b.durable("/nv/A", "old");
  // First with the new file left pending, then flushed; each round starts from A's durable "old".
  for (const bool flushNew : {false, true}) {
    SCOPED_TRACE(flushNew ? "new file flushed" : "new file pending");
    // Pending removal; the new file then takes the same name.
    ASSERT_TRUE(board.remove("/nv/A"));
    auto f = board.open("/nv/A", OpenMode::Create);
    ASSERT_TRUE(f);
    ASSERT_TRUE(write(*f, 0, "new!"));
    if (flushNew) {
      ASSERT_TRUE(f->flush());
    }
    // Closes the handle before the cut; closing does not flush.
    f.reset();
    b.cutNow();
    // Flushing the new file makes both the removal and the new bytes durable; without a flush, the
    // cut brings back "old".
    EXPECT_EQ(b.read("/nv/A"), flushNew ? "new!" : "old");
  }
}

// A file built whole under its temporary name is, after a cut at any of its
// writes, what it was before; after a cut at the next write, the new file;
// whatever the cut keeps of the unflushed writes.
TEST(FaultEnvWholeFileTest, ACutAtAnyWriteLeavesTheOldFileOrTheWholeNewOne) {
  const std::string bytes = "the whole new file";
  for (const char* mode : {"keep-none", "keep-all", "torn:5", "random:1", "random:2"}) {
    for (const bool hadOld : {false, true}) {
      SCOPED_TRACE(mode);
      sim::FaultEnv::OnCut keep;
      std::string error;
      ASSERT_TRUE(sim::FaultEnv::parseOnCut(mode, keep, error));
      uint64_t writes = 0;
      {
        Boards b;
        if (hadOld) b.durable("/nv/T", "old");
        ASSERT_TRUE(platform::writeWholeFile("/nv/T", bytes));
        writes = b.faults.writes();
      }
      ASSERT_GE(writes, 2u);
      // k runs one past the last write; at writes + 1 the cut falls on the remove below, after
      // writeWholeFile has finished.
      for (uint64_t k = 1; k <= writes + 1; ++k) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + (hadOld ? ", old file" : ", no file"));
        Boards b;
        if (hadOld) b.durable("/nv/T", "old");
        b.faults.setOnCut(keep);
        b.faults.cutPowerAtWrite(k);
        const bool done = platform::writeWholeFile("/nv/T", bytes);
        // It succeeds only when the cut falls after all its writes.
        EXPECT_EQ(done, k > writes);
        // When k is writes + 1 this remove is the cut write. Otherwise the power is already gone
        // and the remove is simply refused.
        EXPECT_FALSE(b.faults.remove("/nv/after"));  // write writes + 1
        ASSERT_TRUE(b.faults.powerLost());
        b.faults.restorePower();
        if (k > writes) {
          // This must hold under keep-none too, so the bytes and the rename were durable before
          // the cut.
          EXPECT_EQ(b.read("/nv/T"), bytes);
        } else if (hadOld) {
          EXPECT_EQ(b.read("/nv/T"), "old");
        } else {
          EXPECT_FALSE(b.has("/nv/T"));
        }
      }
    }
  }
}

// A flush that fails makes nothing durable: reads still see the bytes, a cut
// loses them, and a later flush that works still makes them durable.
struct FlushCase {
  const char* name;
  std::function<bool(platform::File&, sim::FaultEnv&)> flush;
};

class FaultEnvFailFlushTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FaultEnvFailFlushTest, AFailedFlushKeepsItsChangesPendingAndACutLosesThem) {
  for (const bool flushAgain : {false, true}) {
    SCOPED_TRACE(flushAgain ? "flushed again" : "cut after the failed flush");
    Boards b;
    b.durable("/nv/F", "old");
    auto g = b.faults.open("/nv/G", OpenMode::Create);
    ASSERT_TRUE(g);
    ASSERT_TRUE(write(*g, 0, "created"));
    // Flush 1, through the case's method, works and makes G durable.
    ASSERT_TRUE(GetParam().flush(*g, b.faults));  // flush 1 works: G is durable
    auto f = b.faults.open("/nv/F", OpenMode::Update);
    ASSERT_TRUE(f);
    ASSERT_TRUE(write(*f, 0, "new"));
    // The second flush from power-on fails: here, the flush of F.
    b.faults.failFlush(2);
    EXPECT_FALSE(GetParam().flush(*f, b.faults));
    // A failed flush still counts.
    EXPECT_EQ(b.faults.flushes(), 2u);
    std::string seen(3, '\0');
    EXPECT_EQ(f->readAt(0, seen.data(), 3), 3u);
    EXPECT_EQ(seen, "new");
    if (flushAgain) {
      // The third flush works and makes F's pending write durable.
      EXPECT_TRUE(GetParam().flush(*f, b.faults));
    }
    b.cutNow();
    EXPECT_EQ(b.read("/nv/F"), flushAgain ? "new" : "old");
    // G's durability from the first flush is unaffected by the failed flush of another file.
    EXPECT_EQ(b.read("/nv/G"), "created");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, FaultEnvFailFlushTest,
    ::testing::Values(
        FlushCase{"FileFlush", [](platform::File& f, sim::FaultEnv&) { return f.flush(); }},
        FlushCase{"ShellSync",
                  [](platform::File&, sim::FaultEnv& e) { return e.shell("sync") == 0; }}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

TEST_F(FaultEnvTest, AFailedFlushOfANewFileLeavesNoFileAfterACut) {
  auto f = board.open("/nv/N", OpenMode::Create);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write(*f, 0, "never durable"));
  board.failFlush(1);
  EXPECT_FALSE(f->flush());
  // Reads still see the file; only its durability failed.
  EXPECT_TRUE(board.exists("/nv/N"));
  b.cutNow();
  // Neither the creation nor the write survives: the file is gone.
  EXPECT_FALSE(b.has("/nv/N"));
}

// Three pending changes to one durable file, and every subset of them a cut
// may keep: each kept change lands in the order it was made, a dropped one
// leaves the bytes under it as they were.
TEST_F(FaultEnvTest, ACutKeepsExactlyTheChosenSubsetInTheOrderMade) {
  const std::string durable = "aaaaaaaa";
  // Indexed by mask: bit 0 keeps the write at 0, bit 1 keeps the truncate, bit 2 keeps the write
  // at 6. For example, mask 6 truncates to "aaaaa" and then writes Q at 6, leaving a zero byte in
  // the gap at 5.
  const std::string expected[8] = {
      "aaaaaaaa",                  // none
      "XYZaaaaa",                  // the write at 0
      "aaaaa",                     // the truncate
      "XYZaa",                     // both
      "aaaaaaQa",                  // the write at 6
      "XYZaaaQa",                  // the writes
      std::string("aaaaa\0Q", 7),  // truncate, then write past the end
      std::string("XYZaa\0Q", 7),  // all
  };
  for (uint64_t mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    // Rewritten each round, since the last cut may have kept some changes.
    b.durable("/nv/F", durable);
    {
      auto f = board.open("/nv/F", OpenMode::Update);
      ASSERT_TRUE(f);
      ASSERT_TRUE(write(*f, 0, "XYZ"));
      ASSERT_TRUE(f->truncate(5));
      ASSERT_TRUE(write(*f, 6, "Q"));
    }
    using Kind = sim::FaultEnv::PendingChange::Kind;
    // Pending changes are listed in the order made, each with its kind, offset or length, and
    // path.
    const auto pending = board.pending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].kind, Kind::kWrite);
    EXPECT_EQ(pending[1].kind, Kind::kResize);
    EXPECT_EQ(pending[1].length, 5u);
    EXPECT_EQ(pending[2].offset, 6u);
    EXPECT_EQ(pending[2].path, "/nv/F");
    board.setOnCut(sim::FaultEnv::keepMask(mask));
    b.cutNow();
    EXPECT_EQ(b.read("/nv/F"), expected[mask]);
  }
}

// The same changes across files, creations and removals, under each of the
// cut's modes.
struct OnCutCase {
  const char* name;
  std::string mode;  // as okta-sim spells it
  std::string state;
};

class FaultEnvOnCutTest : public ::testing::TestWithParam<OnCutCase> {};

// Durable: A = "aaaaaaaa", C = "c". Pending, in order: A written at 0,
// B created and written, C removed, A cut to 5 bytes, D created empty.
std::string cutWithChanges(Boards& b, const sim::FaultEnv::OnCut& keep, bool syncInstead = false) {
  // Opening A to update is not a change, so there are six pending: A's write, B's creation, B's
  // write, C's removal, A's truncate, and D's creation.
  b.durable("/nv/A", "aaaaaaaa");
  b.durable("/nv/C", "c");
  {
    auto a = b.faults.open("/nv/A", OpenMode::Update);
    auto n = b.faults.open("/nv/B", OpenMode::Create);
    EXPECT_TRUE(a && n);
    EXPECT_TRUE(write(*a, 0, "XYZ"));
    EXPECT_TRUE(write(*n, 0, "hello world"));
    EXPECT_TRUE(b.faults.remove("/nv/C"));
    EXPECT_TRUE(a->truncate(5));
    EXPECT_EQ(b.faults.shell("touch /nv/D"), 0);
  }
  EXPECT_EQ(b.faults.pending().size(), 6u);
  // After syncAll nothing is pending, so the keep mode then has nothing to drop.
  if (syncInstead) b.faults.syncAll();
  b.faults.setOnCut(keep);
  b.cutNow();
  std::string state;
  // Renders the four files, for example "[XYZaa][hello world]-[]", with "-" for a missing file.
  for (const char* p : {"/nv/A", "/nv/B", "/nv/C", "/nv/D"}) {
    state += b.has(p) ? "[" + b.read(p) + "]" : "-";
  }
  return state;
}

TEST_P(FaultEnvOnCutTest, LeavesThePendingChangesItKeeps) {
  sim::FaultEnv::OnCut keep;
  std::string error;
  ASSERT_TRUE(sim::FaultEnv::parseOnCut(GetParam().mode, keep, error)) << error;
  Boards b;
  EXPECT_EQ(cutWithChanges(b, keep), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FaultEnvOnCutTest,
    ::testing::Values(OnCutCase{"KeepNone", "keep-none", "[aaaaaaaa]-[c]-"},
                      OnCutCase{"KeepAll", "keep-all", "[XYZaa][hello world]-[]"},
                      OnCutCase{"TornToTwoBytes", "torn:2", "[XYaaa][he]-[]"},
                      OnCutCase{"TornLongerThanEveryWriteKeepsThemWhole", "torn:100",
                                "[XYZaa][hello world]-[]"},
                      OnCutCase{"TornToNothingKeepsOnlyNamesAndSizes", "torn:0", "[aaaaa][]-[]"}),
    [](const ::testing::TestParamInfo<OnCutCase>& info) { return info.param.name; });

TEST(FaultEnvOnCutRandomTest, KeepAllEqualsACleanSync) {
  Boards kept;
  Boards synced;
  // Keeping everything pending must match syncing first and then dropping everything.
  EXPECT_EQ(cutWithChanges(kept, sim::FaultEnv::keepAll()),
            cutWithChanges(synced, sim::FaultEnv::keepNone(), true));
}

// A seed gives the same subset every time; seeds between them give several
// subsets, each one a mask would give.
TEST(FaultEnvOnCutRandomTest, ASeedKeepsTheSameSubsetEveryTime) {
  std::set<std::string> subsets;
  // Six pending changes give 2^6 = 64 masks, one per subset, so this collects every state a cut
  // can leave.
  for (uint64_t mask = 0; mask < 64; ++mask) {
    Boards b;
    subsets.insert(cutWithChanges(b, sim::FaultEnv::keepMask(mask)));
  }
  std::set<std::string> seen;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Boards first;
    Boards second;
    const std::string state = cutWithChanges(first, sim::FaultEnv::keepRandom(seed));
    EXPECT_EQ(cutWithChanges(second, sim::FaultEnv::keepRandom(seed)), state);
    // Each seed's result must be one of the mask states; at least four distinct results show the
    // seeds vary.
    EXPECT_TRUE(subsets.count(state)) << state;
    seen.insert(state);
  }
  EXPECT_GE(seen.size(), 4u);
}

TEST(FaultEnvOnCutRandomTest, OnlyTheFourSpellingsParse) {
  // Rejects empty and partial spellings, an argument that is not a number, one that overflows, and
  // wrong case. Each error names the valid spellings.
  for (const char* bad : {"", "keep", "keep-some", "random:", "random:x", "torn:-1", "torn:1k",
                          "random:99999999999999999999", "Keep-All"}) {
    sim::FaultEnv::OnCut keep;
    std::string error;
    EXPECT_FALSE(sim::FaultEnv::parseOnCut(bad, keep, error)) << bad;
    EXPECT_NE(error.find("keep-none"), std::string::npos) << error;
  }
}

TEST_F(FaultEnvTest, TheModeStaysAcrossPowerOnsAndSettlesASwitchOffToo) {
  // Set once; the loop shows it still applies after a power-on.
  board.setOnCut(sim::FaultEnv::keepAll());
  for (int round = 0; round < 2; ++round) {
    auto f = board.open("/nv/R" + std::to_string(round), OpenMode::Create);
    ASSERT_TRUE(f);
    ASSERT_TRUE(write(*f, 0, "kept"));
    f.reset();
    // Power was not lost, so the pending changes are settled by the mode, and keep-all keeps them.
    board.restorePower();  // switched off without a cut
  }
  EXPECT_EQ(b.read("/nv/R0"), "kept");
  EXPECT_EQ(b.read("/nv/R1"), "kept");
}

// The write the power stops lands in part: a torn sector on the card, an
// EEPROM write cut between its pages. Only a file write tears.
struct TearCase {
  const char* name;
  std::string path;
  uint64_t tear;
  std::string after;
};

class FaultEnvTearTest : public ::testing::TestWithParam<TearCase> {};

TEST_P(FaultEnvTearTest, TheCutWriteLeavesItsFirstBytesAndTheRestAsBefore) {
  Boards b;
  const std::string before(16, '\xff');
  b.durable(GetParam().path, before);
  auto f = b.faults.open(GetParam().path, OpenMode::Update);
  ASSERT_TRUE(f);
  // Write 1: pending on a card file, but durable at once on the EEPROM path.
  ASSERT_TRUE(write(*f, 12, "pend"));  // pending on the card, through on the EEPROM
  b.faults.cutPowerAtWrite(2);
  // The cut write leaves its first tear bytes. With 64, more than the 12 written, it lands whole;
  // with 0 none of it lands. On the card, "pend" is lost anyway because it was pending.
  b.faults.tearCutWrite(GetParam().tear);
  EXPECT_FALSE(write(*f, 0, "0123456789AB"));
  ASSERT_TRUE(b.faults.powerLost());
  b.faults.restorePower();
  EXPECT_EQ(b.read(GetParam().path), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Tears, FaultEnvTearTest,
    ::testing::Values(TearCase{"CardSector", "/nv/F", 5, "01234" + std::string(11, '\xff')},
                      TearCase{"CardLongerThanTheWrite", "/nv/F", 64,
                               "0123456789AB" + std::string(4, '\xff')},
                      TearCase{"EepromBetweenPages", std::string(paths::kEeprom), 8,
                               "01234567" + std::string(4, '\xff') + "pend"},
                      TearCase{"EepromNotTorn", std::string(paths::kEeprom), 0,
                               std::string(12, '\xff') + "pend"}),
    [](const ::testing::TestParamInfo<TearCase>& info) { return info.param.name; });

TEST_F(FaultEnvTest, ATornCutWriteOnAFileWhoseCreationIsLostLeavesNoFile) {
  auto f = board.open("/nv/N", OpenMode::Create);
  ASSERT_TRUE(f);
  board.cutPowerAtWrite(1);
  board.tearCutWrite(4);
  // The torn bytes have no file to land in, since the creation is dropped.
  EXPECT_FALSE(write(*f, 0, "abcdefgh"));
  board.restorePower();
  EXPECT_FALSE(b.has("/nv/N"));
  // A cut that is not a file write does not tear: the truncate is not done.
  b.durable("/nv/T", "12345");
  auto t = board.open("/nv/T", OpenMode::Update);
  ASSERT_TRUE(t);
  board.cutPowerAtWrite(1);
  board.tearCutWrite(4);
  // A truncate cut with a tear set is simply not done.
  EXPECT_FALSE(t->truncate(1));
  board.restorePower();
  EXPECT_EQ(b.read("/nv/T"), "12345");
}

TEST_F(FaultEnvTest, TheNextOpensOfAFileFailAndChangeNothing) {
  b.durable("/nv/F", "kept");
  // Spelled differently from the three opens below, yet all three count against it, so the plan
  // follows the file, not the text of its path.
  board.failOpen("nv//F", 3);
  EXPECT_EQ(board.open("/nv/F", OpenMode::Read), nullptr);
  EXPECT_EQ(board.open("/nv/./F", OpenMode::Update), nullptr);
  // Even a failed Truncate open leaves the durable content untouched.
  EXPECT_EQ(board.open("/nv/F", OpenMode::Truncate), nullptr);
  EXPECT_EQ(b.read("/nv/F"), "kept");
  EXPECT_TRUE(board.exists("/nv/F"));
  // The fourth open works; failed opens and reads take no write numbers.
  EXPECT_TRUE(board.open("/nv/F", OpenMode::Read));
  EXPECT_EQ(board.writes(), 0u);

  // Creating a missing file fails too, and creates nothing; the plan ends
  // with the power-on.
  board.failOpen("/nv/New", 5);
  // One of five planned failures is used; the remaining four are cleared at power-on.
  EXPECT_EQ(board.open("/nv/New", OpenMode::Create), nullptr);
  EXPECT_FALSE(b.has("/nv/New"));
  // A plan for one path leaves other paths alone.
  EXPECT_TRUE(board.open("/nv/Other", OpenMode::Create));
  board.restorePower();
  EXPECT_TRUE(board.open("/nv/New", OpenMode::Create));
}

TEST_F(FaultEnvTest, RestorePowerClearsEveryNumberedPlan) {
  // Every plan is set, then cleared, so the write, flush and power below all behave normally.
  board.cutPowerAtWrite(1);
  board.failWrite(1);
  board.failFlush(1);
  board.tearCutWrite(2);
  board.restorePower();
  auto f = board.open("/nv/F", OpenMode::Create);
  ASSERT_TRUE(f);
  EXPECT_TRUE(write(*f, 0, "abc"));
  EXPECT_TRUE(f->flush());
  EXPECT_FALSE(board.powerLost());
}

TEST(SimEnvShellTest, RmTakesItsUsualOptions) {
  const std::string dir = testing_support::makeTempDir();
  {
    // A board over a real temporary directory, checking rm's option forms: -rf and -fr succeed on
    // a missing path, while a bare -r fails there.
    sim::SimEnv board(dir);
    ASSERT_TRUE(board.makeDirectory("/nv"));
    ASSERT_TRUE(board.open("/nv/STORAGE.INT", OpenMode::Create));
    ASSERT_TRUE(board.open("/nv/X", OpenMode::Create));
    EXPECT_EQ(board.shell("rm -rf /nv/STORAGE.INT && sync"), 0);
    EXPECT_FALSE(board.exists("/nv/STORAGE.INT"));
    EXPECT_EQ(board.shell("rm -fr /nv/missing"), 0);
    EXPECT_NE(board.shell("rm -r /nv/missing"), 0);
    EXPECT_EQ(board.shell("rm -r /nv/X"), 0);
    EXPECT_FALSE(board.exists("/nv/X"));
  }
  // Called after the block closes, so the board is gone before its directory is removed.
  testing_support::removeTree(dir);
}

}  // namespace
