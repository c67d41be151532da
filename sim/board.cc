/*
 * Prepares and locks a board directory. prepareBoard adds nv/, mnt/sd/ and dev/, writes an erased
 * EEPROM file once, and creates the SD partition file only on a board that had no dev/ before.
 * lockBoard takes an exclusive non-blocking flock on the pid file and writes this process's pid
 * into it; when another process holds the lock, it polls briefly for the holder's pid so that the
 * message can name it.
 */
#include "sim/board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

// Board paths are absolute; the leading slash is dropped because operator/ with an absolute right
// side would replace dir, e.g. /tmp/b and /nv/x give /tmp/b/nv/x.
fs::path onBoard(const std::string& dir, std::string_view boardPath) {
  return fs::path(dir) / std::string(boardPath.substr(boardPath.starts_with('/') ? 1 : 0));
}

}  // namespace

bool prepareBoard(const std::string& dir, std::string& error) {
  std::error_code ec;
  // Checked before dev/ is created below; an error reads as no dev/, so the board then counts as
  // new.
  const bool isNew = !fs::exists(fs::path(dir) / "dev", ec);
  for (const char* sub : {"nv", "mnt/sd", "dev"}) {
    fs::create_directories(fs::path(dir) / sub, ec);
    if (ec) {
      error = "cannot create " + (fs::path(dir) / sub).string() + ": " + ec.message();
      return false;
    }
  }
  // An existing EEPROM is never rewritten, so its contents last between runs.
  const fs::path eeprom = onBoard(dir, paths::kEeprom);
  if (!fs::exists(eeprom, ec)) {
    fs::create_directories(eeprom.parent_path(), ec);
    std::ofstream out(eeprom, std::ios::binary);
    out << std::string(kEepromSize, '\xFF');
    if (!out) {
      error = "cannot create " + eeprom.string();
      return false;
    }
  }
  // Creating the partition file inserts the card; an existing board without it keeps its card
  // removed.
  if (isNew) std::ofstream(onBoard(dir, paths::kSdPartition), std::ios::binary);
  return true;
}

namespace {

// The pid in a lock file, 0 when it holds none (yet).
long readPid(int fd) {
  char text[32] = {};
  // pread at offset 0 leaves the descriptor's file position alone.
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  // Only digits ending in a newline with a positive value count, so a half-written pid reads as 0.
  return end != text && *end == '\n' && pid > 0 ? pid : 0;
}

}  // namespace

int lockBoard(const std::string& dir, std::string& error, long& busyPid) {
  busyPid = 0;
  std::error_code ec;
  // A failure here is not reported; the open below reports it instead.
  fs::create_directories(dir, ec);
  const std::string path = (fs::path(dir) / kLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      // The holder writes its pid just after it takes the lock.
      for (int i = 0; i < 50 && busyPid == 0; ++i) {
        // Up to 50 reads 10 ms apart, about half a second, stopping at the first pid found.
        busyPid = readPid(fd);
        if (busyPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      error = "the board " + dir + " is in use by another okta-sim (" +
              (busyPid > 0 ? "pid " + std::to_string(busyPid) : std::string("pid unknown")) +
              "); stop it first or use another --board";
    } else {
      error = "cannot lock " + path + ": " + std::strerror(why);
    }
    ::close(fd);
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated first, so a longer pid left by an earlier holder cannot leave trailing digits.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace sim
