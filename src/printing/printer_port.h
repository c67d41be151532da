// The receipt printer on its UART. PrinterPort owns the serial line, brings
// the printer into the state the firmware expects (code page 866, default
// motion units, no automatic status), sends rendered print jobs and polls
// the paper sensor after each of them. It keeps the printer bits of the
// device status current (not answering, paper near end, paper out) and
// turns the printer's state into the result codes 53 and 54.
//
// Only the core thread uses a PrinterPort; it takes no locks of its own (the
// status bits it writes are guarded by the status mutex inside FrStatus).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "encoding/bytes.h"
#include "serial/serial_port.h"

class PrinterPort {
 public:
  static constexpr int kReadTimeoutMs = 200;
  static constexpr int kStatusTries = 5;
  static constexpr unsigned kRetryPauseMs = 100;  // after a query without an answer
  static constexpr int kInitQueries = 10;
  static constexpr unsigned kResetPauseMs = 500;  // after clear buffers and reset
  static constexpr unsigned kInitPauseMs = 200;   // between the queries of initialize

  // A port on the given device: 57600 baud, 8N1, echo off, reads that give
  // up after 200 ms. Created closed.
  explicit PrinterPort(const std::string& devicePath);
  // Takes the given port as it is; a null port means there is no printer
  // line at all and every operation answers 53.
  explicit PrinterPort(std::unique_ptr<rs::SerialPort> port);
  // A printer port without a line (for tests and for boards without one).
  static PrinterPort withoutPort() { return PrinterPort(std::unique_ptr<rs::SerialPort>()); }

  PrinterPort(PrinterPort&&) = default;
  PrinterPort& operator=(PrinterPort&&) = default;

  bool hasPort() const { return port_ != nullptr; }
  // The serial line, or null when there is none.
  rs::SerialPort* port() { return port_.get(); }

  // Opens the line when it exists and is not open yet.
  void ensureOpen();
  // Asks the paper sensor (up to five tries) and updates the printer status
  // bits: 0 ready, 53 not answering, 54 out of paper. Each query goes out
  // once everything written before it has left the line, and only a byte
  // that arrives after it counts as its answer.
  int queryStatus();
  // Full reset: reopen the line, clear the printer's buffers, reset it, poll
  // it up to ten times and, once it answers ready, send the settings and
  // switch automatic status off. The last queryStatus result.
  int initialize();
  // The three settings commands, each in its own write: 0 (53 without a line).
  int applySettings();
  // Settings, then the bytes in one write, then the status check; a check
  // that does not give 0 is followed by initialize so that the next print
  // starts from a known state. 0, 53 or 54.
  int print(const Bytes& bytes);
  // Feed and cut: 0 (53 without a line).
  int cut();
  // The bytes unchanged in one write; nothing for empty bytes. 0 (53
  // without a line).
  int writeRaw(const Bytes& bytes);

  // The pauses between queries go through this function (platform::sleepMs
  // by default), so tests can count them instead of waiting.
  void setSleeper(std::function<void(unsigned milliseconds)> sleeper);

 private:
  void write(std::string_view bytes);
  void pause(unsigned milliseconds);

  std::unique_ptr<rs::SerialPort> port_;
  std::function<void(unsigned)> sleeper_;
};
