// The directory that holds a simulated board: its /nv files, the SD card's
// file system, the EEPROM and the device links. Kept between runs, like a
// real device's flash and card.
#pragma once

#include <string>

namespace sim {

// Creates what a board directory lacks: nv/, mnt/sd/, dev/, and an erased
// (all 0xFF) 4096-byte EEPROM. A new board also gets its SD card inserted
// (dev/mmcblk0p1); on an existing board a removed card stays removed.
// False with a message when the directory cannot be made.
bool prepareBoard(const std::string& dir, std::string& error);

inline constexpr size_t kEepromSize = 4096;

}  // namespace sim
