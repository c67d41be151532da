// The crash campaign: drives devices through long random fiscal lives while
// the power goes at random writes and random writes and flushes fail, and
// checks after every start that nothing acknowledged was lost, nothing was
// stored twice and the archive still holds together.
//
// The device is the firmware itself, in this process: its core dispatch and
// its real start on the fault board (sim/FaultEnv over a fake board in a
// temporary folder), with a printer pty that is always ready. A life starts
// at the factory (an erased EEPROM, a new card): the factory number, the
// registration, then cycles of receipts of every kind (sale, purchase and
// their returns, now and then one of the unnamed kinds; paid in cash, with
// change, cashless or both; items with sections, taxes and discounts), cash
// in and out, X-reports and copies, re-registrations between cycles, and at
// its end the archive close. Then the next life begins on a new board.
//
// Faults, drawn before each close: the power goes at one of the next writes
// (the cut keeping none, all, a random subset or a torn prefix of the
// unflushed changes, and tearing the write it stops), or a write or a flush
// fails. A start may be cut, or have a write or flush fail, as well; such a
// start may leave the archive unusable until the next one, which must then
// find everything in order. After a cut the device starts again on the
// board the cut left (as a fresh process: the open document is gone).
//
// The host is a careful one and keeps a ledger: every document it saw
// acknowledged, with its kind and sums. An answer lost to a cut is settled
// after the next start by the last document number: the document was stored
// when that number is the next one (and then it must be what was sent),
// otherwise it is sent again. A close refused while the power stayed on must
// have stored nothing; it is closed again, and after repeated refusals the
// device is switched off and on and the last number decides as above.
//
// After every start: the shared archive check (numbering, records, signs,
// counters against a recomputation from the records, slots, internal
// storage, EEPROM), the archive verification of okta-archive, and the ledger
// against the archive: each stored document is the ledger's of its number,
// none is missing, none is extra, and the drawer is the ledger's.
//
// Usage: crash_campaign [--seed N] [--documents N] [--seconds S] [--trace] [--log]
// (--trace: each step on standard error; --log: the firmware's own lines too)
// Ends with 0 and the figures; with 1, the seed and the step at the first
// violation; 2 on a usage error.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "config/device_data.h"
#include "config/discount.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/base_worker.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/bytes.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/receipt_doc.h"
#include "host/archive_inspect.h"
#include "host/command_codes.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "tests/support/archive_check.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/request_bytes.h"

namespace {

using testing_support::ArchiveCheck;
using testing_support::element;
using testing_support::u64Bytes;

namespace cmd = host::cmd;

// A close refused this often in a row (the power on) makes the host switch
// the device off and on.
constexpr int kCloseAttempts = 3;
// A document sent this often without being stored is a fault: the faults
// are drawn far apart, so a few sendings always reach a healthy device.
constexpr int kSendings = 20;

// Deterministic from the seed on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // lo to hi.
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
  // True with probability per / 1000.
  bool chance(unsigned per1000) { return below(1000) < per1000; }

 private:
  uint64_t state_;
};

Bytes service(const Bytes& rest = "") {
  return testing_support::serviceLogin() + rest;
}

const char* typeName(uint8_t type) {
  static const char* const kNames[] = {"?",        "fiscalization", "cycle close",
                                       "receipt",  "archive close", "cash in",
                                       "cash out", "cycle open"};
  return type < std::size(kNames) ? kNames[type] : "?";
}

// What the host knows of a document it sent: the ledger's entry.
struct Entry {
  uint8_t type = 0;
  uint8_t kind = 0;      // receipts
  int64_t total = 0;     // receipts: the total; cash documents: the amount
  int64_t cash = 0;      // receipts: the cash that stays in or leaves the drawer
  int64_t cashless = 0;  // receipts
  std::string describe() const {
    std::ostringstream out;
    out << typeName(type);
    if (type == doc_type::kReceipt) {
      out << " of kind " << int{kind} << ", total " << total << ", cash " << cash << ", cashless "
          << cashless;
    } else if (type == doc_type::kCashIn || type == doc_type::kCashOut) {
      out << " of " << total;
    }
    return out.str();
  }
  bool operator==(const Entry&) const = default;
};

// What the archive holds of a document, in the ledger's terms.
Entry entryOf(const BaseWorkDocument& doc) {
  Entry e;
  e.type = doc.type();
  if (auto* receipt = dynamic_cast<const ReceiptDoc*>(&doc)) {
    e.kind = receipt->kind();
    e.total = receipt->total().mantissa();
    e.cash = receipt->cash().mantissa();
    e.cashless = receipt->cashless().mantissa();
  } else if (auto* cash = dynamic_cast<const CashCtrlDocument*>(&doc)) {
    e.total = cash->amount().mantissa();
  }
  return e;
}

// The drawer after a stored document.
uint64_t drawerAfter(uint64_t drawer, const Entry& e) {
  switch (e.type) {
    case doc_type::kCashIn:
      return drawer + e.total;
    case doc_type::kCashOut:
      return drawer - std::min<uint64_t>(drawer, e.total);
    case doc_type::kReceipt:
      return receipt_kind::isIncome(e.kind) ? drawer + e.cash : drawer - e.cash;
    default:
      return drawer;
  }
}

// A document as the host sends it: open, elements, close. Receipts take
// their total from the state before the close, and their payment from it.
struct Request {
  uint32_t open = 0;
  Bytes openData;
  std::vector<Bytes> elements;
  Bytes closeData;  // not receipts
  uint8_t type = 0;
  uint8_t kind = 0;    // receipts
  int payment = 0;     // receipts: how it is paid, drawn once
  int64_t amount = 0;  // cash documents
};

struct Figures {
  uint64_t documents = 0;
  uint64_t lives = 0;
  uint64_t steps = 0;
  uint64_t cuts = 0;
  uint64_t cutsAtStart = 0;
  uint64_t restarts = 0;
  uint64_t failedWrites = 0;
  uint64_t failedFlushes = 0;
  uint64_t lostAnswers = 0;       // answers lost to a cut
  uint64_t storedUnanswered = 0;  // of those, documents stored all the same
  uint64_t resent = 0;            // documents sent again
  uint64_t refusedCloses = 0;     // closes refused while the power stayed on
  uint64_t checks = 0;
  uint64_t failedStarts = 0;  // starts with a failed write or flush
};

struct Violation {
  std::string what;
};

class Campaign;

// One device from the factory to its archive close, on a board of its own.
class Life {
 public:
  Life(Campaign& campaign, Random& random, Figures& figures, uint64_t documents);
  ~Life();
  // Throws Violation at the first one.
  void live();

 private:
  // Power and starts.
  // mayFail: the start may have a fault of its own.
  void start(bool mayFail);
  void restart(bool mayFail);
  void switchOff();
  // Everything that must hold after a start; a violation when it does not.
  void check();
  std::vector<std::string> collectFaults();
  void drawFaults();
  void traceFaults();
  void settleFaults();

  CoreApiResult run(uint32_t command, const Bytes& data = "");
  [[noreturn]] void fail(const std::string& what);

  // The host.
  void makeDocument(const Request& request);
  // One attempt: true when the document is settled (stored once); false
  // when it must be sent again.
  bool attempt(const Request& request);
  // After a lost answer or repeated refusals: the device starts again and
  // its last document number says whether the document was stored.
  bool settleLost(const Entry& sent);
  void confirm(const Entry& entry);
  Entry expected(const Request& request, int64_t total) const;

  Request fiscalization();
  Request cycleOpen();
  Request cycleClose();
  Request cash(bool in);
  Request receipt();
  Request archiveClose();
  void report();
  void copy();
  void setUp();

  Campaign& campaign_;
  Random& random_;
  Figures& figures_;
  const uint64_t target_;  // documents of this life before its archive close

  testing_support::FakeEnv fake_;
  sim::FaultEnv power_{fake_};
  std::unique_ptr<testing_support::PrinterPty> printer_;
  std::unique_ptr<CoreWorker> worker_;

  // The ledger and the host's view of the device.
  std::vector<Entry> ledger_;  // document n at n - 1
  uint64_t drawer_ = 0;
  bool pending_ = false;  // a close was sent whose outcome is not known
  Entry pendingEntry_;    // what it was
  bool cycleOpen_ = false;
  uint32_t cycleReceipts_ = 0;
  uint32_t cycleEnd_ = 0;  // receipts after which this cycle closes
  uint8_t registrations_ = 0;
  uint64_t failWriteAt_ = 0;  // the planned failures not yet reached
  uint64_t failFlushAt_ = 0;
  uint64_t cutAt_ = 0;   // the planned cut, for the trace
  std::string cutMode_;  // what it keeps, for the trace
};

class Campaign {
 public:
  Campaign(uint64_t seed, bool trace) : seed_(seed), random_(seed), trace_(trace) {}
  Figures& figures() { return figures_; }
  uint64_t seed() const { return seed_; }
  bool tracing() const { return trace_; }
  void trace(const std::string& line) {
    if (trace_) std::fprintf(stderr, "step %llu: %s\n", ulong(figures_.steps), line.c_str());
  }
  static unsigned long long ulong(uint64_t v) { return static_cast<unsigned long long>(v); }

  // Lives until the documents or the seconds are reached; a life cut
  // short by the time still ends with its archive close.
  void run(uint64_t documents, double seconds) {
    begin_ = std::chrono::steady_clock::now();
    seconds_ = seconds;
    while (!timeUp() && !(documents && figures_.documents >= documents)) {
      uint64_t life = 200 + random_.below(1200);
      if (documents) life = std::min<uint64_t>(life, documents - figures_.documents + 1);
      ++figures_.lives;
      Life(*this, random_, figures_, life).live();
    }
  }
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
  }
  bool timeUp() const { return seconds_ > 0 && elapsed() >= seconds_; }

 private:
  uint64_t seed_;
  Random random_;
  bool trace_;
  Figures figures_;
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
  double seconds_ = 0;
};

Life::Life(Campaign& campaign, Random& random, Figures& figures, uint64_t documents)
    : campaign_(campaign), random_(random), figures_(figures), target_(documents) {
  std::string error;
  if (!sim::prepareBoard(fake_.root(), error)) fail("cannot prepare the board: " + error);
  fake_.setMounted(true);
  // Any time after the firmware was built is a time documents may carry.
  fake_.setNow(BaseWorker::buildTime() + 3600);
  printer_ = std::make_unique<testing_support::PrinterPty>();
  printer_->answer(0x00);
  platform::setEnv(&power_);
}

Life::~Life() {
  if (worker_) run(cmd::kCancelDocument);
  worker_.reset();
  printer_.reset();
  platform::setEnv(&fake_);
}

[[noreturn]] void Life::fail(const std::string& what) {
  throw Violation{what};
}

// A command as the core's loop serves it: the answer, then what follows it
// (a store's clear). A cut there takes the answer with it, as when the power
// goes before the answer has left the line.
CoreApiResult Life::run(uint32_t command, const Bytes& data) {
  CoreApiResult result = worker_->dispatch(CoreTransaction(command, 1, data));
  worker_->afterAnswer();
  return result;
}

// ---- power -------------------------------------------------------------------

void Life::start(bool mayFail) {
  ++figures_.restarts;
  // The start itself may lose its power or have a write or a flush fail
  // (undoing a store cut short, rolling the internal storage forward,
  // writing the device key back, ...).
  bool failAimed = false;
  if (mayFail) {
    const uint64_t what = random_.below(1000);
    if (what < 250) {
      drawFaults();
      cutAt_ = power_.writes() + 1 + random_.below(12);
      power_.cutPowerAtWrite(cutAt_);
    } else if (what < 330) {
      failWriteAt_ = power_.writes() + 1 + random_.below(12);
      power_.failWrite(failWriteAt_);
      failAimed = true;
    } else if (what < 410) {
      failFlushAt_ = power_.flushes() + 1 + random_.below(6);
      power_.failFlush(failFlushAt_);
      failAimed = true;
    }
  }
  campaign_.trace("start");
  traceFaults();
  worker_ = std::make_unique<CoreWorker>();
  worker_->printer().setSleeper([](unsigned) {});
  worker_->start();
  if (power_.powerLost()) {
    ++figures_.cuts;
    ++figures_.cutsAtStart;
    campaign_.trace("power cut during the start");
    restart(random_.chance(300));
    return;
  }
  const uint64_t failures = figures_.failedWrites + figures_.failedFlushes;
  campaign_.trace("started after write " + std::to_string(power_.writes()) + ", flush " +
                  std::to_string(power_.flushes()));
  settleFaults();
  if (failAimed && figures_.failedWrites + figures_.failedFlushes > failures) {
    // A start whose write or flush failed may leave the archive unusable, or
    // the internal storage behind, until the next start: that one must find
    // everything in order.
    ++figures_.failedStarts;
    const std::vector<std::string> faults = collectFaults();
    if (!faults.empty()) {
      campaign_.trace("a failed write or flush during the start: " + faults.front());
      restart(false);
      return;
    }
  }
  check();
}

// The device dies (its open document with it) and starts again on what the
// board holds.
void Life::restart(bool mayFail) {
  switchOff();
  start(mayFail);
}

void Life::switchOff() {
  if (worker_) run(cmd::kCancelDocument);  // a new process holds no open document
  worker_.reset();
  settleFaults();
  power_.restorePower();
  failWriteAt_ = failFlushAt_ = cutAt_ = 0;
}

void Life::settleFaults() {
  if (failWriteAt_ && power_.writes() >= failWriteAt_) {
    ++figures_.failedWrites;
    failWriteAt_ = 0;
  }
  if (failFlushAt_ && power_.flushes() >= failFlushAt_) {
    ++figures_.failedFlushes;
    failFlushAt_ = 0;
  }
}

// The plans of the fault board ahead, for the trace.
void Life::traceFaults() {
  if (!campaign_.tracing()) return;
  std::string line = "at write " + std::to_string(power_.writes()) + ", flush " +
                     std::to_string(power_.flushes()) + ": " + cutMode_;
  if (cutAt_ > power_.writes()) line += ", cut at write " + std::to_string(cutAt_);
  if (failWriteAt_) line += ", write " + std::to_string(failWriteAt_) + " fails";
  if (failFlushAt_) line += ", flush " + std::to_string(failFlushAt_) + " fails";
  campaign_.trace(line);
}

// What the next cut keeps, and maybe a cut, a failed write or a failed flush
// ahead.
void Life::drawFaults() {
  switch (random_.below(5)) {
    case 0:
      power_.setOnCut(sim::FaultEnv::keepNone());
      cutMode_ = "keep-none";
      break;
    case 1:
      power_.setOnCut(sim::FaultEnv::keepAll());
      cutMode_ = "keep-all";
      break;
    case 2: {
      const uint64_t seed = random_.next();
      power_.setOnCut(sim::FaultEnv::keepRandom(seed));
      cutMode_ = "random:" + std::to_string(seed);
      break;
    }
    case 3: {
      const uint64_t mask = random_.next();
      power_.setOnCut(sim::FaultEnv::keepMask(mask));
      cutMode_ = "mask:" + std::to_string(mask);
      break;
    }
    default: {
      const uint64_t bytes = random_.range(1, 96);
      power_.setOnCut(sim::FaultEnv::keepTorn(bytes));
      cutMode_ = "torn:" + std::to_string(bytes);
      break;
    }
  }
  const uint64_t tear = random_.chance(500) ? random_.range(1, 600) : 0;
  power_.tearCutWrite(tear);
  if (tear) cutMode_ += ", the cut write torn at " + std::to_string(tear);
}

// ---- checks ------------------------------------------------------------------

void Life::check() {
  ++figures_.checks;
  const std::vector<std::string> faults = collectFaults();
  if (!faults.empty()) {
    std::string what = "after a start:";
    for (const std::string& f : faults) what += "\n  " + f;
    fail(what);
  }
}

std::vector<std::string> Life::collectFaults() {
  std::vector<std::string> faults;
  const std::string key = device_data::deviceKey();
  // Each stored document is the one the host sent under its number: one
  // it saw acknowledged, or the one whose answer it has not had.
  auto compare = [&](const DocDescriptor& d, const BaseWorkDocument& doc) {
    const uint32_t n = d.fdNumber;
    // An entry without a number is damage, which the walk reports itself.
    const Entry* sent = n == 0                                ? nullptr
                        : n <= ledger_.size()                 ? &ledger_[n - 1]
                        : pending_ && n == ledger_.size() + 1 ? &pendingEntry_
                                                              : nullptr;
    if (!sent) return;  // judged below
    const Entry stored = entryOf(doc);
    if (!(stored == *sent)) {
      faults.push_back("document " + std::to_string(n) + " is a " + stored.describe() +
                       ", the host sent a " + sent->describe());
    }
  };
  ArchiveCheck shared{0, {"no archive after the start"}};
  if (worker_->archive()) shared = testing_support::checkArchive(*worker_->archive(), key, compare);
  for (const std::string& f : shared.faults) faults.push_back(f);
  if (FrStatus::testBits(FrStatus::kDeviceDataError)) {
    faults.push_back("the status reports an EEPROM error");
  }
  const uint64_t allowed = ledger_.size() + (pending_ ? 1 : 0);
  if (shared.last > allowed) {
    faults.push_back("the archive ends at " + std::to_string(shared.last) + ", the host has " +
                     std::to_string(ledger_.size()) +
                     (pending_ ? " and one close not answered" : " and nothing unanswered"));
  }
  if (shared.last < ledger_.size()) {
    faults.push_back("acknowledged documents lost: the archive ends at " +
                     std::to_string(shared.last) + ", the host has " +
                     std::to_string(ledger_.size()));
  }
  const uint64_t drawer =
      shared.last == ledger_.size() + 1 ? drawerAfter(drawer_, pendingEntry_) : drawer_;
  if (FrStatus::cash() != drawer) {
    faults.push_back("the drawer holds " + std::to_string(FrStatus::cash()) + ", the host's " +
                     std::to_string(drawer));
  }
  // okta-archive's verification of the board as it stands. It makes the
  // board's device data the current ones, and its loader, which cannot write
  // the key back on the read-only view, flags the EEPROM in the status: the
  // running device keeps its own of both.
  const std::shared_ptr<const ModelData> model = device_data::modelData();
  const std::shared_ptr<const RegData> reg = device_data::regData();
  const bool deviceDataError = FrStatus::testBits(FrStatus::kDeviceDataError);
  {
    std::string error;
    auto inspection = host::archive_inspect::Inspection::open(fake_.root(), error);
    if (!inspection) {
      faults.push_back("okta-archive cannot open the board: " + error);
    } else {
      const host::archive_inspect::VerifyReport report = host::archive_inspect::verify(*inspection);
      for (const auto& f : report.faults) {
        faults.push_back("okta-archive verify: document " + std::to_string(f.number) + ": " +
                         f.what);
      }
    }
  }
  device_data::setModelData(model);
  device_data::setRegData(reg);
  device_data::setDeviceKey(key);
  FrStatus::setBit(FrStatus::kDeviceDataError, deviceDataError);
  return faults;
}

// ---- the host ----------------------------------------------------------------

Entry Life::expected(const Request& r, int64_t total) const {
  Entry e;
  e.type = r.type;
  if (r.type == doc_type::kCashIn || r.type == doc_type::kCashOut) e.total = r.amount;
  if (r.type != doc_type::kReceipt) return e;
  e.kind = r.kind;
  e.total = total;
  if (receipt_kind::isIncome(r.kind)) {
    // 0 exact cash (zeros), 1 cash with change, 2 all cashless, 3 both.
    e.cashless = r.payment == 2 ? total : r.payment == 3 ? total / 2 : 0;
    e.cash = total - e.cashless;
  } else {
    // Outgoing: the drawer pays what it can, the rest is cashless.
    const int64_t fromDrawer = std::min<int64_t>(static_cast<int64_t>(drawer_), total);
    e.cash = r.payment == 2 ? 0 : r.payment == 3 ? fromDrawer / 2 : fromDrawer;
    e.cashless = total - e.cash;
  }
  return e;
}

Bytes closeData(const Request& r, const Entry& e) {
  if (r.type != doc_type::kReceipt) return r.closeData;
  Bytes out;
  int64_t cash = e.cash;
  if (receipt_kind::isIncome(r.kind) && r.payment == 0) cash = 0;  // zeros: exact cash
  if (receipt_kind::isIncome(r.kind) && r.payment == 1) cash += 1 + (e.total % 977);
  le::put<int64_t>(out, cash);
  le::put<int64_t>(out, e.cashless);
  return out;
}

void Life::confirm(const Entry& e) {
  ledger_.push_back(e);
  ++figures_.documents;
  drawer_ = drawerAfter(drawer_, e);
  switch (e.type) {
    case doc_type::kFiscalization:
      ++registrations_;
      break;
    case doc_type::kCycleOpen:
      cycleOpen_ = true;
      cycleReceipts_ = 0;
      cycleEnd_ = static_cast<uint32_t>(random_.range(5, 150));
      break;
    case doc_type::kCycleClose:
      cycleOpen_ = false;
      break;
    case doc_type::kReceipt:
      ++cycleReceipts_;
      break;
    default:
      break;
  }
}

void Life::makeDocument(const Request& request) {
  for (int sent = 1;; ++sent) {
    ++figures_.steps;
    if (attempt(request)) return;
    ++figures_.resent;
    if (sent == kSendings) {
      fail(std::string("a ") + typeName(request.type) + " was sent " + std::to_string(sent) +
           " times and never stored");
    }
  }
}

bool Life::attempt(const Request& r) {
  fake_.advance(static_cast<uint32_t>(random_.range(1, 90)));
  const uint32_t next = static_cast<uint32_t>(ledger_.size()) + 1;
  uint32_t code = run(r.open, r.openData).code();
  if (code != rc::kOk) {
    fail(std::string("the open of a ") + typeName(r.type) + " was refused with code " +
         std::to_string(code));
  }
  for (const Bytes& e : r.elements) {
    code = run(cmd::kAddDocumentData, e).code();
    if (code != rc::kOk) {
      fail(std::string("an element of a ") + typeName(r.type) + " was refused with code " +
           std::to_string(code));
    }
  }
  int64_t total = 0;
  if (r.type == doc_type::kReceipt) {
    const CoreApiResult state = run(cmd::kDocumentState);
    if (state.code() != rc::kOk || state.data().size() < 14) fail("the receipt's state is missing");
    total = le::get<int64_t>(state.data(), 6);
  }
  const Entry sent = expected(r, total);
  const Bytes data = closeData(r, sent);
  drawFaults();
  if (random_.chance(120)) {
    cutAt_ = power_.writes() + 1 + random_.below(16);
    power_.cutPowerAtWrite(cutAt_);
  } else if (!failWriteAt_ && random_.chance(60)) {
    failWriteAt_ = power_.writes() + 1 + random_.below(16);
    power_.failWrite(failWriteAt_);
  } else if (!failFlushAt_ && random_.chance(60)) {
    failFlushAt_ = power_.flushes() + 1 + random_.below(6);
    power_.failFlush(failFlushAt_);
  }
  traceFaults();
  pending_ = true;
  pendingEntry_ = sent;
  for (int tries = 0;; ++tries) {
    const CoreApiResult reply = run(r.open + 1, data);
    settleFaults();
    if (power_.powerLost()) {
      ++figures_.cuts;
      ++figures_.lostAnswers;
      campaign_.trace(std::string("power cut in the close of a ") + typeName(r.type));
      return settleLost(sent);
    }
    const uint32_t last = FrStatus::lastDocNumber();
    if (reply.code() == rc::kOk) {
      const uint32_t number = reply.data().size() >= 4 ? le::getU32(reply.data(), 0) : 0;
      if (number != next || last != next) {
        fail(std::string("the close of a ") + typeName(r.type) + " answered number " +
             std::to_string(number) + ", the status " + std::to_string(last) + ", expected " +
             std::to_string(next));
      }
      pending_ = false;
      confirm(sent);
      campaign_.trace("stored " + std::to_string(next) + ": " + sent.describe());
      return true;
    }
    ++figures_.refusedCloses;
    if (reply.code() != rc::kArchiveUnusable) {
      fail(std::string("the close of a ") + typeName(r.type) + " was refused with code " +
           std::to_string(reply.code()));
    }
    if (last != next - 1) {
      fail(std::string("a refused close of a ") + typeName(r.type) + " left document " +
           std::to_string(last) + " the last, expected " + std::to_string(next - 1));
    }
    campaign_.trace(std::string("close of a ") + typeName(r.type) + " refused, code " +
                    std::to_string(reply.code()));
    if (tries + 1 >= kCloseAttempts) {
      // The device is switched off and on. What a failed flush left pending
      // may still reach the card then: the last number says.
      return settleLost(sent);
    }
  }
}

// The answer was lost: after the next start, the last document number says
// whether the document was stored.
bool Life::settleLost(const Entry& sent) {
  restart(true);
  pending_ = false;
  const uint32_t last = FrStatus::lastDocNumber();
  const uint32_t before = static_cast<uint32_t>(ledger_.size());
  if (last == before) return false;
  if (last != before + 1) {
    fail("after a lost answer the archive ends at " + std::to_string(last) + ", the host has " +
         std::to_string(before));
  }
  std::shared_ptr<BaseWorkDocument> stored;
  if (worker_->archive()->loadDocument(last, stored) != rc::kOk || !stored) {
    fail("the document stored without an answer does not load");
  }
  const Entry e = entryOf(*stored);
  if (!(e == sent)) {
    fail("document " + std::to_string(last) + " stored without an answer is a " + e.describe() +
         ", the host sent a " + sent.describe());
  }
  ++figures_.storedUnanswered;
  confirm(sent);
  campaign_.trace("stored without an answer " + std::to_string(last) + ": " + sent.describe());
  return true;
}

// ---- documents ---------------------------------------------------------------

Request Life::fiscalization() {
  Request r;
  r.type = doc_type::kFiscalization;
  r.open = cmd::kOpenFiscalization;
  r.openData = service();
  const std::string n = std::to_string(registrations_ + 1);
  r.elements.push_back(element(RegData::kTagUserName, toCp866("ООО \"Ромашка\"")));
  r.elements.push_back(element(RegData::kTagSettlementPlace, toCp866("Магазин №" + n)));
  r.elements.push_back(
      element(RegData::kTagSettlementAddress, toCp866("г. Москва, ул. Тверская, " + n)));
  const struct {
    uint8_t kind;
    uint16_t rate;
    const char* name;
  } taxes[] = {{TaxEntry::kKindIncluded, 2000, "НДС 20%"},
               {TaxEntry::kKindIncluded, 1000, "НДС 10%"},
               {TaxEntry::kKindAmount, 0, "БЕЗ НДС"},
               {TaxEntry::kKindAdded, 300, "НСП 3%"}};
  for (size_t i = 0; i < std::size(taxes); ++i) {
    TaxEntry entry;
    entry.setKind(taxes[i].kind);
    entry.setRate(taxes[i].rate);
    entry.setName(toCp866(taxes[i].name));
    r.elements.push_back(entry.toTlv(i).encode());
  }
  r.closeData = Bytes("770123456789") + "9999078900012345";
  return r;
}

Request Life::cycleOpen() {
  Request r;
  r.type = doc_type::kCycleOpen;
  r.open = cmd::kOpenCycleOpen;
  r.openData = service();
  return r;
}

Request Life::cycleClose() {
  Request r;
  r.type = doc_type::kCycleClose;
  r.open = cmd::kOpenCycleClose;
  r.openData = service();
  return r;
}

Request Life::archiveClose() {
  Request r;
  r.type = doc_type::kArchiveClose;
  r.open = cmd::kOpenArchiveClose;
  r.openData = service();
  return r;
}

Request Life::cash(bool in) {
  Request r;
  r.type = in ? doc_type::kCashIn : doc_type::kCashOut;
  r.open = in ? cmd::kOpenCashIn : cmd::kOpenCashOut;
  r.openData = service();
  r.amount = in ? random_.range(1, 5'000'000)
                : random_.range(1, static_cast<int64_t>(std::max<uint64_t>(drawer_, 1)));
  r.closeData = u64Bytes(r.amount);
  return r;
}

Request Life::receipt() {
  Request r;
  r.type = doc_type::kReceipt;
  r.open = cmd::kOpenReceipt;
  const uint64_t k = random_.below(100);
  r.kind = k < 55   ? receipt_kind::kSale
           : k < 70 ? receipt_kind::kSaleReturn
           : k < 82 ? receipt_kind::kPurchase
           : k < 94 ? receipt_kind::kPurchaseReturn
                    : static_cast<uint8_t>(random_.range(4, receipt_kind::kLast));
  r.openData = service(Bytes(1, static_cast<char>(r.kind)));
  r.payment = static_cast<int>(random_.below(4));
  const int items = static_cast<int>(random_.range(1, 6));
  for (int i = 0; i < items; ++i) {
    TlvList item{Tlv(item_tags::kName, std::string_view(toCp866("Товар " + std::to_string(i)))),
                 Tlv(item_tags::kPrice, static_cast<uint64_t>(random_.range(100, 2'000'000)))};
    // A weighed item (0.5 to 5 kg) or pieces; pieces may have a discount
    // sum below their price.
    const bool weighed = random_.chance(300);
    if (weighed) {
      item.push_back(Tlv(item_tags::kQuantity, Decimal(1000, random_.range(500, 5000))));
    } else {
      item.push_back(Tlv(item_tags::kQuantity, Decimal(1, random_.range(1, 5))));
    }
    item.push_back(Tlv(item_tags::kTaxNumber, static_cast<uint8_t>(random_.range(1, 4))));
    if (random_.chance(400)) {
      item.push_back(Tlv(item_tags::kSectionNumber, static_cast<uint8_t>(random_.range(1, 5))));
    }
    const uint64_t discount = random_.below(100);
    if (discount < 15) {
      item.push_back(Tlv(item_tags::kDiscountNumber, uint8_t{1}));  // the table's 10%
    } else if (discount < 25 && !weighed) {
      item.push_back(Tlv(item_tags::kDiscountSum, uint64_t{50}));
    }
    r.elements.push_back(Tlv(item_tags::kItem, item).encode());
    if (random_.chance(100)) {
      r.elements.push_back(element(text_line_tags::kText, toCp866("Спасибо за покупку!")));
    }
  }
  return r;
}

void Life::report() {
  const CoreApiResult reply =
      run(cmd::kReport, service(Bytes(1, static_cast<char>(random_.chance(500) ? 1 : 4))));
  if (reply.code() != rc::kOk) fail("the X-report answered " + std::to_string(reply.code()));
}

void Life::copy() {
  if (ledger_.empty()) return;
  Bytes number;
  le::putU32(number, static_cast<uint32_t>(random_.range(1, static_cast<int64_t>(ledger_.size()))));
  const CoreApiResult reply = run(cmd::kDocumentCopy, service(number));
  if (reply.code() != rc::kOk) fail("a copy answered " + std::to_string(reply.code()));
}

// The tables the receipts use, written once the device runs (and made
// durable: the campaign is about the archive, not about these files).
void Life::setUp() {
  for (uint8_t n = 1; n <= 5; ++n) {
    if (!saveSection(Section{n, toCp866("Отдел " + std::to_string(n))})) {
      fail("cannot write section " + std::to_string(n));
    }
  }
  if (!saveDiscount(Discount{1, Discount::kTypePercent, 1000, toCp866("Скидка 10%")})) {
    fail("cannot write the discount");
  }
  power_.syncAll();
  if (run(cmd::kSetFactoryNumber, service("0123456789")).code() != rc::kOk) {
    fail("the factory number was refused");
  }
  power_.syncAll();
}

void Life::live() {
  start(false);
  setUp();
  makeDocument(fiscalization());
  while (ledger_.size() < target_ && !campaign_.timeUp()) {
    if (!cycleOpen_) {
      if (registrations_ < 20 && random_.chance(120)) {
        makeDocument(fiscalization());
        continue;
      }
      makeDocument(cycleOpen());
      if (random_.chance(800)) makeDocument(cash(true));
      continue;
    }
    if (cycleReceipts_ >= cycleEnd_) {
      if (random_.chance(500)) report();
      makeDocument(cycleClose());
      continue;
    }
    const uint64_t what = random_.below(100);
    if (what < 80) {
      makeDocument(receipt());
    } else if (what < 86) {
      makeDocument(cash(true));
    } else if (what < 91) {
      if (drawer_ > 0) makeDocument(cash(false));
    } else if (what < 94) {
      report();
    } else if (what < 98) {
      copy();
    } else {
      // Switched off and on by hand between documents.
      restart(true);
    }
    if (figures_.steps % 64 == 0) printer_->clear();
  }
  if (cycleOpen_) makeDocument(cycleClose());
  makeDocument(archiveClose());
  if (!FrStatus::testBits(FrStatus::kArchiveClosed)) fail("the archive close left it open");
  restart(false);
  if (!FrStatus::testBits(FrStatus::kArchiveClosed)) fail("the archive is open after a start");
}

bool parseCount(const char* text, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  uint64_t documents = 0;
  uint64_t seconds = 0;
  bool trace = false;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seed" && hasValue && parseCount(argv[i + 1], seed)) {
      ++i;
    } else if (arg == "--documents" && hasValue && parseCount(argv[i + 1], documents)) {
      ++i;
    } else if (arg == "--seconds" && hasValue && parseCount(argv[i + 1], seconds)) {
      ++i;
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--log") {
      log = true;
    } else {
      std::fprintf(
          stderr,
          "crash_campaign: bad argument %s\n"
          "usage: crash_campaign [--seed N] [--documents N] [--seconds S] [--trace] [--log]\n",
          arg.c_str());
      return 2;
    }
  }
  if (documents == 0 && seconds == 0) documents = 2000;

  // The boards go to the memory file system when it has room, unless TMPDIR
  // says where: every store flushes, which on a disk costs more than the
  // rest of a document.
  struct statvfs memory {};
  if (std::getenv("TMPDIR") == nullptr && ::statvfs("/dev/shm", &memory) == 0 &&
      uint64_t{memory.f_bavail} * memory.f_frsize >= (uint64_t{1} << 30) &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  // The firmware's diagnostic lines go nowhere (with --log to standard
  // error); the campaign reports on a copy of standard output.
  std::fflush(stdout);
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  const int lines = log ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (lines >= 0) {
    ::dup2(lines, STDOUT_FILENO);
    ::close(lines);
  }
  if (out == nullptr) out = stderr;

  Campaign campaign(seed, trace);
  int status = 0;
  try {
    campaign.run(documents, static_cast<double>(seconds));
  } catch (const Violation& v) {
    std::fprintf(out, "crash_campaign: VIOLATION with --seed %llu at step %llu (life %llu): %s\n",
                 Campaign::ulong(seed), Campaign::ulong(campaign.figures().steps),
                 Campaign::ulong(campaign.figures().lives), v.what.c_str());
    status = 1;
  }
  const Figures& f = campaign.figures();
  const double hours = std::max(campaign.elapsed(), 1e-9) / 3600.0;
  auto line = [&](const char* name, uint64_t value) {
    std::fprintf(out, "  %-28s %10llu  %12.0f per hour\n", name, Campaign::ulong(value),
                 static_cast<double>(value) / hours);
  };
  std::fprintf(out, "crash_campaign --seed %llu: %.1f s, %llu lives\n", Campaign::ulong(seed),
               campaign.elapsed(), Campaign::ulong(f.lives));
  line("documents", f.documents);
  line("power cuts", f.cuts);
  line("  of them during a start", f.cutsAtStart);
  line("starts", f.restarts);
  line("failed writes", f.failedWrites);
  line("failed flushes", f.failedFlushes);
  line("faults (cuts and failures)", f.cuts + f.failedWrites + f.failedFlushes);
  line("answers lost", f.lostAnswers);
  line("  stored all the same", f.storedUnanswered);
  line("documents sent again", f.resent);
  line("closes refused", f.refusedCloses);
  line("starts, write/flush failed", f.failedStarts);
  line("checks after a start", f.checks);
  line("violations", status ? 1 : 0);
  std::fflush(out);
  return status;
}
