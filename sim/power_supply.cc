#include "sim/power_supply.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <tuple>

#include "core/fr_status.h"
#include "printing/paper_width.h"
#include "sim/fault_env.h"
#include "sim/sim_env.h"

namespace sim {

// What the bench, the supply and the device share. The status records travel as words under a
// sequence count (odd while the device writes them), so that the bench never
// takes half of one copy and half of the next, and no lock is left held by
// a device that lost its power in the middle of a copy.
struct PowerSupply::Page {
  static constexpr size_t kWords = 6;  // 21 + 24 bytes, rounded up to words
  static_assert(FrStatus::StatusStruct::kSize + FrStatus::CycleStatus::kSize <= kWords * 8);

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
    // Sequentially consistent throughout: a reader that sees a word of
    // this copy sees the count odd or moved on.
    sequence.fetch_add(1);
    for (size_t i = 0; i < kWords; ++i) {
      uint64_t w = 0;
      std::memcpy(&w, bytes + 8 * i, 8);
      words[i].store(w);
    }
    sequence.fetch_add(1);
  }

  // False when the device is in the middle of a copy (or died there).
  bool read(Shown& out) const {
    const uint32_t before = sequence.load();
    if (before % 2 != 0) return false;
    uint8_t bytes[kWords * 8];
    for (size_t i = 0; i < kWords; ++i) {
      const uint64_t w = words[i].load();
      std::memcpy(bytes + 8 * i, &w, 8);
    }
    if (sequence.load() != before) return false;
    std::memcpy(out.status.data(), bytes, out.status.size());
    std::memcpy(out.cycle.data(), bytes + out.status.size(), out.cycle.size());
    return true;
  }
};

namespace {

static_assert(std::tuple_size_v<decltype(PowerSupply::Shown::status)> ==
                      FrStatus::StatusStruct::kSize &&
                  std::tuple_size_v<decltype(PowerSupply::Shown::cycle)> ==
                      FrStatus::CycleStatus::kSize,
              "the records as the bench shows them");
static_assert(std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the shared page needs atomics that work across processes");

constexpr auto kPublishEvery = std::chrono::milliseconds(20);
constexpr int kReapEveryMs = 20;
constexpr auto kStartTimeout = std::chrono::seconds(10);

// What the supply tells the bench, one record a write (shorter than a
// pipe's atomic write).
struct Report {
  char kind = 0;  // 'n' a device is on (value: its pid), 'e' it could not
                  // start (value: errno), 'x' it went off (value: its wait status)
  int64_t value = 0;
};

// The supply's device, for its stop handler (the supply has one thread).
volatile sig_atomic_t supplyDevice = 0;
// The supply of the device that runs in this process, for its cut handler.
PowerSupply* deviceSupply = nullptr;

// A stop signal to the supply goes on to the device, which says its counts
// and ends; then the supply ends.
extern "C" void onSupplyStop(int signal) {
  if (const pid_t device = supplyDevice; device > 0) {
    ::kill(device, signal);
    ::waitpid(device, nullptr, 0);
  }
  ::_exit(0);
}

void report(int fd, char kind, int64_t value) {
  const Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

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
}

PowerSupply::~PowerSupply() {
  // The supply reads the end of its requests as the bench gone: it ends
  // the device and itself, and the reader sees its reports end.
  if (requests_ >= 0) ::close(requests_);
  if (reader_.joinable()) reader_.join();
  if (const pid_t supply = supplyPid_.load(); supply > 0) ::waitpid(supply, nullptr, 0);
  // The board's clock stays in the page, which therefore stays mapped.
}

bool PowerSupply::start(std::string& error) {
  int requests[2];
  int reports[2];
  if (::pipe2(requests, O_CLOEXEC) != 0) {
    error = std::string("cannot start the power supply: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(reports, O_CLOEXEC) != 0) {
    error = std::string("cannot start the power supply: ") + std::strerror(errno);
    ::close(requests[0]);
    ::close(requests[1]);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t bench = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != bench) ::_exit(0);
    ::close(requests[1]);
    ::close(reports[0]);
    runSupply(requests[0], reports[1]);
  }
  ::close(requests[0]);
  ::close(reports[1]);
  if (pid < 0) {
    error = std::string("cannot start the power supply: ") + std::strerror(errno);
    ::close(requests[1]);
    ::close(reports[0]);
    return false;
  }
  supplyPid_ = pid;
  requests_ = requests[1];
  reader_ = std::thread([this, fd = reports[0]] {
    readReports(fd);
    ::close(fd);
  });
  return true;
}

bool PowerSupply::switchOn(std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (requests_ < 0 || supplyPid_.load() <= 0) {
    error = "the power supply is not running";
    return false;
  }
  if (devicePid_.load() > 0 || starting_) {
    error = "the device is on already";
    return false;
  }
  starting_ = true;
  const uint64_t answer = answers_ + 1;
  if (beforeOn_) beforeOn_();
  const char on = 'o';
  if (::write(requests_, &on, 1) != 1) {
    starting_ = false;
    error = std::string("the power supply does not answer: ") + std::strerror(errno);
    return false;
  }
  if (!changed_.wait_for(lock, kStartTimeout, [&] { return answers_ >= answer; })) {
    starting_ = false;
    error = "the power supply does not answer";
    return false;
  }
  if (!startError_.empty()) {
    error = startError_;
    return false;
  }
  return true;
}

bool PowerSupply::cutAtNextWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (devicePid_.load() <= 0) return false;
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

void PowerSupply::readReports(int reports) {
  for (;;) {
    Report r;
    const ssize_t n = ::read(reports, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    if (n != static_cast<ssize_t>(sizeof r)) {
      // The supply is gone, and its device with it.
      devicePid_ = 0;
      supplyPid_ = 0;
      starting_ = false;
      ++answers_;
      startError_ = "the power supply has ended";
      changed_.notify_all();
      return;
    }
    if (r.kind == 'n') {
      devicePid_ = static_cast<pid_t>(r.value);
      ++powerOns_;
      startError_.clear();
    } else if (r.kind == 'e') {
      startError_ =
          std::string("cannot start the device: ") + std::strerror(static_cast<int>(r.value));
    } else if (r.kind == 'x') {
      devicePid_ = 0;
      page_->cutArmed = false;
      lastOff_ = describeEnd(static_cast<int>(r.value), page_->cutWrite.load());
      // Under the lock, so that a switchOn's onSwitchingOn comes after it.
      if (offHandler_) offHandler_(lastOff_);
      changed_.notify_all();
      continue;
    }
    starting_ = false;
    ++answers_;
    changed_.notify_all();
  }
}

void PowerSupply::runSupply(int requests, int reports) {
  struct sigaction action {};
  action.sa_handler = onSupplyStop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  uint64_t powerOn = 0;
  for (;;) {
    pollfd p{requests, POLLIN, 0};
    const int ready = ::poll(&p, 1, supplyDevice > 0 ? kReapEveryMs : -1);
    if (const pid_t device = supplyDevice; device > 0) {
      int status = 0;
      if (::waitpid(device, &status, WNOHANG) == device) {
        supplyDevice = 0;
        report(reports, 'x', status);
      }
    }
    if (ready <= 0) continue;
    char request = 0;
    const ssize_t n = ::read(requests, &request, 1);
    if (n < 0) continue;
    if (n == 0) {
      // The bench has gone: so does the device.
      if (const pid_t device = supplyDevice; device > 0) ::kill(device, SIGKILL);
      ::_exit(0);
    }
    if (request != 'o') continue;
    if (const pid_t device = supplyDevice; device > 0) {
      report(reports, 'n', device);
      continue;
    }
    // The board as a device finds it at power-on: the clock it saved, a
    // host line not served yet, no cut pending.
    board_.loadSavedClock();
    page_->served = false;
    page_->cutRequested = false;
    page_->cutArmed = false;
    page_->cutWrite = 0;
    ++powerOn;
    std::fflush(nullptr);
    const pid_t supply = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != supply) ::_exit(137);
      ::close(requests);
      ::close(reports);
      runDevice(powerOn);
    }
    if (pid < 0) {
      report(reports, 'e', errno);
      continue;
    }
    supplyDevice = pid;
    report(reports, 'n', pid);
  }
}

void PowerSupply::runDevice(uint64_t powerOn) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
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
  if (deviceStart_) deviceStart_(powerOn);
  ::_exit(device_());
}

}  // namespace sim
