#include "printing/printer_port.h"

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/env.h"
#include "printing/escpos.h"

PrinterPort::PrinterPort(const std::string& devicePath)
    : port_(std::make_unique<rs::SerialPort>(devicePath, rs::BAUD_57600, 3, 0, 0)) {
  port_->setEcho(false);
  port_->setTimeout(kReadTimeoutMs);
}

PrinterPort::PrinterPort(std::unique_ptr<rs::SerialPort> port) : port_(std::move(port)) {}

void PrinterPort::setSleeper(std::function<void(unsigned)> sleeper) {
  sleeper_ = std::move(sleeper);
}

void PrinterPort::pause(unsigned milliseconds) {
  if (sleeper_) {
    sleeper_(milliseconds);
  } else {
    platform::sleepMs(milliseconds);
  }
}

// Write results are not examined: a write to a closed line is lost, and the
// status query that follows every print finds out that nobody listens.
void PrinterPort::write(std::string_view bytes) {
  port_->write(std::string(bytes));
}

void PrinterPort::ensureOpen() {
  if (port_ && !port_->isOpen()) port_->open();
}

int PrinterPort::queryStatus() {
  if (!port_) {
    FrStatus::setBit(FrStatus::kPrinterNotAnswering, true);
    return static_cast<int>(rc::kPrinterNotAnswering);
  }
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    // A long print job may still be on its way at 57600 baud when the query
    // would go out: the printer would answer after the read gave up, and
    // that late byte would be taken as the answer to the next query. So the
    // query waits until the line has sent everything before it, and what is
    // left on the line from earlier (a late answer) is discarded first.
    port_->drain();
    port_->discardInput();
    write(escpos::kStatusQuery);
    std::string reply;
    int n = port_->read(reply, 1);
    if (n == 0) {
      pause(kRetryPauseMs);
      continue;
    }
    if (n < 0 || reply.empty()) break;  // the read failed: nobody to ask
    const unsigned b = static_cast<uint8_t>(reply[0]);
    const bool nearEnd = (b & escpos::kStatusNearEndMask) == escpos::kStatusNearEndMask;
    const bool paperOut = (b & escpos::kStatusPaperEndMask) == escpos::kStatusPaperEndMask;
    // All three printer bits change together, so the link thread never
    // reports a half-updated printer state.
    FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus&) {
      uint16_t bits = s.bits();
      bits &= static_cast<uint16_t>(
          ~(FrStatus::kPrinterNotAnswering | FrStatus::kPaperNearEnd | FrStatus::kPaperOut));
      if (nearEnd) bits |= FrStatus::kPaperNearEnd;
      if (paperOut) bits |= FrStatus::kPaperOut;
      s.setBits(bits);
    });
    return static_cast<int>(paperOut ? rc::kPaperOut : rc::kOk);
  }
  FrStatus::setBit(FrStatus::kPrinterNotAnswering, true);
  return static_cast<int>(rc::kPrinterNotAnswering);
}

int PrinterPort::initialize() {
  if (!port_) return static_cast<int>(rc::kPrinterNotAnswering);
  port_->close();
  port_->open();
  write(escpos::kClearBuffers);
  write(escpos::kReset);
  pause(kResetPauseMs);
  int result = queryStatus();
  for (int queries = 1; result != 0 && queries < kInitQueries; ++queries) {
    pause(kInitPauseMs);
    result = queryStatus();
  }
  if (result == 0) {
    applySettings();
    write(escpos::kDisableAutoStatus);
  }
  return result;
}

int PrinterPort::applySettings() {
  if (!port_) return static_cast<int>(rc::kPrinterNotAnswering);
  write(escpos::kSettingFeed);
  write(escpos::kSettingMotionUnits);
  write(escpos::kSettingCodePage);
  return static_cast<int>(rc::kOk);
}

int PrinterPort::print(const Bytes& bytes) {
  if (!port_) return static_cast<int>(rc::kPrinterNotAnswering);
  applySettings();
  // The bytes go out before the paper is checked: a print on an empty
  // printer is attempted and the out-of-paper code comes back afterwards.
  write(bytes);
  int result = queryStatus();
  if (result != 0) initialize();
  return result;
}

int PrinterPort::cut() {
  if (!port_) return static_cast<int>(rc::kPrinterNotAnswering);
  write(escpos::kFeedAndCut);
  return static_cast<int>(rc::kOk);
}

int PrinterPort::writeRaw(const Bytes& bytes) {
  if (!port_) return static_cast<int>(rc::kPrinterNotAnswering);
  if (bytes.empty()) return static_cast<int>(rc::kOk);
  write(bytes);
  return static_cast<int>(rc::kOk);
}
