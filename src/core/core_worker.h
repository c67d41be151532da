// The heart of the core thread: it owns the core's queue endpoint, takes one
// command at a time, hands it to the worker that serves its code and posts
// the result. Only the core thread touches a CoreWorker.
#pragma once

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

 private:
  CoreQueue queue_;
  PrinterPort printer_{std::string(paths::kPrinterTty)};
};
