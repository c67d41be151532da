/*
 * Tests how SdCard mounts the card, gives the archive path and reports free space, first on
 * FakeEnv boards whose files, mount flag, shell status and available bytes each test sets, then on
 * the simulated board. The mount tests follow one order of checks: the partition must exist, an
 * already mounted card needs nothing, a missing mount point is created, then the mount command
 * runs. Success is judged by whether the card is mounted afterwards, not by the command's exit
 * status, and each failure prints its own line.
 */
#include "storage/sd_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "sim/sim_env.h"
#include "tests/support/fake_env.h"

namespace {

using testing_support::FakeEnv;

// A fake board whose card becomes mounted when the shell runs the mount
// command, as the real shell does when the card is good.
class MountingEnv : public FakeEnv {
 public:
  int shell(const std::string& command) override {
    int status = FakeEnv::shell(command);
    // Only the exact string from SdCard::mountCommand() mounts the card, so a test passes only if
    // mount ran that command and no other.
    if (command == SdCard::mountCommand()) setMounted(true);
    return status;
  }
};

void insertCard(FakeEnv& board) {
  // An empty file at the partition path is enough for the card to count as present.
  board.writeFile(paths::kSdPartition, "");
}

TEST(SdCardMount, CommandIsTheVfatSyncMountOfThePartition) {
  EXPECT_EQ(SdCard::mountCommand(), "mount -t vfat /dev/mmcblk0p1 /mnt/sd/ -o sync");
}

TEST(SdCardMount, NoPartitionSaysNoCardBeforeAnythingElse) {
  FakeEnv board;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO SD CARD\n");
  // No shell command runs and no mount point is created when the partition is missing.
  EXPECT_TRUE(board.shellCommands().empty());
  EXPECT_FALSE(SdCard::hasMountPoint());
}

TEST(SdCardMount, AlreadyMountedRunsNoCommand) {
  FakeEnv board;
  insertCard(board);
  // A file under the mount point makes the folder exist, so mount has nothing to create.
  board.writeFile(std::string(paths::kSdMountPoint) + "keep", "");
  board.setMounted(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(board.shellCommands().empty());
}

TEST(SdCardMount, MissingMountPointIsCreatedThenMounted) {
  MountingEnv board;
  insertCard(board);
  ASSERT_FALSE(SdCard::hasMountPoint());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(SdCard::hasMountPoint());
  EXPECT_EQ(board.shellCommands(), std::vector<std::string>{SdCard::mountCommand()});
  EXPECT_TRUE(SdCard::isMounted());
}

TEST(SdCardMount, UncreatableMountPointSaysNoMountPoint) {
  FakeEnv board;
  insertCard(board);
  // A plain file at /mnt blocks the mount point's parent folder, so mount stops with its message
  // before any command runs.
  board.writeFile("/mnt", "a file where the folder should be");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO MOUNT POINT\n");
  EXPECT_TRUE(board.shellCommands().empty());
}

TEST(SdCardMount, FailedMountIsFoundByTheMountTestNotTheExitStatus) {
  FakeEnv board;
  insertCard(board);
  // Plain FakeEnv never mounts on a command, so status 0 must still give the mount error.
  board.setShellStatus(0);  // the command claims success, the card stays unmounted
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SD CARD MOUNT ERROR\n");
  EXPECT_EQ(board.shellCommands(), std::vector<std::string>{SdCard::mountCommand()});
}

TEST(SdCardMount, MountFailingStatusButCardMountedIsSuccess) {
  MountingEnv board;
  insertCard(board);
  // The reverse case: a failing status is ignored when the card did mount.
  board.setShellStatus(32);
  EXPECT_TRUE(SdCard::mount());
}

TEST(SdCardPaths, ArchivePathOnlyWhileMounted) {
  FakeEnv board;
  EXPECT_EQ(SdCard::archivePath(), "");
  board.setMounted(true);
  EXPECT_EQ(SdCard::archivePath(), "/mnt/sd/V0XD24TX");
}

struct SpaceCase {
  uint64_t availableBytes;
  uint32_t units;
};

class SdCardFreeSpace : public testing::TestWithParam<SpaceCase> {};

// Eighty percent of the bytes, in 32768-byte units, capped at 250000: 40960 gives 32768 bytes,
// which is 1 unit; 1000000 gives 800000 bytes, which is 24 units; 10240000000 gives exactly the
// cap.
TEST_P(SdCardFreeSpace, KeepsEightyPercentInUnitsUpToTheCap) {
  FakeEnv board;
  board.setMounted(true);
  board.setAvailableBytes(GetParam().availableBytes);
  EXPECT_EQ(SdCard::freeSpaceUnits(), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(Table, SdCardFreeSpace,
                         testing::Values(SpaceCase{0, 0}, SpaceCase{40959, 0}, SpaceCase{40960, 1},
                                         SpaceCase{1000000, 24}, SpaceCase{10000000000ull, 244140},
                                         SpaceCase{10240000000ull, 250000},
                                         SpaceCase{12000000000ull, 250000},
                                         SpaceCase{~uint64_t{0} - 1, 250000}));

// All ones is the answer of a failed query: space that cannot be measured is
// no room to store in, not the most room there is.
TEST(SdCardFreeSpaceUnmeasurable, IsZero) {
  FakeEnv board;
  board.setMounted(true);
  // One less than all ones still reaches the cap, while all ones gives 0.
  board.setAvailableBytes(~uint64_t{0});
  EXPECT_EQ(SdCard::freeSpaceUnits(), 0u);
}

TEST(SdCardFreeSpaceUnmounted, IsZero) {
  FakeEnv board;
  board.setAvailableBytes(12000000000ull);
  EXPECT_EQ(SdCard::freeSpaceUnits(), 0u);
}

// The simulated board understands the mount command and the card slot.
class SdCardOnSimBoard : public testing::Test {
 protected:
  // The env pointer each test set is cleared before the sim board's folder is removed.
  void TearDown() override {
    platform::setEnv(nullptr);
    testing_support::removeTree(dir_);
  }
  std::string dir_ = testing_support::makeTempDir();
};

TEST_F(SdCardOnSimBoard, CardInTheSlotMounts) {
  sim::SimEnv board(dir_);
  platform::setEnv(&board);
  ASSERT_TRUE(board.makeDirectory("/dev"));
  // A file at the partition path on the sim board puts a card in its slot.
  ASSERT_TRUE(board.open(paths::kSdPartition, platform::OpenMode::Create));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(board.cardMounted());
  EXPECT_EQ(SdCard::archivePath(), "/mnt/sd/V0XD24TX");
  EXPECT_GT(SdCard::freeSpaceUnits(), 0u);
}

TEST_F(SdCardOnSimBoard, EmptySlotSaysNoCard) {
  sim::SimEnv board(dir_);
  platform::setEnv(&board);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SdCard::mount());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO SD CARD\n");
  EXPECT_FALSE(board.cardMounted());
  EXPECT_EQ(SdCard::archivePath(), "");
  EXPECT_EQ(SdCard::freeSpaceUnits(), 0u);
}

}  // namespace
