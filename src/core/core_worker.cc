#include "core/core_worker.h"

#include "core/result_codes.h"
#include "platform/env.h"
#include "printing/printer_commands.h"

CoreWorker::CoreWorker() = default;

CoreWorker::~CoreWorker() = default;

void CoreWorker::start() {}

bool CoreWorker::runOnce() {
  CoreTransaction transaction;
  if (!queue_.pop(transaction)) return false;
  CoreApiResult result = dispatch(transaction);
  result.setId(transaction.id());
  queue_.postResult(result);
  return true;
}

void CoreWorker::run() {
  for (;;) {
    runOnce();
    platform::sleepMs(20);
  }
}

// The one table of the commands the core thread serves. Every command not
// listed here is answered "not served".
CoreApiResult CoreWorker::dispatch(const CoreTransaction& transaction) {
  switch (transaction.command()) {
    // Reference tables, clock and settings: ConfigWorker.
    case 1:    // read a record of a reference table
    case 2:    // write a record of a reference table
    case 3:    // current device time
    case 4:    // set date and time
    case 64:   // read a fiscal setting
    case 65:   // change a fiscal setting
    case 193:  // read a printer setting
    case 194:  // change a printer setting
      return CoreApiResult(rc::kNotServed);

    // Factory number: the core worker itself.
    case 63:
      return CoreApiResult(rc::kNotServed);

    // Documents: DocumentsWorker.
    case 6:  // cancel the open document
    case 7:  // add data to the open document
    case 8:
    case 17:
    case 19:
    case 21:
    case 24:
    case 162:
    case 164:  // open a document
    case 9:
    case 18:
    case 20:
    case 22:
    case 25:
    case 163:
    case 165:  // close it
    case 32:   // preliminary fiscalization report
    case 176:  // state of the open document
      return CoreApiResult(rc::kNotServed);

    // Counter records: the core worker itself.
    case 54:
    case 55:
    case 56:
    case 57:
      return CoreApiResult(rc::kNotServed);

    // Reports: ReportsWorker.
    case 58:
    case 177:
    case 178:
      return CoreApiResult(rc::kNotServed);

    // Printer: the core worker itself.
    case 192:  // printer status
      return printer_commands::status(printer_, transaction);
    case 195:  // print one formatted text
      return printer_commands::printText(printer_, transaction);
    case 196:  // raw bytes to the printer
      return printer_commands::rawBytes(printer_, transaction);
    case 197:  // feed and cut
      return printer_commands::feedAndCut(printer_, transaction);

    default:
      return CoreApiResult(rc::kNotServed);
  }
}
