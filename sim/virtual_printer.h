// The simulated board's receipt printer: a pty whose slave the board's
// DIR/dev/ttyS0 links to, and a thread on the master that plays the
// printer. Every byte received is appended unchanged to DIR/printer.bin;
// the stream goes through the ESC/POS decoder and the printed lines are
// appended to DIR/paper.txt as plain UTF-8 text, a rule at every cut. Each
// status request (GS r 1) is answered from DIR/printer, read at every
// request: "ok" 0x00, "near-end" 0x03, "out" 0x0F, "off" no answer (a
// missing file counts as "ok"). With "out" or "off" nothing reaches the
// paper: the bytes are still recorded in printer.bin, the lines are dropped
// with a diagnostic. The printer sends nothing it was not asked for.
// Diagnostics go to standard error, one line each, prefixed "okta-sim: ".
//
// Threads: start() runs the printer thread, the only one that touches the
// decoder and the files; the owner only starts and stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "sim/escpos_decoder.h"
#include "sim/pty.h"

namespace sim {

class VirtualPrinter {
 public:
  // The printer of the board in boardDir, with paper of the given width.
  explicit VirtualPrinter(std::string boardDir,
                          int paperWidthMm = EscPosDecoder::kDefaultPaperWidth);
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  bool ok() const { return pty_.ok() && wake_[0] >= 0; }
  const std::string& slavePath() const { return pty_.slavePath(); }

  std::string devicePath() const { return dir_ + "/dev/ttyS0"; }
  std::string paperPath() const { return dir_ + "/paper.txt"; }
  std::string streamPath() const { return dir_ + "/printer.bin"; }
  std::string statePath() const { return dir_ + "/printer"; }

  // Links DIR/dev/ttyS0 to the pty, writes "ok" into DIR/printer when the
  // file is missing, opens the output files and starts the printer thread.
  // False with a message when any of it fails.
  bool start(std::string& error);
  void stop();

  // Bytes received so far (any thread).
  uint64_t bytesReceived() const { return received_.load(); }
  // Status requests answered so far (any thread).
  uint64_t answers() const { return answers_.load(); }

  // The answer to a status request for a state text ("ok\n" ...): the
  // status byte, or nothing for "off". Unknown texts count as "ok".
  static std::optional<uint8_t> answerFor(const std::string& state, bool& known);

 private:
  void run();
  void consume(std::string_view bytes);
  void answerQuery();
  std::string readState() const;
  void flushLines();
  void report(const std::string& text);

  std::string dir_;
  Pty pty_;
  EscPosDecoder decoder_;
  int wake_[2] = {-1, -1};
  int stream_ = -1;  // printer.bin
  int paper_ = -1;   // paper.txt
  std::string lastUnknownState_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> answers_{0};
  std::thread thread_;
};

}  // namespace sim
