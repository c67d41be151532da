#include "core/core_worker.h"

#include <algorithm>

#include "config/cashier.h"
#include "config/config_worker.h"
#include "config/device_data.h"
#include "config/discount.h"
#include "config/eeprom.h"
#include "config/printer_settings.h"
#include "config/section.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "documents/documents_worker.h"
#include "encoding/cp866.h"
#include "platform/env.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "printing/printer_commands.h"
#include "reports/reports_worker.h"
#include "storage/internal_storage.h"
#include "storage/sd_card.h"

CoreWorker::CoreWorker() = default;

// The section table lives as long as the core worker that loaded it.
CoreWorker::~CoreWorker() {
  releaseSections();
}

void CoreWorker::start() {
  FrStatus::reset();  // first: the loaders below record their failures in it
  loadCashiers();
  loadSections();
  loadDiscounts();
  // Everything printed from now on, the storage warning too, uses the
  // paper the settings name.
  LineFormat::setDefaultPaperWidth(PrinterSettings().paperWidth);
  eeprom::loadDeviceData();
  startArchive();
  printGreeting();
}

void CoreWorker::startArchive() {
  archive_.reset();
  if (!SdCard::mount()) {
    FrStatus::setBit(FrStatus::kSdCardPresent | FrStatus::kArchiveUsable, false);
    return;
  }
  archive_ = std::make_unique<ArchiveFile>(SdCard::archivePath());
  FrStatus::setBit(FrStatus::kSdCardPresent | FrStatus::kArchiveUsable, true);
  // Whole records only, before a new archive sums them.
  InternalStorage::cutFragment();
  if (!archive_->prepare() || !archive_->open()) {
    FrStatus::setBit(FrStatus::kArchiveUsable, false);
    return;
  }
  // Only now, with the archive recovered and known to be this device's: the
  // storage is derived from it, and another device's card must not change it.
  if (!InternalStorage::exists()) printStorageWarning();
  InternalStorage::rebuildFromArchive(*archive_);

  const uint32_t freeSpace = archive_->freeSpaceUnits();
  const uint8_t fiscalizations = archive_->fiscalizationCount();
  const ArchiveFile::LastDocument last = archive_->lastDocument();
  FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) {
    s.setFreeSpace(freeSpace);
    s.setFiscalizationCount(fiscalizations);
    s.setLastDocNumber(last.fdNumber);
    s.setLastDocTime(last.dateTime);
  });
  archive_->restoreStatus();
}

void CoreWorker::printStorageWarning() {
  LineFormat format;
  format.setFontSelector(3);
  format.setAttributes(LineFormat::kCentred | LineFormat::kBold | LineFormat::kDouble);
  PrintJob job(format);
  for (const char* line : {"ВНИМАНИЕ!", "ИДЕТ ФОРМИРОВАНИЕ ВНУТРЕННЕГО", "ИДЕТ ФОРМИРОВАНИЕ",
                           "ХРАНИЛИЩА!", "НЕ ВЫКЛЮЧАЙТЕ АППАРАТ", "ДО ПЕЧАТИ ПРИВЕТСТВИЯ!"}) {
    job.addText(toCp866(line));
  }
  printer_.ensureOpen();
  printer_.initialize();
  printer_.print(job.render(true));
}

void CoreWorker::printGreeting() {
  LineFormat::setDefaultPaperWidth(PrinterSettings().paperWidth);
  printer_.ensureOpen();
  printer_.initialize();
  printer_.queryStatus();

  const ModelData model = device_data::modelDataCopy();
  LineFormat format;
  format.setFontSelector(3);
  format.setAttributes(LineFormat::kCentred | LineFormat::kBold);
  PrintJob job(format);
  job.addText(model.modelNameText());
  job.addText(model.isValid() ? toCp866("ЗН ") + model.serialText()
                              : toCp866("НЕ УСТАНОВЛЕН ЗАВОДСКОЙ НОМЕР"));
  job.addText(platform::formatLocalTime(platform::env().now(), "%d.%m.%Y %H:%M"));

  const RegData reg = device_data::regDataCopy();
  Bytes bytes;
  if (reg.isValid()) {
    bytes = job.render(false) + reg.headerLines() + reg.numberLines(true);
  } else {
    bytes = job.render(true);
  }
  printer_.print(bytes);
}

CoreApiResult CoreWorker::counterRecord(const CoreTransaction& transaction) {
  Bytes record;
  bool read = false;
  if (archive_) {
    switch (transaction.command()) {
      case 54:
        read = archive_->readCountersBytes(true, record);
        break;
      case 55:
        read = archive_->readCountersBytes(false, record);
        break;
      case 56:
        read = archive_->readGrossTotalsBytes(record);
        break;
      default:
        read = archive_->readSectionTotalsBytes(kCounterKinds, record);
        break;
    }
  }
  if (!read) return CoreApiResult(rc::kArchiveUnusable);
  return CoreApiResult(rc::kOk, record);
}

std::shared_ptr<const ModelData> CoreWorker::modelData() {
  return device_data::modelData();
}

void CoreWorker::setModelData(const std::shared_ptr<const ModelData>& record) {
  device_data::setModelData(record);
}

std::shared_ptr<const RegData> CoreWorker::regData() {
  return device_data::regData();
}

void CoreWorker::setRegData(const std::shared_ptr<const RegData>& record) {
  device_data::setRegData(record);
}

std::string CoreWorker::deviceKey() {
  return device_data::deviceKey();
}

void CoreWorker::setDeviceKey(const std::string& key) {
  device_data::setDeviceKey(key);
}

// Command 63. The order of the checks is part of the protocol: a device that
// has its number answers 24 before the number is looked at; a number of the
// wrong length is refused before the rights are checked, a non-digit after.
CoreApiResult CoreWorker::setFactoryNumber(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  ModelData model = device_data::modelDataCopy();
  if (model.isValid()) return CoreApiResult(rc::kSerialAlreadySet);
  const Bytes& number = auth.parameters;
  if (number.size() != ModelData::kSerialWidth) return CoreApiResult(rc::kWrongLength);
  if (!auth.cashier.hasRights(Cashier::kRightSerial)) return CoreApiResult(rc::kNoRights);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return CoreApiResult(rc::kWrongLength);
  }
  // The current record itself takes the number: it stays current even when
  // the EEPROM write fails, until the next start reads the EEPROM again.
  model.initFactoryData(number, device_data::deviceKey());
  device_data::setModelData(model);
  if (!model.isValid()) return CoreApiResult(rc::kWrongLength);
  if (!eeprom::writeModelData(model)) {
    FrStatus::setBit(FrStatus::kDeviceDataError, true);
    return CoreApiResult(rc::kDeviceDataError);
  }
  return CoreApiResult(rc::kOk);
}

bool CoreWorker::runOnce() {
  CoreTransaction transaction;
  if (!queue_.pop(transaction)) return false;
  CoreApiResult result = dispatch(transaction);
  result.setId(transaction.id());
  queue_.postResult(result);
  afterAnswer();
  return true;
}

// A store's last write, the clear of its journal marker, goes once the
// answer is out: while the host reads the answer and the loop keeps its
// spacing.
void CoreWorker::afterAnswer() {
  if (archive_) archive_->clearStoreMarker();
}

bool CoreWorker::runPass() {
  if (lastTaken_) {
    const auto earliest = *lastTaken_ + kSpacing;
    const auto now = pace_.now();
    if (now < earliest) {
      // Rounded up: the spacing is a least time, never cut short.
      pace_.pause(static_cast<unsigned>(
          std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count()));
    }
  }
  if (!queue_.waitForTransaction()) {
    ++idlePasses_;
    return false;
  }
  const auto takenAt = pace_.now();
  if (!runOnce()) return false;  // another endpoint took it first (only tests have one)
  lastTaken_ = takenAt;
  return true;
}

void CoreWorker::run() {
  for (;;) runPass();
}

// The one table of the commands the core thread serves. Every command not
// listed here is answered "not served".
CoreApiResult CoreWorker::dispatch(const CoreTransaction& transaction) {
  switch (transaction.command()) {
    // Reference tables, clock and settings: ConfigWorker.
    // A worker is made for the one command and destroyed after it.
    case 1:  // read a record of a reference table
      return ConfigWorker().readRecord(transaction);
    case 2:  // write a record of a reference table
      return ConfigWorker().writeRecord(transaction);
    case 3:  // current device time
      return ConfigWorker().currentTime(transaction);
    case 4:  // set date and time
      return ConfigWorker().setTime(transaction);
    case 64:  // read a fiscal setting
      return ConfigWorker().readFrSetting(transaction);
    case 65:  // change a fiscal setting
      return ConfigWorker().writeFrSetting(transaction);
    case 193:  // read a printer setting
      return ConfigWorker().readPrinterSetting(transaction);
    case 194:  // change a printer setting
      return ConfigWorker().writePrinterSetting(transaction);

    // Factory number: the core worker itself.
    case 63:
      return setFactoryNumber(transaction);

    // Documents: DocumentsWorker.
    case 6:  // cancel the open document
      return DocumentsWorker(archive_.get(), printer_).cancelDocument(transaction);
    case 7:  // add data to the open document
      return DocumentsWorker(archive_.get(), printer_).addData(transaction);
    case 8:    // fiscalization
    case 17:   // cycle open
    case 19:   // cycle close
    case 21:   // receipt
    case 24:   // archive close
    case 162:  // cash in
    case 164:  // cash out
      return DocumentsWorker(archive_.get(), printer_).openDocument(transaction);
    case 9:
    case 18:
    case 20:
    case 22:
    case 25:
    case 163:
    case 165:  // close the document the code - 1 opened
      return DocumentsWorker(archive_.get(), printer_).closeDocument(transaction);
    case 32:  // preliminary fiscalization report
      return DocumentsWorker(archive_.get(), printer_).preliminaryPrint(transaction);
    case 176:  // state of the open document
      return DocumentsWorker(archive_.get(), printer_).documentState(transaction);

    // Counter records: the core worker itself.
    case 54:  // cycle counters
    case 55:  // counters since registration
    case 56:  // archive totals
    case 57:  // section totals of the cycle
      return counterRecord(transaction);

    // Reports: ReportsWorker.
    case 58:  // control tape of the cycle
      return ReportsWorker(archive_.get(), printer_).controlTape(transaction);
    case 177:  // a report by its kind
      return ReportsWorker(archive_.get(), printer_).reports(transaction);
    case 178:  // copy of a stored document
      return ReportsWorker(archive_.get(), printer_).copy(transaction);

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
