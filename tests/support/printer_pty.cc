/*
 * Simulates a printer on a pseudo-terminal linked at the board's printer tty path. A thread reads
 * everything written to it, counts status queries and answers each from a script. The test-side
 * methods and the thread share the received bytes, scan position, query count and script under
 * mutex_, and the condition variable wakes waitForQueries after each read. A byte on the pipe ends
 * the thread.
 */
#include "tests/support/printer_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/env.h"
#include "platform/paths.h"

namespace testing_support {

PrinterPty::PrinterPty() {
  platform::env().makeDirectory("/dev");
  sim::replaceSymlink(pty_.slavePath(), platform::env().path(paths::kPrinterTty));
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Until answerSequence is called, each query is answered with a single zero byte.
  script_ = {0x00};
  thread_ = std::thread([this] { serve(); });
}

PrinterPty::~PrinterPty() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void PrinterPty::answerSequence(std::vector<uint8_t> statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers restart at the first status; once the last is reached it repeats for every later
  // query.
  script_ = std::move(statuses);
  next_ = 0;
}

void PrinterPty::sendUnasked(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)!::write(pty_.master(), bytes.data(), bytes.size());
}

std::string PrinterPty::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int PrinterPty::queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool PrinterPty::waitForQueries(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return queries_ >= n; });
}

void PrinterPty::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  // The script position is kept, so answers continue where they were.
  scanned_ = 0;
  queries_ = 0;
}

void PrinterPty::serve() {
  for (;;) {
    pollfd p[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Shutdown wins over pending printer bytes, which are left unread.
    if (p[1].revents) return;
    char buf[4096];
    ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    // Read errors and end of file just go back to polling.
    if (n <= 0) continue;
    std::string answers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      // A query may arrive split over two reads: search from just before
      // the new bytes.
      for (size_t at; (at = received_.find("\x1D\x72\x01", scanned_)) != std::string::npos;) {
        ++queries_;
        scanned_ = at + 3;
        if (!script_.empty()) {
          answers.push_back(static_cast<char>(script_[next_]));
          if (next_ + 1 < script_.size()) ++next_;
        }
      }
      // Scanning resumes two bytes before the end, enough to catch a three-byte query cut after
      // its first or second byte: with 10 bytes received and no query, scanned_ becomes 8.
      if (received_.size() > scanned_ + 2) scanned_ = received_.size() - 2;
      // Answer before waking waiters, so a waiter that saw the query
      // counted also finds the answer on its way.
      if (!answers.empty()) (void)!::write(pty_.master(), answers.data(), answers.size());
    }
    // Waiters are woken after the lock is released, once per read, whether or not a query arrived.
    changed_.notify_all();
  }
}

}  // namespace testing_support
