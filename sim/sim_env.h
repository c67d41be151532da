// The simulated board: board paths live under a directory on the PC, the
// clock is the PC's clock plus an offset that the board's own date command
// sets (never the PC's clock), and the shell understands the few commands
// the firmware issues (mount, date, hwclock, touch, rm, sync) by acting on
// the board directory. It never runs a command on the PC.
//
// The clock runs in one of three ways:
//   running   PC time plus the offset (the default);
//   held      it stands at one time until something sets it (okta-sim
//             --hold-clock; a replay sets it before each request);
//   stepped   it stands between requests and moves to PC time plus the
//             offset as each request arrives (okta-sim --record), so that a
//             request sees one time however long the device works on it,
//             and a replay that sets that time gets the same answer.
// DIR/rtc keeps it across runs: the offset in seconds, or "held T" (T in
// seconds since 1970). The board reads the file at start and again as bytes
// from the host arrive when another program changed it, as DIR/printer is
// read at each status query; that is how a replay sets the clock of a
// request on a running okta-sim.
//
// Threads: now() is read by the firmware's threads, hostBytesArriving() is
// called by the line's relay, setClockOffset() by the panel: the clock is
// atomics, the clock file's last text is under a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"

namespace sim {

class SimEnv : public platform::LinuxEnv {
 public:
  // The board directory must exist (BoardLayout creates it).
  explicit SimEnv(std::string boardDir);

  uint32_t now() const override;
  int shell(const std::string& command) override;
  bool isMountPoint(std::string_view dir) const override;

  bool cardMounted() const { return mounted_; }
  // Whether the firmware serves the host line yet (its start is over), and
  // what to do once it does (set before the firmware starts).
  void hostLineServed() override;
  bool served() const { return served_; }
  void onServed(std::function<void()> announce) { announce_ = std::move(announce); }
  // Board time minus PC time, seconds (of a standing clock: as it is now).
  int64_t clockOffset() const;
  // Sets the board clock by hand, as a bench would between power-ons, and
  // keeps it in the board's clock file (any thread). A standing clock
  // stands at the new time.
  void setClockOffset(int64_t seconds);
  // The clock as the board's clock file keeps it (what hwclock -w saved), as
  // a board's clock is after its power comes back.
  void loadSavedClock();
  // Keeps the offset in shared instead (the current value moved there), so
  // that two processes running the same board see one clock: okta-sim's
  // bench and the device it switches on (sim/power_supply.h). shared
  // outlives this board; an atomic of 64 bits is lock-free on the PC.
  void keepClockIn(std::atomic<int64_t>& shared);

  enum class ClockMode { kRunning, kHeld, kStepped };
  ClockMode clockMode() const { return mode_.load(); }
  // The clock stands at `at` until something sets it (kept in the clock file).
  void holdClock(uint32_t at);
  // The clock stands between requests and takes PC time plus the offset as
  // each request arrives; the clock file keeps the offset.
  void stepClockAtRequests();
  // Bytes from the host are about to reach the firmware (the line's relay
  // calls this): takes a clock file another program changed, and moves a
  // stepped clock on.
  void hostBytesArriving();

  // The SD card's size in bytes: its free space is then the size less what
  // the files on it hold, the same in every run of the same conversation
  // (a recording and its replay), where the PC disk's free space is not.
  // 0, the default: the free space of the PC disk under the board.
  void setCardSize(uint64_t bytes) { cardSize_ = bytes; }
  uint64_t availableBytes(std::string_view dir) const override;

  // The board's random source (the device key of a new board) draws from a
  // generator seeded with this instead of the PC's, so that a new board
  // makes the same key in every run.
  void seedRandom(uint64_t seed);
  void randomBytes(uint8_t* out, size_t n) override;

  // A clock file's text: the offset, or the held time; nullopt when it is
  // neither.
  struct ClockFile {
    bool held = false;
    int64_t value = 0;  // the offset, or the held time
  };
  static std::optional<ClockFile> parseClockFile(const std::string& text);

 private:
  int runOne(const std::vector<std::string>& words);
  int mount(const std::vector<std::string>& words);
  int setDate(const std::vector<std::string>& words);
  void saveClock();
  void takeClockFile(bool atStart);

  std::atomic<bool> mounted_{false};
  std::atomic<bool> served_{false};
  std::function<void()> announce_;
  std::atomic<ClockMode> mode_{ClockMode::kRunning};
  std::atomic<int64_t> offset_{0};          // board time minus PC time, seconds
  std::atomic<int64_t>* clock_ = &offset_;  // where the offset is kept
  std::atomic<int64_t> heldAt_{0};          // the time of a held or stepped clock
  std::mutex clockFileMutex_;               // guards clockFileText_
  std::string clockFileText_;               // the clock file as last read or written
  std::atomic<uint64_t> cardSize_{0};
  std::mutex randomMutex_;  // guards random_ and seeded_
  bool seeded_ = false;
  std::mt19937_64 random_;
};

// Splits a shell command into its simple commands and their words. Single
// and double quotes group words; "&&" and ";" separate commands.
struct ShellStep {
  std::vector<std::string> words;
  bool onlyIfOk = false;  // joined to the previous step by "&&"
};
std::vector<ShellStep> parseShell(const std::string& command);

}  // namespace sim
