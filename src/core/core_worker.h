// The heart of the core thread: it owns the core's queue endpoint, takes one
// command at a time, hands it to the worker that serves its code and posts
// the result. Only the core thread touches a CoreWorker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/model_data.h"
#include "config/reg_data.h"
#include "core/base_worker.h"
#include "core/core_transaction.h"
#include "core/processing_queue.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "printing/printer_port.h"
#include "storage/archive_file.h"

class CoreWorker : public BaseWorker {
 public:
  CoreWorker();
  ~CoreWorker() override;
  CoreWorker(const CoreWorker&) = delete;
  CoreWorker& operator=(const CoreWorker&) = delete;

  // The startup sequence, run once before the link thread starts: status
  // reset, reference tables, device data, SD card and archive (a store cut
  // short is undone, the internal storage brought up to date), the status
  // from the archive, the greeting. Nothing in it stops the process: a
  // failure is left in the status bits.
  void start();
  // The greeting on the receipt printer: model, factory number, date, and
  // the registration lines when the device is registered.
  void printGreeting();
  // The core loop, for ever: sleeps until a transaction is pushed and
  // serves it at once, but takes two transactions at least 20 ms apart.
  // The sleep has no time-out: an idle device does not wake at all (no
  // state of the device changes by time alone: the cycle's 24 hours and
  // the printer's state are checked when a command needs them).
  [[noreturn]] void run();
  // One pass of the loop: waits out the rest of the spacing after the last
  // transaction taken, then waits for a transaction (a push or
  // interruptWait ends the wait) and serves it. True when a transaction
  // was taken.
  bool runPass();
  // Ends the wait of the pass in progress, or of the next pass, without a
  // transaction when none is queued. Safe from any thread: how a test or a
  // fuzzer stops the thread that runs passes (the device never stops it).
  void interruptWait() { queue_.interruptWait(); }
  // Serves the next queued transaction, if any, without waiting, then does
  // what follows its answer (afterAnswer); true when one was taken.
  bool runOnce();
  // What the loop does once an answer is out, off the host's wait: the
  // clear of the marker a store left. For whoever serves commands through
  // dispatch without the loop (benchmarks, the crash campaign).
  void afterAnswer();

  // How the loop keeps time: its clock and its pause (for the spacing).
  // The defaults are the device's; tests put in a clock and a pause of
  // their own.
  struct Pace {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(unsigned milliseconds)> pause = platform::sleepMs;
  };
  static constexpr std::chrono::milliseconds kSpacing{20};  // between two transactions taken
  void setPace(Pace pace) { pace_ = std::move(pace); }
  // Passes of the loop that an interrupt ended without a transaction.
  uint64_t idlePasses() const { return idlePasses_; }
  // Serves one command by its code; codes without a worker answer 10.
  CoreApiResult dispatch(const CoreTransaction& transaction);

  // The receipt printer on "/dev/ttyS0", created closed.
  PrinterPort& printer() { return printer_; }
  // The archive on the SD card; none when no card was mounted at start.
  ArchiveFile* archive() { return archive_.get(); }

  // The process-wide device data (config/device_data.h), each call under
  // the device data lock: read-only snapshots; a setter makes a copy of the
  // record the current one (a null pointer changes nothing).
  static std::shared_ptr<const ModelData> modelData();
  static void setModelData(const std::shared_ptr<const ModelData>& record);
  static std::shared_ptr<const RegData> regData();
  static void setRegData(const std::shared_ptr<const RegData>& record);
  static std::string deviceKey();
  static void setDeviceKey(const std::string& key);

 private:
  // Command 63: sets the factory number once, from a cashier with the
  // right 0x20, and writes it to the EEPROM.
  CoreApiResult setFactoryNumber(const CoreTransaction& transaction);
  // Commands 54 to 57: the raw counter records of the archive.
  CoreApiResult counterRecord(const CoreTransaction& transaction);
  // Brings the SD card and the archive up and the status from it.
  void startArchive();
  // Printed before a rebuild of the internal storage, which can take long.
  void printStorageWarning();

  CoreQueue queue_;
  PrinterPort printer_{std::string(paths::kPrinterTty)};
  std::unique_ptr<ArchiveFile> archive_;

  // The loop's own state: only the thread that runs the loop touches it.
  Pace pace_;
  std::optional<std::chrono::steady_clock::time_point> lastTaken_;  // none taken yet
  uint64_t idlePasses_ = 0;
};
