// The commands that make fiscal documents: open a document, feed it, close
// it (store it in the archive and print it), cancel it, print a preliminary
// fiscalization report, and report the state of the open document.
//
//   open  8 fiscalization   17 cycle open   19 cycle close   21 receipt
//         24 archive close  162 cash in     164 cash out
//   close 9, 18, 20, 22, 25, 163, 165 (the open code + 1)
//   7 add data   6 cancel   32 preliminary print   176 state
//
// The device has at most one open document. It lives in a process-wide
// holder together with the item text that waits to be printed; a worker is
// made per command and keeps nothing itself.
//
// Locking: the open-document lock (private to documents_worker.cc) guards
// the holder's open document and its waiting text. Add data, close (up to
// its after-close steps), cancel, 32 and 176 hold it while they work; open
// takes it to look for an open document and again to install the new one.
// Only the core thread runs these commands; the device status has its own
// mutex, which is never taken while calling out of FrStatus.
#pragma once

#include <cstdint>

#include "config/reg_data.h"
#include "core/base_worker.h"
#include "core/core_transaction.h"
#include "printing/printer_port.h"

class ArchiveFile;
class BaseWorkDocument;

class DocumentsWorker : public BaseWorker {
 public:
  // The archive may be none (no card at start): stores then answer 5.
  DocumentsWorker(ArchiveFile* archive, PrinterPort& printer);

  CoreApiResult openDocument(const CoreTransaction& transaction);
  CoreApiResult addData(const CoreTransaction& transaction);
  CoreApiResult closeDocument(const CoreTransaction& transaction);
  CoreApiResult cancelDocument(const CoreTransaction& transaction);
  CoreApiResult preliminaryPrint(const CoreTransaction& transaction);
  CoreApiResult documentState(const CoreTransaction& transaction);

  // The document type an open or close command addresses; 0 for any other.
  static uint8_t typeOfCommand(uint32_t command);

  // Text waiting to be printed is sent once it is longer than this.
  static constexpr size_t kPrintThreshold = 255;

 private:
  // The checks before a document of this type is opened by this cashier:
  // 30, 13, 23, 28, 16, then the status check of the type; 0 to go on.
  uint32_t openGate(uint8_t type, const Cashier& cashier);
  // The status changes and printouts that follow a stored document.
  void afterClose(const BaseWorkDocument& document);
  // The archive's identifier into a registration that has no storage number.
  void stampStorageNumber(BaseWorkDocument& document);

  ArchiveFile* archive_;
  PrinterPort& printer_;
};
