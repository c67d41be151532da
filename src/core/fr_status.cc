/*
 * Keeps the process-wide status and cycle records, both guarded by one mutex, and the reads,
 * writes and document checks on them. A Holder built on first use owns both records. The small
 * templates take the mutex for one call and hand a lambda the record it needs. runCheck runs a
 * document's own tests and then the device test under a single hold, so every result reflects one
 * consistent state. The byte builders at the end also assemble their output under the mutex, so a
 * reader never sees a half-written record.
 */
#include "core/fr_status.h"

#include <memory>
#include <mutex>

#include "core/result_codes.h"
#include "platform/env.h"

namespace FrStatus {
namespace {

// A zeroed record with only the limit byte set; first use and reset() both start from it, so the
// limit reads 50 before anything writes it.
StatusStruct initialStatus() {
  StatusStruct s;
  s.setFiscalizationLimit(kFiscalizationLimit);
  return s;
}

// The process-wide records. Built on first use so that nothing depends on
// the order in which static objects of other files are initialised.
struct Holder {
  std::mutex mutex;  // the status mutex: guards *status and *cycle
  std::shared_ptr<StatusStruct> status = std::make_shared<StatusStruct>(initialStatus());
  std::shared_ptr<CycleStatus> cycle = std::make_shared<CycleStatus>();
};

// A function-local static, initialised once and safely even when two threads reach it first at the
// same time.
Holder& holder() {
  static Holder h;
  return h;
}

// Reads one field of a record under the status mutex.
template <typename F>
auto readStatus(F f) {
  // The const cast keeps the lambda from changing the record. Whatever it returns is built before
  // the lock is released.
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return f(static_cast<const StatusStruct&>(*h.status));
}

// The lambda changes the shared record in place while the mutex is held.
template <typename F>
void writeStatus(F f) {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  f(*h.status);
}

template <typename F>
auto readCycle(F f) {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return f(static_cast<const CycleStatus&>(*h.cycle));
}

template <typename F>
void writeCycle(F f) {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  f(*h.cycle);
}

// The checks below work on the records with the mutex already held.

uint32_t deviceCheckLocked(const StatusStruct& s, bool withPrinter) {
  // The order of the tests sets which code wins. With no SD card and paper out, the answer is
  // kNoSdCard. A foreign archive refuses even ahead of a missing card.
  const uint16_t b = s.bits();
  if (b & kForeignArchive) return rc::kForeignArchive;
  if (!(b & kSdCardPresent)) return rc::kNoSdCard;
  if (!(b & kArchiveUsable)) return rc::kArchiveUnusable;
  if (b & kArchiveClosed) return rc::kArchiveClosed;
  if (b & kDeviceDataError) return rc::kDeviceDataError;
  // Without the printer, a missing paper or a silent printer does not refuse.
  if (!withPrinter) return rc::kOk;
  if (b & kPrinterNotAnswering) return rc::kPrinterNotAnswering;
  if (b & kPaperOut) return rc::kPaperOut;
  return rc::kOk;
}

bool cycleIsOpen(const StatusStruct& s) {
  return (s.bits() & kCycleOpen) != 0;
}

// Unsigned on purpose: a clock set back before the cycle opened wraps to a
// huge difference and refuses like an overlong cycle.
bool cycleTooLong(const CycleStatus& c, uint32_t now) {
  // For example, a cycle opened at 1000 refuses at now = 87401 (difference 86401) but not at
  // 87400. A clock set back to 900 gives a difference of 4294967196 and refuses.
  return static_cast<uint32_t>(now - c.cycleOpenTime()) > kMaxCycleSeconds;
}

// Runs one document check under one hold of the status mutex.
template <typename F>
uint32_t runCheck(F f) {
  // Read before the mutex is taken; every test in one check then uses this same time.
  const uint32_t now = platform::env().now();
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  const StatusStruct& s = *h.status;
  const CycleStatus& c = *h.cycle;
  uint32_t code = f(s, c, now);
  // The document's own refusal comes first; the device test runs only when the document tests
  // pass. With no open cycle and no SD card, checkReceipt answers kCycleNotOpen.
  return code != rc::kOk ? code : deviceCheckLocked(s, true);
}

}  // namespace

// Assigns through the pointers, so the shared objects stay the same ones and only their contents
// change.
void reset() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  *h.status = initialStatus();
  *h.cycle = CycleStatus{};
}

StatusStruct status() {
  // A copy of the whole record, taken under the mutex.
  return readStatus([](const StatusStruct& s) { return s; });
}
CycleStatus cycleStatus() {
  return readCycle([](const CycleStatus& c) { return c; });
}
Bytes statusBytes() {
  return readStatus([](const StatusStruct& s) { return s.encode(); });
}
Bytes cycleStatusBytes() {
  return readCycle([](const CycleStatus& c) { return c.encode(); });
}

// change runs with the mutex held, and std::mutex is not recursive, so calling FrStatus from
// inside it would block the thread for good.
void update(const std::function<void(StatusStruct&, CycleStatus&)>& change) {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  change(*h.status, *h.cycle);
}

uint16_t bits() {
  return readStatus([](const StatusStruct& s) { return s.bits(); });
}
void setBits(uint16_t value) {
  writeStatus([&](StatusStruct& s) { s.setBits(value); });
}
// The read and the write happen in one hold, so two setBit calls cannot lose each other's bits.
// For example, 0x0011 with setBit(0x0010, false) becomes 0x0001.
void setBit(uint16_t mask, bool on) {
  writeStatus([&](StatusStruct& s) {
    s.setBits(on ? static_cast<uint16_t>(s.bits() | mask)
                 : static_cast<uint16_t>(s.bits() & ~mask));
  });
}
// For example, testBits(0x0011) is true when only the card bit is set.
bool testBits(uint16_t mask) {
  return readStatus([&](const StatusStruct& s) { return (s.bits() & mask) != 0; });
}

uint8_t fiscalizationCount() {
  return readStatus([](const StatusStruct& s) { return s.fiscalizationCount(); });
}
void setFiscalizationCount(uint8_t value) {
  writeStatus([&](StatusStruct& s) { s.setFiscalizationCount(value); });
}
uint8_t fiscalizationLimit() {
  return readStatus([](const StatusStruct& s) { return s.fiscalizationLimit(); });
}
uint16_t cycleNumber() {
  return readStatus([](const StatusStruct& s) { return s.cycleNumber(); });
}
void setCycleNumber(uint16_t value) {
  writeStatus([&](StatusStruct& s) { s.setCycleNumber(value); });
}
uint32_t lastDocNumber() {
  return readStatus([](const StatusStruct& s) { return s.lastDocNumber(); });
}
void setLastDocNumber(uint32_t value) {
  writeStatus([&](StatusStruct& s) { s.setLastDocNumber(value); });
}
uint32_t lastDocTime() {
  return readStatus([](const StatusStruct& s) { return s.lastDocTime(); });
}
void setLastDocTime(uint32_t value) {
  writeStatus([&](StatusStruct& s) { s.setLastDocTime(value); });
}
uint16_t cycleReceipts() {
  return readStatus([](const StatusStruct& s) { return s.cycleReceipts(); });
}
void setCycleReceipts(uint16_t value) {
  writeStatus([&](StatusStruct& s) { s.setCycleReceipts(value); });
}
uint8_t openDocType() {
  return readStatus([](const StatusStruct& s) { return s.openDocType(); });
}
void setOpenDocType(uint8_t value) {
  writeStatus([&](StatusStruct& s) { s.setOpenDocType(value); });
}
uint32_t freeSpace() {
  return readStatus([](const StatusStruct& s) { return s.freeSpace(); });
}
void setFreeSpace(uint32_t value) {
  writeStatus([&](StatusStruct& s) { s.setFreeSpace(value); });
}

uint32_t cycleOpenDocNumber() {
  return readCycle([](const CycleStatus& c) { return c.cycleOpenDocNumber(); });
}
void setCycleOpenDocNumber(uint32_t value) {
  writeCycle([&](CycleStatus& c) { c.setCycleOpenDocNumber(value); });
}
uint32_t cycleOpenTime() {
  return readCycle([](const CycleStatus& c) { return c.cycleOpenTime(); });
}
void setCycleOpenTime(uint32_t value) {
  writeCycle([&](CycleStatus& c) { c.setCycleOpenTime(value); });
}
uint32_t cycleLastDocNumber() {
  return readCycle([](const CycleStatus& c) { return c.cycleLastDocNumber(); });
}
void setCycleLastDocNumber(uint32_t value) {
  writeCycle([&](CycleStatus& c) { c.setCycleLastDocNumber(value); });
}
uint32_t cycleCloseTime() {
  return readCycle([](const CycleStatus& c) { return c.cycleCloseTime(); });
}
void setCycleCloseTime(uint32_t value) {
  writeCycle([&](CycleStatus& c) { c.setCycleCloseTime(value); });
}
uint64_t cash() {
  return readCycle([](const CycleStatus& c) { return c.cash(); });
}
void setCash(uint64_t value) {
  writeCycle([&](CycleStatus& c) { c.setCash(value); });
}

// The device test alone, with no document tests.
uint32_t deviceCheck(bool withPrinter) {
  return readStatus([&](const StatusStruct& s) { return deviceCheckLocked(s, withPrinter); });
}

uint32_t checkFiscalization() {
  return runCheck([](const StatusStruct& s, const CycleStatus&, uint32_t) -> uint32_t {
    if (cycleIsOpen(s)) return rc::kCycleOpen;
    // With 50 fiscalizations stored, the next one is refused.
    if (s.fiscalizationCount() >= kFiscalizationLimit) return rc::kFiscalizationLimit;
    // Fewer than 10 free units refuses.
    if (s.freeSpace() < kMinFreeSpace) return rc::kNoArchiveSpace;
    return rc::kOk;
  });
}

uint32_t checkCycleClose() {
  return runCheck([](const StatusStruct& s, const CycleStatus&, uint32_t) -> uint32_t {
    if (!cycleIsOpen(s)) return rc::kCycleNotOpen;
    return rc::kOk;
  });
}

uint32_t checkReceipt() {
  return runCheck([](const StatusStruct& s, const CycleStatus& c, uint32_t now) -> uint32_t {
    if (!cycleIsOpen(s)) return rc::kCycleNotOpen;
    if (s.freeSpace() < kMinFreeSpace) return rc::kNoArchiveSpace;
    if (cycleTooLong(c, now)) return rc::kCycleTooLong;
    // Once 3000 receipts are counted in the cycle, a further receipt is refused.
    if (s.cycleReceipts() >= kMaxCycleReceipts) return rc::kCycleReceiptLimit;
    return rc::kOk;
  });
}

uint32_t checkArchiveClose() {
  return runCheck([](const StatusStruct& s, const CycleStatus&, uint32_t) -> uint32_t {
    if (cycleIsOpen(s)) return rc::kCycleOpen;
    return rc::kOk;
  });
}

uint32_t checkCashIn() {
  return runCheck([](const StatusStruct& s, const CycleStatus& c, uint32_t now) -> uint32_t {
    if (!cycleIsOpen(s)) return rc::kCycleNotOpen;
    if (s.freeSpace() < kMinFreeSpace) return rc::kNoArchiveSpace;
    if (cycleTooLong(c, now)) return rc::kCycleTooLong;
    return rc::kOk;
  });
}

uint32_t checkCashOut() {
  return runCheck([](const StatusStruct& s, const CycleStatus& c, uint32_t) -> uint32_t {
    if (!cycleIsOpen(s)) return rc::kCycleNotOpen;
    // A withdrawal needs only 5 free units and has no 24-hour test; an empty drawer refuses it.
    if (s.freeSpace() < kMinFreeSpaceCashOut) return rc::kNoArchiveSpace;
    if (c.cash() == 0) return rc::kNoCash;
    return rc::kOk;
  });
}

// An open cycle refuses a second opening before the space test runs.
uint32_t checkCycleOpen() {
  return runCheck([](const StatusStruct& s, const CycleStatus&, uint32_t) -> uint32_t {
    if (cycleIsOpen(s)) return rc::kCycleOpen;
    if (s.freeSpace() < kMinFreeSpace) return rc::kNoArchiveSpace;
    return rc::kOk;
  });
}

Bytes cycleSummary() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  Bytes out;
  out.reserve(kCycleSummarySize);
  // 1 + 2 + 2 + 24 bytes make the 29 reserved, all read in one hold so the numbers match the cycle
  // record.
  out.push_back(cycleIsOpen(*h.status) ? 1 : 0);
  le::putU16(out, h.status->cycleNumber());
  le::putU16(out, h.status->cycleReceipts());
  out += h.cycle->encode();
  return out;
}

Bytes statusWithLimit() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  // The shared record itself gets the limit byte back, not just the copy returned.
  h.status->setFiscalizationLimit(kFiscalizationLimit);
  return h.status->encode();
}

Bytes statusReport(std::string_view serialText) {
  // The serial text bytes go first; the mutex is taken only inside statusWithLimit.
  Bytes out(serialText);
  out += statusWithLimit();
  return out;
}

}  // namespace FrStatus
