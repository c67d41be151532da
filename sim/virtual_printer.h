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
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  // The lines that reached the paper in this run, with their attributes, for
  // the device panel (any thread). Lines are numbered from 0 in printing
  // order, cuts included; the newest kPrintedLinesKept stay in memory. A
  // line takes some 140 bytes there: 2,000 lines (about 100 receipts) keep
  // okta-sim within a tenth of its memory at start over a long day, where
  // 20,000 took a third more (bench/sim_memory.sh). paper.txt has them all.
  struct Printed {
    uint64_t first = 0;  // the number of lines[0]
    uint64_t next = 0;   // the number the next printed line gets
    std::vector<PaperLine> lines;
  };
  static constexpr size_t kPrintedLinesKept = 2000;
  // At most `max` lines from number `from` on (from the oldest kept one
  // when `from` is older).
  Printed printedSince(uint64_t from, size_t max) const;
  // The width of the paper now loaded, millimetres (any thread).
  int paperWidth() const { return paperWidthMm_.load(); }
  // DIR/printer as the next status request will read it, trimmed; "ok"
  // when the file is missing (any thread).
  std::string state() const;

  // Where the loaded paper's width comes from, asked as each piece of the
  // stream arrives; without one the paper stays the constructor's. On the
  // simulated board the paper is the one the device's printer settings name,
  // as a bench loads the roll the device is set up for. Before start().
  void followPaperWidth(std::function<int()> source) { paperWidthSource_ = std::move(source); }
  // Called on the printer thread with the lines as they reach the paper
  // (after paper.txt has them), for a recording of the session. Before start().
  void onPrinted(std::function<void(const std::vector<PaperLine>&)> sink) {
    printedSink_ = std::move(sink);
  }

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
  std::atomic<int> paperWidthMm_;
  std::function<int()> paperWidthSource_;
  std::function<void(const std::vector<PaperLine>&)> printedSink_;
  Pty pty_;
  EscPosDecoder decoder_;
  int wake_[2] = {-1, -1};
  int stream_ = -1;  // printer.bin
  int paper_ = -1;   // paper.txt
  std::string lastUnknownState_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> answers_{0};
  mutable std::mutex printedMutex_;  // guards printed_ and printedFirst_
  std::deque<PaperLine> printed_;
  uint64_t printedFirst_ = 0;
  std::thread thread_;
};

}  // namespace sim
