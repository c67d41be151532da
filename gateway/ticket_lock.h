// The device's turn: one request to the device at a time, in the order the
// requests asked for it. A plain mutex lets a thread that just released it
// take it again before a waiting one wakes, so under load one HTTP client
// could wait for ever; a ticket lock serves waiters first come, first served.
//
// Threads: any; lock() blocks until the caller's ticket is served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace gateway {

class TicketLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket the next caller takes
  uint64_t serving_ = 0;  // the ticket whose holder has the device
};

}  // namespace gateway
