#include "storage/sd_card.h"

#include <string_view>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace SdCard {

std::string mountCommand() {
  std::string command = "mount -t ";
  command += paths::kSdFsType;
  command += ' ';
  command += paths::kSdPartition;
  command += ' ';
  command += paths::kSdMountPoint;
  command += " -o ";
  command += paths::kSdMountOption;
  return command;
}

bool isPresent() {
  return platform::env().exists(paths::kSdPartition);
}

bool hasMountPoint() {
  return platform::env().exists(paths::kSdMountPoint);
}

bool isMounted() {
  return platform::env().isMountPoint(paths::kSdMountPoint);
}

namespace {

// Creates the mount point together with any missing folder above it, so that
// a board whose /mnt was never laid out still gets its card.
bool createMountPoint() {
  platform::Env& board = platform::env();
  std::string_view dir = paths::kSdMountPoint;
  for (size_t slash = dir.find('/', 1); slash != std::string_view::npos;
       slash = dir.find('/', slash + 1)) {
    std::string_view prefix = dir.substr(0, slash);
    if (!board.exists(prefix) && !board.makeDirectory(prefix)) return false;
  }
  return board.exists(dir);
}

}  // namespace

bool mount() {
  if (!isPresent()) {
    platform::logLine("NO SD CARD");
    return false;
  }
  if (!hasMountPoint() && !createMountPoint()) {
    platform::logLine("NO MOUNT POINT");
    return false;
  }
  if (isMounted()) return true;
  // The command's exit status says nothing reliable about the card; the
  // mount test afterwards is what counts.
  platform::env().shell(mountCommand());
  if (isMounted()) return true;
  platform::logLine("SD CARD MOUNT ERROR");
  return false;
}

std::string archivePath() {
  if (!isMounted()) return {};
  return std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);
}

uint32_t freeSpaceUnits() {
  if (!isMounted()) return 0;
  const uint64_t available = platform::env().availableBytes(paths::kSdMountPoint);
  // A failed query answers all ones. Space that cannot be measured is no
  // space to store in: reporting the cap would pass a failure off as room.
  if (available == ~uint64_t{0}) return 0;
  const uint64_t kept = available / 10 * 8;
  const uint64_t units = kept / kFreeSpaceUnit;
  return units > kFreeSpaceCap ? kFreeSpaceCap : static_cast<uint32_t>(units);
}

}  // namespace SdCard
