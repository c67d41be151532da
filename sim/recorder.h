// okta-sim --record FILE: writes the conversation on the host line, the
// board clock at each request, the printer's and the card's state when they
// change and the paper printed in between, in the form host/recording.h
// describes, so that `okta-host replay FILE` plays it again on a new board.
//
// The frames go through a frame trace of their own (host/frame_trace.h),
// so each frame line reads as the trace's does. A recording starts on a new
// board, whose random source okta-sim seeds with the seed written in the
// head, its clock steps at each request and its SD card has a set size
// (sim/sim_env.h): the device key, and so every fiscal sign, every time the
// device prints or answers, and the free space it reports then come out the
// same when the file is played again.
//
// Threads: the relay calls hostToDevice and deviceToHost, the printer
// thread printed; one mutex guards the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/frame_trace.h"
#include "sim/escpos_decoder.h"

namespace sim {

class SimEnv;

class Recorder {
 public:
  // The board whose clock and card are written, and where the printer's
  // state comes from (DIR/printer as the next status query reads it).
  Recorder(SimEnv& board, std::function<std::string()> printerState);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the file (an existing one is replaced) and writes its head:
  // what it is, the time zone, the seed, the card's size, the clock at
  // power-on and the printer's and card's state. False with a message when
  // it cannot.
  bool open(const std::string& path, uint64_t seed, uint64_t cardSize, std::string& error);

  // The card a recording is made with unless okta-sim is told another:
  // its free space, which the device's status reports, then depends on
  // the conversation alone.
  static constexpr uint64_t kCardSize = 4294967296;

  // Bytes as they pass on the host line, before they reach the other end.
  void hostToDevice(std::string_view bytes);
  void deviceToHost(std::string_view bytes);
  // Lines as they reach the paper.
  void printed(const std::vector<PaperLine>& lines);

  // The time zone the board's local times are in: TZ when set, else the
  // zone /etc/localtime names, else UTC.
  static std::string timeZone();

 private:
  // Writes the trace's new lines; before each line of bytes to the device
  // the clock, printer and card when they changed.
  void takeTraceLines(bool toDevice);
  void writeStateChanges();
  void writeLine(const std::string& line);

  SimEnv& board_;
  std::function<std::string()> printerState_;
  std::mutex mutex_;  // guards everything below
  int fd_ = -1;
  std::ostringstream traceText_;
  std::unique_ptr<host::FrameTrace> trace_;
  bool hasClock_ = false;
  uint32_t clock_ = 0;
  std::string printer_;
  std::string card_;
};

}  // namespace sim
