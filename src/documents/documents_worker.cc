/*
 * Runs the life cycle of the device's single open document: opening it, feeding it elements,
 * closing it into the archive, cancelling it, a preview print, and a state query. A process-wide
 * holder keeps the open document and its unprinted item text under one mutex, and each entry point
 * takes that mutex before it reads or changes either one. openDocument passes authorization, the
 * gate checks and a printer query before it creates and opens a document. addData sends item text
 * to the printer in batches. closeDocument prints what is left, closes and stores the document,
 * then hands it to afterClose for status updates and trailing paper. A printer failure during
 * open, addData or close drops the document and returns the printer's code.
 */
#include "documents/documents_worker.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "platform/env.h"
#include "storage/archive_file.h"

namespace {

// The device's single open document and the item text waiting for the printer.
struct OpenDocument {
  std::mutex lock;  // the open-document lock: guards current and pendingPrint
  // Held through a shared pointer, so closeDocument can move it out of the holder and finish
  // afterClose and the reply without the lock.
  std::shared_ptr<BaseWorkDocument> current;
  // Item text from addData that has not reached the printer yet. It is flushed once it exceeds
  // kPrintThreshold, or at close.
  Bytes pendingPrint;
};

// A function-local static built on first use, so every DocumentsWorker shares the same open
// document.
OpenDocument& holder() {
  static OpenDocument h;
  return h;
}

// Forgets the open document; the status says none is open.
void dropLocked(OpenDocument& h) {
  // The caller must hold h.lock. The status's open-document type is cleared here too, so the
  // status and the holder agree.
  h.current.reset();
  h.pendingPrint.clear();
  FrStatus::setOpenDocType(0);
}

// Takes the int that a printer call returns. Only the two printer codes count as failure; kOk or
// any other value lets the document go on.
bool isPrinterFailure(int code) {
  return code == static_cast<int>(rc::kPrinterNotAnswering) ||
         code == static_cast<int>(rc::kPaperOut);
}

// Reply body for kMissingData, naming the tag that the close lacked.
Bytes tagReply(uint16_t tag) {
  Bytes out;
  le::putU16(out, tag);
  return out;
}

// The element of command 7: a short request gives an empty element with tag
// 0, a length that disagrees with the data the named tag with no value.
Tlv elementOf(const Bytes& data) {
  // The layout is a 2-byte tag, a 2-byte length, then the value. For example, 6 bytes with length
  // 2 give the tag and a 2-byte value, while the same 6 bytes with length 3 give the tag with an
  // empty value. The size test comes first, so data.size() - 4 cannot wrap.
  if (data.size() < 4) return Tlv();
  const uint16_t tag = le::getU16(data, 0);
  const uint16_t length = le::getU16(data, 2);
  if (length != data.size() - 4) return Tlv(tag, std::string_view());
  return Tlv(tag, std::string_view(data).substr(4));
}

// Whether the cashier may make a document of this type.
bool hasRightFor(uint8_t type, const Cashier& cashier) {
  // Any one right from the mask is enough, because the test is a nonzero intersection.
  // Fiscalization and archive close need the fiscal right, a receipt needs sales or returns, and
  // every other type also accepts reports.
  uint16_t any = 0;
  switch (type) {
    case doc_type::kFiscalization:
    case doc_type::kArchiveClose:
      any = Cashier::kRightFiscal;
      break;
    case doc_type::kReceipt:
      any = Cashier::kRightSales | Cashier::kRightReturns;
      break;
    default:
      any = Cashier::kRightSales | Cashier::kRightReturns | Cashier::kRightReports;
      break;
  }
  return (cashier.rights & any) != 0;
}

uint32_t statusCheck(uint8_t type) {
  // Each type goes to its own status check, and cycle open and every other type fall to the
  // cycle-open check. A result of 0 lets openDocument go on.
  switch (type) {
    case doc_type::kFiscalization:
      return FrStatus::checkFiscalization();
    case doc_type::kCycleClose:
      return FrStatus::checkCycleClose();
    case doc_type::kReceipt:
      return FrStatus::checkReceipt();
    case doc_type::kArchiveClose:
      return FrStatus::checkArchiveClose();
    case doc_type::kCashIn:
      return FrStatus::checkCashIn();
    case doc_type::kCashOut:
      return FrStatus::checkCashOut();
    default:
      return FrStatus::checkCycleOpen();
  }
}

}  // namespace

DocumentsWorker::DocumentsWorker(ArchiveFile* archive, PrinterPort& printer)
    : archive_(archive), printer_(printer) {}

// Two command numbers map to each document type, and any other command gives type 0.
uint8_t DocumentsWorker::typeOfCommand(uint32_t command) {
  switch (command) {
    case 8:
    case 9:
      return doc_type::kFiscalization;
    case 17:
    case 18:
      return doc_type::kCycleOpen;
    case 19:
    case 20:
      return doc_type::kCycleClose;
    case 21:
    case 22:
      return doc_type::kReceipt;
    case 24:
    case 25:
      return doc_type::kArchiveClose;
    case 162:
    case 163:
      return doc_type::kCashIn;
    case 164:
    case 165:
      return doc_type::kCashOut;
    default:
      return 0;
  }
}

// The checks run in a fixed order and the first refusal wins: type, model data, clock, no open
// document, cashier rights, then the status check for the type.
uint32_t DocumentsWorker::openGate(uint8_t type, const Cashier& cashier) {
  if (!doc_type::isKnown(type)) return rc::kWrongDocumentType;
  if (!device_data::modelDataCopy().isValid()) return rc::kModelDataInvalid;
  if (!isTimeAcceptable(platform::env().now())) return rc::kClockTooEarly;
  {
    OpenDocument& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.current) return rc::kDocumentOpen;
  }
  if (!hasRightFor(type, cashier)) return rc::kNoRights;
  return statusCheck(type);
}

CoreApiResult DocumentsWorker::openDocument(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  const uint8_t type = typeOfCommand(transaction.command());
  // The printer bits are what the printer said when it was last asked. A
  // printer that was out of paper or off then is asked again before the
  // checks read the bits, so one that has been seen to since is not refused.
  if (FrStatus::testBits(FrStatus::kPrinterNotAnswering | FrStatus::kPaperOut)) {
    printer_.queryStatus();
  }
  // A gate refusal is returned unchanged. Only after the gate passes is the printer asked again,
  // and a printer failure at that point also refuses the open.
  if (const uint32_t refused = openGate(type, auth.cashier)) return CoreApiResult(refused);
  if (const int printer = printer_.queryStatus(); isPrinterFailure(printer)) {
    return CoreApiResult(static_cast<uint32_t>(printer));
  }
  // The document is created and opened before the holder is touched, so a failed creation or open
  // leaves the holder as it was.
  auto document =
      createDocument(type, device_data::modelData(), device_data::regData(), auth.cashier);
  if (!document) return CoreApiResult(rc::kDocumentNotCreated);
  if (const uint32_t opened = document->open(auth.parameters)) return CoreApiResult(opened);

  OpenDocument& h = holder();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    // Set under the lock together with the status type, and any leftover unprinted text is
    // discarded.
    h.current = document;
    h.pendingPrint.clear();
    FrStatus::setOpenDocType(type);
  }
  // The header prints after the lock is released. If the printer fails, the document just put in
  // the holder is dropped again and the printer's code becomes the reply.
  const Bytes header = document->printHeader();
  if (!header.empty()) {
    const int printed = printer_.print(header);
    if (isPrinterFailure(printed)) {
      std::lock_guard<std::mutex> guard(h.lock);
      dropLocked(h);
      return CoreApiResult(static_cast<uint32_t>(printed));
    }
  }
  return CoreApiResult(rc::kOk);
}

CoreApiResult DocumentsWorker::addData(const CoreTransaction& transaction) {
  OpenDocument& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  // The lock stays held for the whole call, printer call included, so a close or cancel waits
  // until the call ends.
  if (!h.current) return CoreApiResult(rc::kNoDocumentOpen);
  Bytes text;
  // The document's own result stands unless a flush happens. A flush replaces it with the
  // printer's code, even when the element itself was refused.
  uint32_t result = h.current->addData(elementOf(transaction.data()), text);
  h.pendingPrint += text;
  // Item text goes to the printer in batches: the receipt prints while it is
  // still open, and a printer that fails meanwhile ends the document.
  if (h.pendingPrint.size() > kPrintThreshold) {
    // All accumulated text goes out in one print once it exceeds the threshold, and it is cleared
    // whether the print succeeds or not.
    result = static_cast<uint32_t>(printer_.print(h.pendingPrint));
    h.pendingPrint.clear();
    if (result != rc::kOk) dropLocked(h);
  }
  return CoreApiResult(result);
}

void DocumentsWorker::stampStorageNumber(BaseWorkDocument& document) {
  if (document.regData().storageNumber() == 0 && archive_) {
    document.regData().setStorageNumber(archive_->archiveId());
  }
}

CoreApiResult DocumentsWorker::closeDocument(const CoreTransaction& transaction) {
  // The time is read once, before the lock, and that same value is checked and passed to close.
  const uint32_t now = platform::env().now();
  const uint8_t type = typeOfCommand(transaction.command());
  std::shared_ptr<BaseWorkDocument> stored;
  CoreApiResult reply(rc::kOk);
  {
    OpenDocument& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.current) return CoreApiResult(rc::kNoDocumentOpen);
    if (h.current->type() != type) return CoreApiResult(rc::kWrongDocumentType);
    if (!isTimeAcceptable(now)) return CoreApiResult(rc::kClockTooEarly);

    // With nothing left to print, the printer is still queried, so a failure is caught before
    // anything is closed or stored.
    const int printed =
        h.pendingPrint.empty() ? printer_.queryStatus() : printer_.print(h.pendingPrint);
    h.pendingPrint.clear();
    if (isPrinterFailure(printed)) {
      dropLocked(h);
      return CoreApiResult(static_cast<uint32_t>(printed));
    }

    BaseWorkDocument& document = *h.current;
    // Stamped before close so that close sees the archive's id. This only happens when the
    // registration data still holds storage number 0 and an archive exists.
    stampStorageNumber(document);
    uint16_t missingTag = 0;
    uint32_t result = document.close(now, device_data::deviceKey(), transaction.data(), missingTag);
    // Missing data leaves the document open and puts the absent tag in the reply.
    if (result == rc::kMissingData) return CoreApiResult(result, tagReply(missingTag));
    if (result == rc::kOk) {
      // A failed store commits nothing: the document stays open and the
      // host may close it again or cancel it.
      result = archive_ ? archive_->storeDocument(h.current) : rc::kArchiveUnusable;
    }
    if (result != rc::kOk) return CoreApiResult(result);
    // Moving the document out of the holder ends it as the open document. The status's open type
    // is cleared later, in afterClose.
    stored = std::move(h.current);
    h.current.reset();
  }
  afterClose(*stored);
  return CoreApiResult(rc::kOk, stored->closeReply());
}

// Runs after the document is stored and outside the open-document lock. Each status change goes
// through FrStatus::update.
void DocumentsWorker::afterClose(const BaseWorkDocument& d) {
  const uint8_t type = d.type();
  const RegData& reg = d.regData();
  Bytes printout;
  switch (type) {
    case doc_type::kFiscalization: {
      const uint8_t count = archive_ ? archive_->fiscalizationCount() : 0;
      FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) {
        s.setBits(s.bits() | FrStatus::kRegistered);
        s.setFiscalizationCount(count);
      });
      printout = d.BaseWorkDocument::printHeader();
      if (d.sinceRegistration && archive_) {
        const RegData replaced = archive_->registrationBefore(d.fdNumber);
        printout += printCounters(*d.sinceRegistration, false, &replaced);
      }
      break;
    }
    case doc_type::kCycleClose:
      FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus& c) {
        s.setBits(s.bits() & ~FrStatus::kCycleOpen);
        c.setCycleLastDocNumber(d.fdNumber);
        c.setCycleCloseTime(d.dateTime);
      });
      if (d.cycleTotals) printout = printCounters(*d.cycleTotals, true, &reg);
      break;
    case doc_type::kReceipt:
      if (const ReceiptContribution* receipt = d.receiptContribution()) {
        // The drawer of the status moves by the same rule as the drawer of
        // the counters, and the receipt is the cycle's next one.
        Counters drawer;
        FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus& c) {
          drawer.cash = c.cash();
          drawer.receipts = s.cycleReceipts();
          receipt->addToCounters(drawer);
          c.setCash(drawer.cash);
          s.setCycleReceipts(static_cast<uint16_t>(drawer.receipts));
          c.setCycleLastDocNumber(d.fdNumber);
        });
      }
      break;
    case doc_type::kArchiveClose:
      FrStatus::setBit(FrStatus::kArchiveClosed, true);
      if (d.sinceRegistration) printout = printCounters(*d.sinceRegistration, false, &reg);
      if (d.grossTotals) printout += printGrossTotals(*d.grossTotals);
      break;
    case doc_type::kCashIn:
    case doc_type::kCashOut: {
      bool deposit = false;
      uint64_t amount = 0;
      d.cashMovement(deposit, amount);
      FrStatus::update([&](FrStatus::StatusStruct&, FrStatus::CycleStatus& c) {
        const uint64_t cash = c.cash();
        // Taking out more than the drawer holds leaves it at 0 instead of wrapping: cash 500 and
        // amount 700 give 500 - min(500, 700) = 0.
        c.setCash(deposit ? cash + amount : cash - std::min(cash, amount));
        c.setCycleLastDocNumber(d.fdNumber);
      });
      break;
    }
    case doc_type::kCycleOpen:
      FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus& c) {
        s.setBits(s.bits() | FrStatus::kCycleOpen);
        s.setCycleReceipts(0);
        c.setCycleOpenDocNumber(d.fdNumber);
        c.setCycleOpenTime(d.dateTime);
        c.setCycleLastDocNumber(d.fdNumber);
        c.setCycleCloseTime(0);
      });
      break;
    default:
      break;
  }
  // Read once outside the update, then applied along with the fields that every closed document
  // sets, including clearing the open type.
  const uint32_t freeSpace = archive_ ? archive_->freeSpaceUnits() : 0;
  FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) {
    s.setLastDocNumber(d.fdNumber);
    s.setLastDocTime(d.dateTime);
    s.setCycleNumber(d.cycleNumber);
    s.setOpenDocType(0);
    s.setFreeSpace(freeSpace);
  });
  // What follows the stored document on paper; the printer's answer no
  // longer changes anything.
  if (!printout.empty()) printer_.print(printout);
  const Bytes footer = d.printFooter(true);
  if (!footer.empty()) printer_.print(footer);
}

// The document is dropped under the lock, and the cancel notice prints after the lock is released.
// The printer's answer is ignored.
CoreApiResult DocumentsWorker::cancelDocument(const CoreTransaction&) {
  {
    OpenDocument& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.current) return CoreApiResult(rc::kNoDocumentOpen);
    dropLocked(h);
  }
  printer_.print(printLines(DocStyle::docSign, {toCp866("\nДОКУМЕНТ ОТМЕНЕН\n")}, true));
  return CoreApiResult(rc::kOk);
}

// Closes a clone of the open fiscalization document, so the real one stays open and unchanged and
// only the clone is finalized.
CoreApiResult DocumentsWorker::preliminaryPrint(const CoreTransaction& transaction) {
  const uint32_t now = platform::env().now();
  OpenDocument& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  if (!h.current) return CoreApiResult(rc::kNoDocumentOpen);
  if (h.current->type() != doc_type::kFiscalization) {
    return CoreApiResult(rc::kWrongDocumentType);
  }
  if (!isTimeAcceptable(now)) return CoreApiResult(rc::kClockTooEarly);

  auto preview = std::dynamic_pointer_cast<BaseWorkDocument>(h.current->clone());
  if (!preview) return CoreApiResult(rc::kDocumentNotCreated);
  stampStorageNumber(*preview);
  uint16_t missingTag = 0;
  const uint32_t result =
      preview->close(now, device_data::deviceKey(), transaction.data(), missingTag);
  if (result == rc::kMissingData) return CoreApiResult(result, tagReply(missingTag));
  if (result != rc::kOk) return CoreApiResult(result);

  // Numbered as the store would number it; signed with no key, so its sign
  // stays 0 and the paper cannot pass for the real report.
  const uint32_t number = archive_ ? archive_->nextNumber() : 0;
  Counters since;
  // The preview carries counters since registration only when its number is at least 2 and the
  // archive read succeeds.
  if (number >= 2 && archive_ && archive_->readCounters(false, since)) {
    preview->sinceRegistration = since;
  }
  Bytes record;
  DocDescriptor desc;
  // finalize fills record and desc, and both are then discarded; only the numbered preview reaches
  // paper.
  finalize(*preview, number, number, "", 0, record, desc);

  // Every printer answer is ignored here, and neither the holder nor the status is changed.
  printer_.print(preview->BaseWorkDocument::printHeader());
  printer_.print(printLines(DocStyle::docPreview, {toCp866("ПРЕДВАРИТЕЛЬНАЯ ПЕЧАТЬ\n")}));
  if (preview->sinceRegistration && archive_) {
    const RegData replaced = archive_->registrationBefore(number);
    printer_.print(printCounters(*preview->sinceRegistration, false, &replaced));
  }
  printer_.print(preview->printFooter(true));
  return CoreApiResult(rc::kOk);
}

// Returns the open document's state bytes, read under the lock, or kNoDocumentOpen when no
// document is open.
CoreApiResult DocumentsWorker::documentState(const CoreTransaction&) {
  OpenDocument& h = holder();
  std::lock_guard<std::mutex> guard(h.lock);
  if (!h.current) return CoreApiResult(rc::kNoDocumentOpen);
  return CoreApiResult(rc::kOk, h.current->stateBytes());
}
