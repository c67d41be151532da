// The simulated board: board paths live under a directory on the PC, the
// clock is the PC's clock plus an offset that the board's own date command
// sets (never the PC's clock), and the shell understands the few commands
// the firmware issues (mount, date, hwclock, touch, rm, sync) by acting on
// the board directory. It never runs a command on the PC.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  int64_t clockOffset() const { return clock_->load(); }
  // Sets the board clock by hand, as a bench would between power-ons, and
  // keeps it in the board's clock file (any thread).
  void setClockOffset(int64_t seconds);
  // The clock as the board's clock file keeps it (what hwclock -w saved), as
  // a board's clock is after its power comes back.
  void loadSavedClock();
  // Keeps the offset in shared instead (the current value moved there), so
  // that two processes running the same board see one clock: okta-sim's
  // bench and the device it switches on (sim/power_supply.h). shared
  // outlives this board; an atomic of 64 bits is lock-free on the PC.
  void keepClockIn(std::atomic<int64_t>& shared);

 private:
  int runOne(const std::vector<std::string>& words);
  int mount(const std::vector<std::string>& words);
  int setDate(const std::vector<std::string>& words);
  void saveClock() const;

  std::atomic<bool> mounted_{false};
  std::atomic<bool> served_{false};
  std::function<void()> announce_;
  std::atomic<int64_t> offset_{0};          // board time minus PC time, seconds
  std::atomic<int64_t>* clock_ = &offset_;  // where the offset is kept
};

// Splits a shell command into its simple commands and their words. Single
// and double quotes group words; "&&" and ";" separate commands.
struct ShellStep {
  std::vector<std::string> words;
  bool onlyIfOk = false;  // joined to the previous step by "&&"
};
std::vector<ShellStep> parseShell(const std::string& command);

}  // namespace sim
