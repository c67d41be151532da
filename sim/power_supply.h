// The device's power on okta-sim's bench (okta-sim --http). The firmware
// runs in a process of its own, the device, while okta-sim itself stays the
// bench around it: the host line, the printer and the panel. So the power
// can go in the middle of a receipt, as --cut-power-at-write lets it go, and
// come back on the same board, while the bench keeps running and shows the
// device off.
//
// The processes: start() forks the supply, a small process that does
// nothing but start devices and report how they end; each device is a fork
// of the supply. The supply is forked while okta-sim has no other thread
// yet and never starts one, so that every device begins as a copy of a
// process with one thread (no lock held by a thread that is not there; the
// thread sanitizer allows threads only after such a fork). The supply dies
// with okta-sim and the device with the supply; a stop signal sent to the
// supply goes on to the device, which prints its counts first.
//
// The model:
// - switchOn starts the device: the firmware runs on the board from its
//   start, with the board clock as its clock file keeps it (what the device
//   saved with hwclock), as a board's clock is when its power comes back.
// - cutAtNextWrite arms a cut: the device's next write on the board (as
//   FaultEnv numbers writes) is not done, whatever was not flushed is lost
//   as the board's --on-cut says, and the device process ends with status
//   137, as okta-sim ends after a --cut-power-at-write cut. The cut waits
//   for a write: an idle device stays on until the host makes it write.
// - The device is off when its process ends, however it ends (the cut, a
//   signal, the firmware's return). It stays off until switchOn.
// - What the bench shows of the device comes through a page of memory the
//   processes share: the status records (copied every 20 ms), the paper
//   width the device is set up for, whether it serves the host line, and
//   the board clock itself (SimEnv::keepClockIn).
//
// Threads: start() before okta-sim starts any thread; then every member may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class SimEnv;
class FaultEnv;

class PowerSupply {
 public:
  // board and faults are the device's board (faults wrapping board, the
  // board the firmware sees); device is what the switched-on device runs, in
  // its own process, and gives its exit status. All outlive the supply.
  PowerSupply(SimEnv& board, FaultEnv& faults, std::function<int()> device);
  ~PowerSupply();  // the supply and the device end
  PowerSupply(const PowerSupply&) = delete;
  PowerSupply& operator=(const PowerSupply&) = delete;

  // What the device does when it starts, before the firmware: called in the
  // device's process with the number of this power-on (1, 2, ...).
  void onDeviceStart(std::function<void(uint64_t powerOn)> start) {
    deviceStart_ = std::move(start);
  }
  // Called in the device process at its cut, with the write's number and
  // board path, to say so; the device then ends with status 137.
  void onDeviceCut(std::function<void(uint64_t write, const std::string& boardPath)> cut) {
    deviceCut_ = std::move(cut);
  }

  // Forks the supply's process, with the device's side as set above (and
  // the board and faults as they are now). While okta-sim has one thread
  // only. False with a message when it cannot.
  bool start(std::string& error);

  // Called on the bench (the thread of switchOn) just before a device
  // starts.
  void onSwitchingOn(std::function<void()> before) { beforeOn_ = std::move(before); }
  // Called on the bench's reading thread each time the device went off, with
  // how. Both are called under the supply's lock (one never overtakes the
  // other) and must not call the supply.
  void onOff(std::function<void(const std::string& how)> off) { offHandler_ = std::move(off); }

  // Starts the device; waits until its process runs. False with a message
  // when it is on already or cannot be started.
  bool switchOn(std::string& error);
  // The device's next write on the board is where its power goes. False
  // when it is off.
  bool cutAtNextWrite();
  bool on() const { return devicePid_.load() > 0; }
  // A cut is armed and has not happened yet.
  bool cutArmed() const;

  // The device's process while on, else 0; the supply's process. A signal
  // handler may read both.
  pid_t devicePid() const { return devicePid_.load(); }
  pid_t supplyPid() const { return supplyPid_.load(); }

  // What the device last showed: its status records (21 and 24 bytes), the
  // paper width of its settings, whether it served the host line. Kept as
  // they were when the device goes off.
  struct Shown {
    std::array<uint8_t, 21> status{};
    std::array<uint8_t, 24> cycle{};
    int paperWidth = 0;  // millimetres; 0 before the device showed any
    bool served = false;
  };
  Shown shown() const;
  // How often the device was switched on, and how it last went off:
  // "power cut at write N", "switched off (signal N)", "stopped (status N)";
  // empty while it never went off.
  uint64_t powerOns() const;
  std::string lastOff() const;

 private:
  struct Page;

  // In the supply's process.
  [[noreturn]] void runSupply(int requests, int reports);
  // In the device's process.
  [[noreturn]] void runDevice(uint64_t powerOn);
  // On the bench: what the supply reports.
  void readReports(int reports);

  SimEnv& board_;
  FaultEnv& faults_;
  std::function<int()> device_;
  std::function<void(uint64_t)> deviceStart_;
  std::function<void(uint64_t, const std::string&)> deviceCut_;
  std::function<void()> beforeOn_;
  std::function<void(const std::string&)> offHandler_;
  Page* page_ = nullptr;  // shared with the supply and the device
  int requests_ = -1;     // the bench's end of the pipe to the supply

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  bool starting_ = false;
  std::string startError_;
  uint64_t answers_ = 0;  // switchOns the supply has answered
  uint64_t powerOns_ = 0;
  std::string lastOff_;
  std::atomic<pid_t> devicePid_{0};
  std::atomic<pid_t> supplyPid_{0};
  std::thread reader_;
};

}  // namespace sim
