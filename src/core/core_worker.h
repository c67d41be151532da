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

class CoreWorker : public BaseWorker {
 public:
  CoreWorker();
  ~CoreWorker() override;
  CoreWorker(const CoreWorker&) = delete;
  CoreWorker& operator=(const CoreWorker&) = delete;

  // The startup sequence, run once before the link thread starts.
  void start();
  // The core loop: at most one transaction per 20 ms, for ever.
  [[noreturn]] void run();
  // Serves one pass of the loop; true when a transaction was taken.
  bool runOnce();
  // Serves one command by its code; codes without a worker answer 10.
  CoreApiResult dispatch(const CoreTransaction& transaction);

  // The receipt printer on "/dev/ttyS0", created closed.
  PrinterPort& printer() { return printer_; }

  // The process-wide device data (config/device_data.h), each call under
  // the device data lock. The shared pointers never change; their contents
  // do, so other threads read them only through copies
  // (device_data::modelDataCopy, regDataCopy). The setters copy the
  // record's contents over the current one; a null pointer changes nothing.
  static std::shared_ptr<ModelData> modelData();
  static void setModelData(const std::shared_ptr<const ModelData>& record);
  static std::shared_ptr<RegData> regData();
  static void setRegData(const std::shared_ptr<const RegData>& record);
  static std::string deviceKey();
  static void setDeviceKey(const std::string& key);

 private:
  // Command 63: sets the factory number once, from a cashier with the
  // right 0x20, and writes it to the EEPROM.
  CoreApiResult setFactoryNumber(const CoreTransaction& transaction);

  CoreQueue queue_;
  PrinterPort printer_{std::string(paths::kPrinterTty)};
};
