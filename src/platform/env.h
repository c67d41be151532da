// The one door to the board. Everything the firmware does to hardware, files,
// the clock or the system shell goes through platform::env(), so that the
// same code runs on the device, on the simulated board and under tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class OpenMode {
  Read,      // read only; fails when the file is missing
  Update,    // read and write; fails when the file is missing
  Create,    // read and write; created empty when missing, kept otherwise
  Truncate,  // read and write; created or emptied
};

// Positioned I/O on one open file. Reads and writes loop over short
// transfers; the result is the number of bytes actually moved.
class File {
 public:
  virtual ~File() = default;
  virtual size_t readAt(uint64_t offset, void* out, size_t n) = 0;
  virtual size_t writeAt(uint64_t offset, const void* data, size_t n) = 0;
  // Written bytes are durable on the device when this returns true.
  virtual bool flush() = 0;
  virtual uint64_t size() = 0;
  // Cuts or extends the file to exactly `size` bytes (new bytes read as 0).
  // Like a write, it is durable only after flush.
  virtual bool truncate(uint64_t size) = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // The host file-system path of a board path ("/nv/CASHIERS" -> file on this board).
  virtual std::string path(std::string_view boardPath) const = 0;
  virtual std::unique_ptr<File> open(std::string_view boardPath, OpenMode mode) = 0;
  virtual bool exists(std::string_view boardPath) const = 0;
  virtual bool makeDirectory(std::string_view boardPath) = 0;
  virtual bool remove(std::string_view boardPath) = 0;
  // Atomically gives the file `from` the name `to`, replacing what `to` was,
  // and makes the new name durable before it returns true.
  virtual bool rename(std::string_view from, std::string_view to) = 0;
  // Seconds since 1970-01-01 UTC on the board's clock.
  virtual uint32_t now() const = 0;
  // Runs a command of the board's system shell; the exit status.
  virtual int shell(const std::string& command) = 0;
  // True when dir is a mount point: dir and dir/.. lie on different devices.
  virtual bool isMountPoint(std::string_view dir) const = 0;
  // Bytes available to unprivileged users in the file system of dir;
  // all ones when the file system cannot be asked.
  virtual uint64_t availableBytes(std::string_view dir) const = 0;
  // Fills out from the operating system's non-deterministic random source.
  virtual void randomBytes(uint8_t* out, size_t n) = 0;
  // The start is over and the host line is open: from now on every frame
  // sent is read and answered. A board may show it; the device itself has
  // nothing to do.
  virtual void hostLineServed() {}
};

// The real board: board paths below a root directory ("/" on the device),
// POSIX files with fdatasync, the system clock and the system shell.
class LinuxEnv : public Env {
 public:
  explicit LinuxEnv(std::string root = "/");

  const std::string& root() const { return root_; }

  std::string path(std::string_view boardPath) const override;
  std::unique_ptr<File> open(std::string_view boardPath, OpenMode mode) override;
  bool exists(std::string_view boardPath) const override;
  bool makeDirectory(std::string_view boardPath) override;
  bool remove(std::string_view boardPath) override;
  bool rename(std::string_view from, std::string_view to) override;
  uint32_t now() const override;
  int shell(const std::string& command) override;
  bool isMountPoint(std::string_view dir) const override;
  uint64_t availableBytes(std::string_view dir) const override;
  void randomBytes(uint8_t* out, size_t n) override;

 private:
  std::string root_;  // no trailing slash, empty for "/"
};

// The board this process runs on: the Linux board at "/" unless okta-sim or a
// test installed another one before anything ran. setEnv(nullptr) restores it.
Env& env();
void setEnv(Env* board);

// Creates a file whole or not at all: the bytes go into boardPath + ".tmp",
// are flushed, and the file is renamed into place. A power cut at any point
// leaves either no file (or the old one) or the complete new one, never a
// short file. False when any step failed; the temporary file is then gone.
bool writeWholeFile(std::string_view boardPath, std::string_view bytes);
// The temporary name writeWholeFile builds under.
std::string temporaryName(std::string_view boardPath);

// Relative sleep that resumes with the remaining time after a signal.
void sleepMs(unsigned milliseconds);

// Local calendar time of t formatted with strftime.
std::string formatLocalTime(uint32_t t, const char* format);

}  // namespace platform
