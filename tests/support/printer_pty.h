// A scripted receipt printer for tests: a pty whose slave the board's
// "/dev/ttyS0" links to, and a thread on its master that keeps every byte
// the firmware sends and answers each status query (1D 72 01) with the next
// byte of a script (the last byte repeats), or stays silent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty.h"

namespace testing_support {

class PrinterPty {
 public:
  // Links platform::env()'s "/dev/ttyS0" to the pty (creating "/dev").
  PrinterPty();
  ~PrinterPty();
  PrinterPty(const PrinterPty&) = delete;
  PrinterPty& operator=(const PrinterPty&) = delete;

  // Every status query gets this byte.
  void answer(uint8_t status) { answerSequence({status}); }
  // The queries get these bytes in order; the last one repeats.
  void answerSequence(std::vector<uint8_t> statuses);
  // Status queries get no answer (a printer switched off).
  void silence() { answerSequence({}); }
  // Sends bytes nobody asked for, as a late answer to a query that timed out.
  void sendUnasked(const std::string& bytes);

  // Everything received so far.
  std::string received();
  // Status queries received so far.
  int queries();
  // Waits until at least n queries arrived; false after the time-out.
  bool waitForQueries(int n, int timeoutMs);
  // Forgets what was received.
  void clear();

 private:
  void serve();

  sim::Pty pty_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::string received_;
  size_t scanned_ = 0;  // received_ bytes already searched for queries
  int queries_ = 0;
  std::vector<uint8_t> script_;
  size_t next_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
