// The heart of the core thread: it owns the core's queue endpoint, takes one
// command at a time, hands it to the worker that serves its code and posts
// the result. Only the core thread touches a CoreWorker.
#pragma once

#include <memory>
#include <string>

#include "config/model_data.h"
#include "config/reg_data.h"
#include "core/base_worker.h"
#include "core/core_transaction.h"
#include "core/processing_queue.h"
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
  // The core loop: at most one transaction per 20 ms, for ever.
  [[noreturn]] void run();
  // Serves one pass of the loop; true when a transaction was taken.
  bool runOnce();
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
};
