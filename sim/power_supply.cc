#include "sim/power_supply.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "core/fr_status.h"
#include "printing/paper_width.h"
#include "sim/fault_env.h"
#include "sim/sim_env.h"

namespace sim {

// What the two processes share. The status records travel as words under a
// sequence count (odd while the device writes them), so that the bench never
// takes half of one copy and half of the next, and no lock is left held by
// a device that lost its power in the middle of a copy.
struct PowerSupply::Page {
  static constexpr size_t kWords = 6;  // 21 + 24 bytes, rounded up to words

  std::atomic<int64_t> clock{0};
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> words[kWords] = {};
  std::atomic<int> paperWidth{0};
  std::atomic<bool> served{false};
  std::atomic<bool> cutRequested{false};  // the bench asked, the device has not seen it
  std::atomic<bool> cutArmed{false};      // from the bench's ask until the device goes off
  std::atomic<uint64_t> cutWrite{0};      // the write the power went at; 0 for none

  void publish(const FrStatus::StatusStruct& status, const FrStatus::CycleStatus& cycle) {
    uint8_t bytes[kWords * 8] = {};
    std::memcpy(bytes, status.raw.data(), status.raw.size());
    std::memcpy(bytes + status.raw.size(), cycle.raw.data(), cycle.raw.size());
    sequence.fetch_add(1, std::memory_order_acq_rel);
    for (size_t i = 0; i < kWords; ++i) {
      uint64_t w = 0;
      std::memcpy(&w, bytes + 8 * i, 8);
      words[i].store(w, std::memory_order_relaxed);
    }
    sequence.fetch_add(1, std::memory_order_release);
  }

  // False when the device is in the middle of a copy (or died there).
  bool read(Shown& out) const {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    uint8_t bytes[kWords * 8];
    for (size_t i = 0; i < kWords; ++i) {
      const uint64_t w = words[i].load(std::memory_order_relaxed);
      std::memcpy(bytes + 8 * i, &w, 8);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(out.status.data(), bytes, out.status.size());
    std::memcpy(out.cycle.data(), bytes + out.status.size(), out.cycle.size());
    return true;
  }
};

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the shared page needs atomics that work across processes");

constexpr auto kPublishEvery = std::chrono::milliseconds(20);

// The page of the device that runs in this process (set in the device).
PowerSupply* deviceSupply = nullptr;

std::string describeEnd(int status, uint64_t cutWrite) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 137 && cutWrite != 0) {
    return "power cut at write " + std::to_string(cutWrite);
  }
  if (WIFSIGNALED(status)) return "switched off (signal " + std::to_string(WTERMSIG(status)) + ")";
  return "stopped (status " + std::to_string(WEXITSTATUS(status)) + ")";
}

}  // namespace

PowerSupply::PowerSupply(SimEnv& board, FaultEnv& faults, std::function<int()> device)
    : board_(board), faults_(faults), device_(std::move(device)) {
  void* memory =
      ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  page_ = new (memory) Page;
  board_.keepClockIn(page_->clock);
  thread_ = std::thread([this] { run(); });
}

PowerSupply::~PowerSupply() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (const pid_t pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
  }
  changed_.notify_all();
  thread_.join();
  // The board's clock stays in the page, which therefore stays mapped.
}

bool PowerSupply::switchOn(std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pid_.load() > 0 || wantOn_) {
    error = "the device is on already";
    return false;
  }
  wantOn_ = true;
  const uint64_t attempt = attempts_ + 1;
  changed_.notify_all();
  changed_.wait(lock, [&] { return attempts_ >= attempt || stopping_; });
  if (!startError_.empty()) {
    error = startError_;
    return false;
  }
  return !stopping_;
}

bool PowerSupply::cutAtNextWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_.load() <= 0) return false;
  page_->cutArmed = true;
  page_->cutRequested = true;
  return true;
}

bool PowerSupply::cutArmed() const {
  return page_->cutArmed.load();
}

PowerSupply::Shown PowerSupply::shown() const {
  Shown s;
  // The device copies every 20 ms in a few nanoseconds: a second try
  // finds it done, unless it lost its power in the middle of one.
  for (int i = 0; i < 1000 && !page_->read(s); ++i) std::this_thread::yield();
  s.paperWidth = page_->paperWidth.load();
  s.served = page_->served.load();
  return s;
}

uint64_t PowerSupply::powerOns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powerOns_;
}

std::string PowerSupply::lastOff() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastOff_;
}

void PowerSupply::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return wantOn_ || stopping_; });
    if (stopping_) return;
    wantOn_ = false;
    // The board as a device finds it at power-on: the clock it saved, a
    // host line not served yet, no cut pending.
    board_.loadSavedClock();
    page_->served = false;
    page_->cutRequested = false;
    page_->cutArmed = false;
    page_->cutWrite = 0;
    if (beforeOn_) beforeOn_();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The device dies with the bench: with this thread, which lives as
      // long as okta-sim does.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(137);
      runDevice();
    }
    ++attempts_;
    if (pid < 0) {
      startError_ = std::string("cannot start the device: ") + std::strerror(errno);
      changed_.notify_all();
      continue;
    }
    startError_.clear();
    ++powerOns_;
    pid_ = pid;
    changed_.notify_all();

    lock.unlock();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    lock.lock();
    pid_ = 0;
    page_->cutArmed = false;
    lastOff_ = describeEnd(status, page_->cutWrite.load());
    const std::string how = lastOff_;
    changed_.notify_all();
    if (offHandler_) {
      lock.unlock();
      offHandler_(how);
      lock.lock();
    }
  }
}

void PowerSupply::runDevice() {
  deviceSupply = this;
  faults_.setCutHandler([](uint64_t write, const std::string& boardPath) {
    deviceSupply->page_->cutWrite = write;
    if (deviceSupply->deviceCut_) deviceSupply->deviceCut_(write, boardPath);
    ::_exit(137);
  });
  // What the bench shows of the device, and the bench's cut, handed over
  // every 20 ms for as long as the device runs.
  std::thread([this] {
    for (;;) {
      page_->publish(FrStatus::status(), FrStatus::cycleStatus());
      page_->paperWidth = paper::defaultWidth();
      page_->served = board_.served();
      if (page_->cutRequested.exchange(false)) faults_.cutPowerAtWrite(faults_.writes() + 1);
      std::this_thread::sleep_for(kPublishEvery);
    }
  }).detach();
  if (deviceStart_) deviceStart_();
  ::_exit(device_());
}

}  // namespace sim
