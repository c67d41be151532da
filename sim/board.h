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

// One okta-sim per board. DIR/okta-sim.pid is held under an exclusive flock
// for the whole life of the okta-sim that runs the board and holds its pid in
// decimal with a newline. The file stays when okta-sim ends: only the lock
// says that a simulator runs the board, and the kernel drops it however the
// process ends (SIGKILL and a power cut included), so nothing is ever stale.
// Other programs (okta-host) may try the lock to learn whether the board runs.
inline constexpr const char* kLockFile = "okta-sim.pid";

// Takes the lock of the board in dir, creating dir when it is missing, and
// writes this process's pid into the lock file. Returns the descriptor, to be
// kept open (close-on-exec) for as long as the board runs; -1 with a message
// when the lock cannot be taken. When another okta-sim holds it, busyPid is
// its pid (0 when it could not be read) and the message names it.
int lockBoard(const std::string& dir, std::string& error, long& busyPid);

}  // namespace sim
