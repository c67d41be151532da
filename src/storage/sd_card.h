// The SD card that carries the fiscal archive: brings the card up at start,
// answers whether it is mounted, names the archive file on it and measures
// the free space the device status reports. No state is kept: every call
// looks at the board afresh. Used by the core thread only.
#pragma once

#include <cstdint>
#include <string>

namespace SdCard {

// Free space is counted in units of the largest stored record and capped at
// the number of index slots of the archive.
inline constexpr uint64_t kFreeSpaceUnit = 32768;
inline constexpr uint32_t kFreeSpaceCap = 250000;

// "mount -t vfat /dev/mmcblk0p1 /mnt/sd/ -o sync"
std::string mountCommand();

// The card's partition device exists.
bool isPresent();
// The mount point directory exists.
bool hasMountPoint();
// The mount point and its parent lie on different devices.
bool isMounted();
// Brings the card up; true when it is mounted on return. Reports "NO SD
// CARD", "NO MOUNT POINT" or "SD CARD MOUNT ERROR" on the diagnostic output
// when it is not.
bool mount();
// The board path of the archive file, or an empty text when no card is mounted.
std::string archivePath();
// 80 % of the available bytes in free-space units, at most the cap; 0 when
// no card is mounted or its free space cannot be measured.
uint32_t freeSpaceUnits();

}  // namespace SdCard
