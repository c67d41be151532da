// What the benchmarks that drive a whole board share: timing and samples,
// the requests a POS host sends to set up and sell, and okta-sim's board run
// inside the benchmark's own process (no host line), so that the work of a
// command can be timed without the link's pauses.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/cashier.h"
#include "config/fr_settings.h"
#include "config/receipt_operation.h"
#include "config/tax_entry.h"
#include "core/core_worker.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "platform/env.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "sim/sim_env.h"
#include "sim/virtual_printer.h"

namespace bench_board {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The printer's line: 57600 baud, a start bit, 8 data bits, a stop bit.
constexpr double kPrinterBaud = 57600;
constexpr double kBitsPerByte = 10;

inline double lineMs(double bytes) {
  return bytes * kBitsPerByte / kPrinterBaud * 1e3;
}

// The samples of one run; medians, quantiles and shares go out as counters.
class Samples {
 public:
  void add(double v) { values_.push_back(v); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  double last() const { return values_.back(); }
  double quantile(double q) const {
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
  }
  double median() const { return quantile(0.5); }
  double mean() const {
    double sum = 0;
    for (double v : values_) sum += v;
    return sum / static_cast<double>(values_.size());
  }
  double min() const { return *std::min_element(values_.begin(), values_.end()); }
  double max() const { return *std::max_element(values_.begin(), values_.end()); }
  double shareAbove(double limit) const {
    const auto n =
        std::count_if(values_.begin(), values_.end(), [&](double v) { return v > limit; });
    return static_cast<double>(n) / static_cast<double>(values_.size());
  }

 private:
  std::vector<double> values_;
};

// The pause a link leaves between commands: the core thread (and the disk)
// idle before each step, as on the board.
inline void idle(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

inline int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// ---- requests -----------------------------------------------------------------

// Sends one request; the reply's code, or -1 when none came.
using Send = std::function<int(uint8_t command, const Bytes& data)>;

// Cashier 20, the service cashier, with its factory password, then rest.
inline Bytes service(const Bytes& rest = "") {
  Bytes out(1, static_cast<char>(Cashier::kServiceNumber));
  le::putU32(out, factoryServicePassword());
  return out + rest;
}

struct Good {
  const char* name;  // UTF-8; sent in CP866
  uint64_t price;    // kopecks
  Decimal quantity;
};

// The element command 7 carries for one good, under tax 1.
inline Tlv itemElement(const Good& good) {
  TlvList fields{Tlv(item_tags::kName, std::string_view(toCp866(good.name))),
                 Tlv(item_tags::kPrice, good.price), Tlv(item_tags::kQuantity, good.quantity),
                 Tlv(item_tags::kTaxNumber, uint8_t{1})};
  return Tlv(item_tags::kItem, fields);
}

// The factory number, then the registration (user, place, address, tax 1
// "VAT 20 %" included), each as the host sends it.
inline bool registerDevice(const Send& send) {
  auto element = [](uint16_t tag, const char* utf8) {
    return Tlv(tag, std::string_view(toCp866(utf8))).encode();
  };
  TaxEntry vat;
  vat.setKind(TaxEntry::kKindIncluded);
  vat.setRate(2000);
  vat.setName(toCp866("НДС 20%"));
  return send(63, service("0123456789")) == 0 && send(8, service()) == 0 &&
         send(7, element(11048, "ООО \"Ромашка\"")) == 0 &&
         send(7, element(11187, "Магазин №1")) == 0 &&
         send(7, element(11009, "г. Москва, ул. Тверская, 1")) == 0 &&
         send(7, vat.toTlv(0).encode()) == 0 &&
         send(9, Bytes("770123456789") + "9999078900012345") == 0;
}

// ---- the board in this process --------------------------------------------------

// Sends the firmware's diagnostic lines (its standard output, which okta-sim
// sends to its log) to a file, or to /dev/null, while it lives, so they stay
// out of the benchmark's report.
class StdoutTo {
 public:
  explicit StdoutTo(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
  }
  ~StdoutTo() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_ = -1;
};

// okta-sim's board without its host line: the board directory, its files
// (through the write-back model, or plain), the virtual printer and the core
// worker, started as the firmware starts; commands go to the dispatch.
class InProcessBoard {
 public:
  InProcessBoard(const std::string& dir, bool writeBackModel, const std::string& logPath) {
    std::string error;
    if (!sim::prepareBoard(dir, error)) return;
    files_ = std::make_unique<sim::SimEnv>(dir);
    if (writeBackModel) faults_ = std::make_unique<sim::FaultEnv>(*files_);
    platform::setEnv(faults_ ? static_cast<platform::Env*>(faults_.get()) : files_.get());
    FrSettings::installRoundingSource();
    printer_ = std::make_unique<sim::VirtualPrinter>(dir);
    if (!printer_->start(error)) return;
    worker_ = std::make_unique<CoreWorker>();
    // The printer answers at once; its pauses would only add waiting.
    worker_->printer().setSleeper([](unsigned) {});
    StdoutTo log(logPath);
    worker_->start();
    ready_ = true;
  }
  ~InProcessBoard() {
    worker_.reset();
    if (printer_) printer_->stop();
    printer_.reset();
    platform::setEnv(nullptr);
    faults_.reset();
    files_.reset();
  }
  InProcessBoard(const InProcessBoard&) = delete;
  InProcessBoard& operator=(const InProcessBoard&) = delete;

  bool ready() const { return ready_; }
  // One command through the dispatch. The core's loop clears a store's
  // marker once the store's answer is out; here the clear the last command
  // left comes first, so that it is no part of the answer it followed.
  int send(uint8_t command, const Bytes& data) {
    worker_->afterAnswer();
    return static_cast<int>(worker_->dispatch(CoreTransaction(command, ++id_, data)).code());
  }
  Send sender() {
    return [this](uint8_t command, const Bytes& data) { return send(command, data); };
  }
  CoreWorker& worker() { return *worker_; }
  sim::VirtualPrinter& printer() { return *printer_; }
  sim::FaultEnv* faults() { return faults_.get(); }

 private:
  std::unique_ptr<sim::SimEnv> files_;
  std::unique_ptr<sim::FaultEnv> faults_;
  std::unique_ptr<sim::VirtualPrinter> printer_;
  std::unique_ptr<CoreWorker> worker_;
  uint32_t id_ = 0;
  bool ready_ = false;
};

}  // namespace bench_board
