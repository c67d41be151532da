// The device status: the two fixed-size records that say what condition the
// device is in (card and archive, cycle, printer paper, running numbers, free
// archive space, cash in the drawer) and the checks that decide whether a
// document may be opened. The host reads both records byte for byte.
//
// Locking: one process-wide status mutex guards both records (the shared
// StatusStruct and the shared CycleStatus). Every function below takes it for
// its own duration only and never calls out while holding it, except
// platform::env().now() inside the document checks; readers get copies made
// under the lock. The core thread writes the records; the link thread reads
// them (cycleSummary, statusReport) and rewrites the limit byte. Never hold
// the device data lock while calling in here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "encoding/bytes.h"

namespace FrStatus {

// Status bits (the word at offset 0 of StatusStruct). Bits not named here are
// always 0.
inline constexpr uint16_t kSdCardPresent = 0x0001;
inline constexpr uint16_t kRegistered = 0x0002;  // registration in force
inline constexpr uint16_t kForeignArchive = 0x0004;
inline constexpr uint16_t kCycleOpen = 0x0008;
inline constexpr uint16_t kArchiveUsable = 0x0010;
inline constexpr uint16_t kArchiveClosed = 0x0020;
inline constexpr uint16_t kDeviceDataError = 0x0040;  // EEPROM
inline constexpr uint16_t kPrinterNotAnswering = 0x1000;
inline constexpr uint16_t kPaperNearEnd = 0x2000;
inline constexpr uint16_t kPaperOut = 0x4000;

inline constexpr uint8_t kFiscalizationLimit = 50;
inline constexpr uint16_t kMaxCycleReceipts = 3000;
inline constexpr uint32_t kMaxCycleSeconds = 86400;
inline constexpr uint32_t kMinFreeSpace = 10;        // units, for most documents
inline constexpr uint32_t kMinFreeSpaceCashOut = 5;  // units, for a cash withdrawal
inline constexpr size_t kCycleSummarySize = 29;

// 21 bytes, no padding, integers little-endian. The bytes are the record;
// the accessors read and write them at their offsets.
struct StatusStruct {
  static constexpr size_t kSize = 21;
  std::array<uint8_t, kSize> raw{};

  uint16_t bits() const { return le::load<uint16_t>(&raw[0]); }
  void setBits(uint16_t v) { le::store<uint16_t>(&raw[0], v); }
  uint8_t fiscalizationCount() const { return raw[2]; }
  void setFiscalizationCount(uint8_t v) { raw[2] = v; }
  uint8_t fiscalizationLimit() const { return raw[3]; }
  void setFiscalizationLimit(uint8_t v) { raw[3] = v; }
  uint16_t cycleNumber() const { return le::load<uint16_t>(&raw[4]); }
  void setCycleNumber(uint16_t v) { le::store<uint16_t>(&raw[4], v); }
  uint32_t lastDocNumber() const { return le::load<uint32_t>(&raw[6]); }
  void setLastDocNumber(uint32_t v) { le::store<uint32_t>(&raw[6], v); }
  uint32_t lastDocTime() const { return le::load<uint32_t>(&raw[10]); }
  void setLastDocTime(uint32_t v) { le::store<uint32_t>(&raw[10], v); }
  uint16_t cycleReceipts() const { return le::load<uint16_t>(&raw[14]); }
  void setCycleReceipts(uint16_t v) { le::store<uint16_t>(&raw[14], v); }
  uint8_t openDocType() const { return raw[16]; }
  void setOpenDocType(uint8_t v) { raw[16] = v; }
  uint32_t freeSpace() const { return le::load<uint32_t>(&raw[17]); }
  void setFreeSpace(uint32_t v) { le::store<uint32_t>(&raw[17], v); }

  Bytes encode() const { return Bytes(raw.begin(), raw.end()); }
};

// 24 bytes, no padding, integers little-endian.
struct CycleStatus {
  static constexpr size_t kSize = 24;
  std::array<uint8_t, kSize> raw{};

  uint32_t cycleOpenDocNumber() const { return le::load<uint32_t>(&raw[0]); }
  void setCycleOpenDocNumber(uint32_t v) { le::store<uint32_t>(&raw[0], v); }
  uint32_t cycleOpenTime() const { return le::load<uint32_t>(&raw[4]); }
  void setCycleOpenTime(uint32_t v) { le::store<uint32_t>(&raw[4], v); }
  uint32_t cycleLastDocNumber() const { return le::load<uint32_t>(&raw[8]); }
  void setCycleLastDocNumber(uint32_t v) { le::store<uint32_t>(&raw[8], v); }
  uint32_t cycleCloseTime() const { return le::load<uint32_t>(&raw[12]); }
  void setCycleCloseTime(uint32_t v) { le::store<uint32_t>(&raw[12], v); }
  uint64_t cash() const { return le::load<uint64_t>(&raw[16]); }
  void setCash(uint64_t v) { le::store<uint64_t>(&raw[16], v); }

  Bytes encode() const { return Bytes(raw.begin(), raw.end()); }
};

// Both records to zero, then the fiscalization limit byte to 50.
void reset();

// Copies of the records as they are now, made under the status mutex.
StatusStruct status();
CycleStatus cycleStatus();
// The raw bytes (21 and 24) of the shared records, copied under the mutex.
Bytes statusBytes();
Bytes cycleStatusBytes();

// Several changes that must be seen together (for instance everything a
// stored document changes) in one hold of the status mutex. The function
// must not call back into FrStatus.
void update(const std::function<void(StatusStruct&, CycleStatus&)>& change);

// The bit word.
uint16_t bits();
void setBits(uint16_t value);
// Sets the mask's bits when on is true, clears them otherwise.
void setBit(uint16_t mask, bool on);
// True when any of the mask's bits is set.
bool testBits(uint16_t mask);

// StatusStruct fields.
uint8_t fiscalizationCount();
void setFiscalizationCount(uint8_t value);
uint8_t fiscalizationLimit();
uint16_t cycleNumber();
void setCycleNumber(uint16_t value);
uint32_t lastDocNumber();
void setLastDocNumber(uint32_t value);
uint32_t lastDocTime();
void setLastDocTime(uint32_t value);
uint16_t cycleReceipts();
void setCycleReceipts(uint16_t value);
uint8_t openDocType();
void setOpenDocType(uint8_t value);
uint32_t freeSpace();
void setFreeSpace(uint32_t value);

// CycleStatus fields.
uint32_t cycleOpenDocNumber();
void setCycleOpenDocNumber(uint32_t value);
uint32_t cycleOpenTime();
void setCycleOpenTime(uint32_t value);
uint32_t cycleLastDocNumber();
void setCycleLastDocNumber(uint32_t value);
uint32_t cycleCloseTime();
void setCycleCloseTime(uint32_t value);
uint64_t cash();
void setCash(uint64_t value);

// The general refusal code: 32, 15, 5, 31, 25, then (withPrinter) 53, 54;
// 0 when nothing refuses.
uint32_t deviceCheck(bool withPrinter);

// One check per document type; each ends with deviceCheck(true) and runs
// whole under one hold of the status mutex. The 24-hour test compares the
// unsigned 32-bit difference between platform::env().now() and the cycle
// open time, so a clock set back before the cycle opened also refuses.
uint32_t checkFiscalization();  // type 1
uint32_t checkCycleClose();     // type 2
uint32_t checkReceipt();        // type 3
uint32_t checkArchiveClose();   // type 4
uint32_t checkCashIn();         // type 5
uint32_t checkCashOut();        // type 6
uint32_t checkCycleOpen();      // type 7

// 29 bytes: 1 when a cycle is open else 0, u16 cycle number, u16 receipts in
// the cycle, the whole CycleStatus.
Bytes cycleSummary();

// Writes 50 into the limit byte and returns the 21 status bytes, in one hold
// of the status mutex.
Bytes statusWithLimit();
// The status report: serialText (the factory number text, taken by the
// caller under the device data lock and released before this call) followed
// by statusWithLimit().
Bytes statusReport(std::string_view serialText);

}  // namespace FrStatus
