// The whole command dispatch as a host reaches it: request frames on a host
// line held in memory, read and answered by the real link (HostLink::
// serveFrame), which serves the direct commands itself and queues the rest
// to a core worker running its own loop in a thread of its own, on a fake
// board: the real archive on its mounted card, a device with a key, a
// factory number and a registration, and a printer pty whose thread answers
// every status query. The board is fiscalized and a cycle opened with
// request frames; two cashiers with known passwords join the service one.
//
// The board lives from one input to the next, so that sequences reach deep
// states: an open cycle, an open receipt, a cycle past its 24 hours. It is
// replaced by a fresh one once its archive holds kDocumentsPerBoard
// documents, its clock ran kClockSpan ahead, it served kInputsPerBoard
// inputs, or the archive was closed.
//
// An input is a script, read front to back (past the end: zeros, fewer
// bytes). Each operation is a byte (taken modulo 13) and its operands;
// `login` is a byte choosing the service cashier, the sales or the returns
// cashier with their passwords, no login at all or a wrong password;
// chunk8/chunk16 are a length (u8, u16 little-endian) and that many bytes:
//   0  a command of the protocol's table, login, chunk8 as its parameters
//   1  any command byte, chunk16 as its whole parameters (the id first)
//   2  chunk8 as raw bytes on the line, then a version request
//   3  a sale: receipt open (login, a kind byte), 0 to 3 items built from
//      chunk8 each, then payment of the total the state reports
//   4  command 7 with an item built from chunk8, or an element of a tag
//      picked by a byte with chunk8 as its value
//   5  command 22: a byte picks chunk8 as close data or payment of the total
//   6  cycle close (19, 20) or open (17, 18) by the service cashier
//   7  cash in (162, 163) or out (164, 165) of a u32 amount
//   8  a report (177 with a kind byte and chunk8), a copy (178 of a u32
//      number), the control tape (58) or the preliminary report (32)
//   9  the printer answers ready, paper near its end, or out of paper
//  10  the clock moves a byte times 10 minutes ahead
//  11  ENQ, then a version request
//  12  with the next byte 0xAC only: archive close (24, 25)
//
// Invariants, each aborting with its condition named:
//   - a request frame gets exactly one reply frame, with a valid CRC, a
//     result code of the device's table and the request's id (a reply that
//     would not fit a frame is the single code 11);
//   - raw bytes get only well-formed replies with codes of the table;
//   - ENQ gets the last reply again, byte for byte;
//   - a close command that answers 0 stores exactly one document, every
//     other reply and command none;
//   - after each input the archive passes okta-archive's verification (index,
//     numbering, record CRCs, signs, internal storage, journal), and its
//     last document is the one the status names.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/cashier.h"
#include "config/device_data.h"
#include "config/discount.h"
#include "config/receipt_operation.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/base_worker.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/bytes.h"
#include "encoding/cp866.h"
#include "fiscal/receipt_doc.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_items.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/memory_line.h"
#include "host/archive_inspect.h"
#include "host/frame_codec.h"
#include "link/direct_commands.h"
#include "link/host_link.h"
#include "platform/paths.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/request_bytes.h"
#include "tests/support/test_documents.h"

namespace {

using testing_support::element;
using testing_support::login;
using testing_support::serviceLogin;
using testing_support::u64Bytes;

// A fresh board once the archive holds more documents than this, so that
// the verification after each input stays short.
constexpr uint32_t kDocumentsPerBoard = 1500;
// ... or once its clock ran this far ahead (30 days) ...
constexpr uint32_t kClockSpan = 30 * 24 * 3600;
// ... or after this many inputs, so that settings that refuse every sale
// do not hold the run for long.
constexpr uint32_t kInputsPerBoard = 20000;
// What the drawer gets at every cycle open the script makes, so that
// outgoing receipts can be paid: 1 000 000.00.
constexpr uint64_t kDrawerDeposit = 100'000'000;
constexpr size_t kStateSize = 14;

constexpr uint8_t kSalesCashier = 1;
constexpr uint32_t kSalesPassword = 1111;
constexpr uint8_t kReturnsCashier = 2;
constexpr uint32_t kReturnsPassword = 2222;

// The result codes the device answers.
constexpr uint32_t kKnownCodes[] = {
    rc::kOk,
    rc::kDocumentNotCreated,
    rc::kNotFinalized,
    rc::kArchiveUnusable,
    rc::kNoArchiveSpace,
    rc::kRecordTooLong,
    rc::kNoResult,
    rc::kCrcMismatch,
    rc::kNotServed,
    rc::kBadLength,
    rc::kNoStartByte,
    rc::kModelDataInvalid,
    rc::kNoSdCard,
    rc::kNoRights,
    rc::kNotFound,
    rc::kAuthFailed,
    rc::kMalformed,
    rc::kUnknownParameter,
    rc::kNotWritten,
    rc::kWrongLength,
    rc::kClockTooEarly,
    rc::kSerialAlreadySet,
    rc::kDeviceDataError,
    rc::kCycleOpen,
    rc::kCycleNotOpen,
    rc::kDocumentOpen,
    rc::kNoDocumentOpen,
    rc::kWrongDocumentType,
    rc::kArchiveClosed,
    rc::kForeignArchive,
    rc::kFiscalizationLimit,
    rc::kElementNotAccepted,
    rc::kBadRegistrationElement,
    rc::kRegistrationInvalid,
    rc::kMissingData,
    rc::kNoRegistrationData,
    rc::kCashierNameShort,
    rc::kNoCash,
    rc::kCashInLimit,
    rc::kBadReceiptKind,
    rc::kBadSection,
    rc::kBadDiscount,
    rc::kBadTax,
    rc::kBadItem,
    rc::kUnderpaid,
    rc::kOverpaid,
    rc::kCycleReceiptLimit,
    rc::kCycleTooLong,
    rc::kPrinterNotAnswering,
    rc::kPaperOut,
};

bool isKnownCode(uint8_t code) {
  return std::find(std::begin(kKnownCodes), std::end(kKnownCodes), code) != std::end(kKnownCodes);
}

// The commands the device serves, but the archive close (24), which the
// script sends only on purpose.
constexpr uint8_t kCommands[] = {1,   2,   3,   4,   6,    7,    8,    9,    17,   18,  19,
                                 20,  21,  22,  25,  32,   54,   55,   56,   57,   58,  63,
                                 64,  65,  162, 163, 164,  165,  176,  177,  178,  192, 193,
                                 194, 195, 196, 197, 0x10, 0x30, 0x31, 0x32, 0x33, 0x44};

// The close commands: each stores the document the command before it opened.
bool isClose(uint8_t command) {
  switch (command) {
    case 9:
    case 18:
    case 20:
    case 22:
    case 25:
    case 163:
    case 165:
      return true;
    default:
      return false;
  }
}

Bytes u32Bytes(uint32_t v) {
  Bytes out;
  le::putU32(out, v);
  return out;
}

// The login a script byte picks: the three cashiers, none, a wrong password.
Bytes pickLogin(uint8_t b) {
  switch (b % 5) {
    case 0:
      return serviceLogin();
    case 1:
      return login(kSalesCashier, kSalesPassword);
    case 2:
      return login(kReturnsCashier, kReturnsPassword);
    case 3:
      return "";
    default:
      return login(Cashier::kServiceNumber, factoryServicePassword() + 1);
  }
}

// The three cashiers the script logs in with, as the board starts with
// them. A table write may change them; they are written back after it.
void saveKnownCashiers() {
  Cashier service;
  service.number = Cashier::kServiceNumber;
  service.rights = Cashier::kServiceRights;
  service.password = factoryServicePassword();
  service.name = toCp866("ЦТО");
  FUZZ_CHECK(saveCashier(service));
  Cashier sales;
  sales.number = kSalesCashier;
  sales.rights = Cashier::kRightSales | Cashier::kRightReports;
  sales.password = kSalesPassword;
  sales.name = toCp866("Иванова");
  FUZZ_CHECK(saveCashier(sales));
  Cashier returns;
  returns.number = kReturnsCashier;
  returns.rights = Cashier::kRightReturns;
  returns.password = kReturnsPassword;
  returns.name = toCp866("Петрова");
  FUZZ_CHECK(saveCashier(returns));
}

// Sections and discounts for items to name.
void saveTables() {
  for (uint8_t n = 1; n <= Section::kCount; ++n) {
    FUZZ_CHECK(saveSection(Section{n, Bytes(1 + n, static_cast<char>('@' + n))}));
  }
  FUZZ_CHECK(saveDiscount(Discount{1, Discount::kTypePercent, 1000, toCp866("Скидка 10%")}));
  FUZZ_CHECK(saveDiscount(Discount{2, Discount::kTypeSum, 5000, toCp866("Купон")}));
}

// One exchange on the line: the reply frames the link wrote, decoded.
struct Exchange {
  Bytes written;
  std::vector<Bytes> bodies;
};

// The board, the printer, the core worker in its thread and the link. The
// members are built in this order and destroyed in the reverse one, after
// the core thread has stopped; the board folder is removed last.
class Board {
 public:
  Board() {
    env_.setNow(BaseWorker::buildTime() + 3600);
    startTime_ = env_.now();
    for (const char* dir : {"/nv", "/mnt", "/mnt/sd"}) env_.makeDirectory(dir);
    env_.writeFile(paths::kSdPartition, "");
    env_.setMounted(true);
    printer_.answer(0x00);
    testing_support::TestDevice::install();
    worker_ = std::make_unique<CoreWorker>();
    worker_->printer().setSleeper([](unsigned) {});
    worker_->start();
    FUZZ_CHECK(worker_->archive() != nullptr);
    saveKnownCashiers();
    saveTables();
    // The core loop without its spacing between transactions.
    CoreWorker::Pace pace;
    pace.pause = [](unsigned) {};
    worker_->setPace(pace);
    core_ = std::thread([this] {
      while (!stop_) worker_->runPass();
    });
    line_ = new fuzzing::MemoryLine;
    link_ = std::make_unique<HostLink>(std::unique_ptr<HostLine>(line_));
    link_->setSleeper([](unsigned) {});
    fiscalize();
    openCycle();
  }

  ~Board() {
    // The open document lives as long as the process, as on the device: it
    // is cancelled, so that the next board starts without one.
    request(6, "");
    stopCore();
  }

  // Ends the core thread after its current pass: its wait for a
  // transaction has no time-out, so the interrupt ends it.
  void stopCore() {
    stop_ = true;
    if (worker_) worker_->interruptWait();
    if (core_.joinable()) core_.join();
  }

  // One request frame and its one reply, checked.
  host::Reply request(uint8_t command, const Bytes& parameters) {
    const uint32_t id = nextId();
    const uint32_t lastBefore = FrStatus::lastDocNumber();
    const Exchange x = exchange(host::encodeRequest(command, id, parameters));
    FUZZ_CHECK(x.bodies.size() == 1);
    host::Reply reply;
    FUZZ_CHECK(host::parseReplyBody(x.bodies[0], reply));
    FUZZ_CHECK(isKnownCode(reply.code));
    if (reply.hasId) {
      FUZZ_CHECK(reply.id == id);
    } else {
      // Only a reply too long for a frame is cut to its code.
      FUZZ_CHECK(reply.code == rc::kBadLength);
    }
    const uint32_t stored = FrStatus::lastDocNumber() - lastBefore;
    FUZZ_CHECK(stored == (reply.code == rc::kOk && isClose(command) ? 1u : 0u));
    if (command == 0x33) FUZZ_CHECK(reply.data == Bytes(kFirmwareVersion, 3));
    if (command == 24 && reply.code == rc::kOk) archiveClosing_ = true;
    if (command == 2 && reply.code == rc::kOk) tablesWritten_ = true;
    return reply;
  }

  // Raw bytes on the line and whatever the link answers to them.
  void raw(const Bytes& bytes) {
    // A whole frame among them may have written a table.
    tablesWritten_ = true;
    const Exchange x = exchange(bytes);
    for (const Bytes& body : x.bodies) {
      host::Reply reply;
      FUZZ_CHECK(host::parseReplyBody(body, reply));
      FUZZ_CHECK(isKnownCode(reply.code));
    }
  }

  // ENQ before a version request: the last reply again, then the version.
  void enq() {
    const Bytes last = lastReply_;
    const uint32_t id = nextId();
    const Exchange x = exchange(Bytes(1, host::kEnq) + host::encodeRequest(0x33, id, ""));
    FUZZ_CHECK(x.bodies.size() == 2);
    FUZZ_CHECK(x.written.substr(0, last.size()) == last);
    host::Reply version;
    FUZZ_CHECK(host::parseReplyBody(x.bodies[1], version));
    FUZZ_CHECK(version.code == rc::kOk && version.id == id);
  }

  void expectOk(uint8_t command, const Bytes& parameters) {
    FUZZ_CHECK(request(command, parameters).code == rc::kOk);
  }

  // What the script must not leave behind for the next input: changed
  // logins are written back.
  void settle() {
    if (tablesWritten_) saveKnownCashiers();
    tablesWritten_ = false;
  }

  // Counts an input; true when the board should be replaced before it.
  bool worn() {
    return archiveClosing_ || ++inputs_ > kInputsPerBoard ||
           FrStatus::testBits(FrStatus::kArchiveClosed) ||
           FrStatus::lastDocNumber() > kDocumentsPerBoard || env_.now() - startTime_ > kClockSpan;
  }

  void advanceClock(uint32_t seconds) { env_.advance(seconds); }
  testing_support::PrinterPty& printer() { return printer_; }
  const std::string& folder() const { return env_.root(); }

  // The archive as okta-archive sees it: no faults, and its last document
  // is the status's.
  void verifyArchive() {
    // okta-archive loads the board's device data as the process's, and on
    // its read-only view of the board fails to write the key back, which
    // marks a device data error in the status: what the running device
    // holds is put back afterwards.
    const auto model = device_data::modelData();
    const auto reg = device_data::regData();
    const std::string key = device_data::deviceKey();
    const bool dataError = FrStatus::testBits(FrStatus::kDeviceDataError);
    host::archive_inspect::VerifyReport report;
    {
      std::string error;
      auto source = host::archive_inspect::Inspection::open(folder(), error);
      FUZZ_CHECK(source != nullptr);
      report = host::archive_inspect::verify(*source);
    }
    device_data::setModelData(model);
    device_data::setRegData(reg);
    device_data::setDeviceKey(key);
    FrStatus::setBit(FrStatus::kDeviceDataError, dataError);
    for (const auto& f : report.faults) {
      std::fprintf(stderr, "archive fault at %u: %s\n", f.number, f.what.c_str());
    }
    FUZZ_CHECK(report.ok());
    FUZZ_CHECK(report.lastNumber == FrStatus::lastDocNumber());
  }

 private:
  uint32_t nextId() {
    if (++id_ == 0) ++id_;
    return id_;
  }

  Exchange exchange(const Bytes& bytes) {
    line_->send(bytes);
    // Every frame takes a byte at least.
    for (size_t frames = 0; line_->pending(); ++frames) {
      FUZZ_CHECK(frames <= bytes.size());
      link_->serveFrame();
    }
    Exchange x;
    x.written = line_->takeWritten();
    host::FrameReader reader;
    reader.feed(x.written);
    Bytes body;
    host::FrameReader::Status status;
    while ((status = reader.next(body)) == host::FrameReader::Status::Frame) {
      x.bodies.push_back(body);
    }
    FUZZ_CHECK(status == host::FrameReader::Status::NeedMore);
    FUZZ_CHECK(reader.skippedBytes() == 0 && reader.buffered() == 0);
    if (!x.bodies.empty()) lastReply_ = host::encodeFrame(x.bodies.back());
    return x;
  }

  void fiscalize() {
    expectOk(8, serviceLogin());
    expectOk(7, element(RegData::kTagUserName, toCp866("ООО \"Ромашка\"")));
    expectOk(7, element(RegData::kTagSettlementPlace, toCp866("Магазин №1")));
    expectOk(7, element(RegData::kTagSettlementAddress, toCp866("г. Москва, ул. Тверская, 1")));
    const struct {
      uint8_t kind;
      uint16_t rate;
    } taxes[] = {{TaxEntry::kKindIncluded, 2000},
                 {TaxEntry::kKindIncluded, 1000},
                 {TaxEntry::kKindAmount, 0},
                 {TaxEntry::kKindAdded, 1800},
                 {TaxEntry::kKindAdded, TaxEntry::kMaxRate}};
    for (size_t i = 0; i < TaxEntry::kEntries; ++i) {
      TaxEntry entry;
      entry.setKind(taxes[i].kind);
      entry.setRate(taxes[i].rate);
      FUZZ_CHECK(entry.setName(Bytes(1, static_cast<char>('1' + i))));
      expectOk(7, entry.toTlv(i).encode());
    }
    expectOk(9, Bytes("770123456789") + "9999078900012345");
  }

  void openCycle() {
    expectOk(17, serviceLogin());
    expectOk(18, "");
    expectOk(162, serviceLogin());
    expectOk(163, u64Bytes(kDrawerDeposit));
  }

 private:
  testing_support::FakeEnv env_;
  testing_support::PrinterPty printer_;
  std::unique_ptr<CoreWorker> worker_;
  std::atomic<bool> stop_{false};
  std::thread core_;
  fuzzing::MemoryLine* line_ = nullptr;  // owned by the link
  std::unique_ptr<HostLink> link_;
  uint32_t startTime_ = 0;
  uint32_t id_ = 0;
  uint32_t inputs_ = 0;
  Bytes lastReply_;
  bool archiveClosing_ = false;
  bool tablesWritten_ = false;
};

// The board of the process. It is not destroyed at exit: the firmware's own
// holders that the worker's destructor reaches may be gone by then. Only its
// core thread is stopped then, before the transaction queue it waits on is
// destroyed (the handler is registered after the first board made the
// queue, so it runs first), and its folder is removed.
Board* gBoard = nullptr;

void endBoard() {
  if (gBoard == nullptr) return;
  gBoard->stopCore();
  testing_support::removeTree(gBoard->folder());
}

Board& board() {
  if (gBoard != nullptr && gBoard->worn()) {
    delete gBoard;
    gBoard = nullptr;
  }
  if (gBoard == nullptr) {
    gBoard = new Board();
    static const bool registered = std::atexit(endBoard) == 0;
    (void)registered;
  }
  return *gBoard;
}

// Pays the total of the open receipt as the state reports it, split as the
// byte picks: exact cash, all cashless, cash with change, halves.
void pay(Board& b, uint8_t how) {
  const host::Reply state = b.request(176, "");
  int64_t total = 0;
  if (state.code == rc::kOk && state.data.size() == kStateSize) {
    total = le::get<int64_t>(state.data, 6);
  }
  b.request(22, pickedPayment(total, how));
}

void step(Board& b, FuzzScript& s) {
  switch (s.byte() % 13) {
    case 0: {
      const uint8_t command = kCommands[s.byte() % std::size(kCommands)];
      const Bytes who = pickLogin(s.byte());
      b.request(command, who + s.chunk8());
      break;
    }
    case 1: {
      const uint8_t command = s.byte();
      b.request(command, s.chunk16());
      break;
    }
    case 2:
      b.raw(s.chunk8() + host::encodeRequest(0x33, 0x5A5A5A5A, ""));
      break;
    case 3: {
      const Bytes who = pickLogin(s.byte());
      b.request(21, who + Bytes(1, static_cast<char>(s.byte() % 16)));
      for (int items = s.byte() % 4; items > 0; --items) b.request(7, builtItem(s.chunk8()));
      pay(b, s.byte());
      break;
    }
    case 4:
      if (s.byte() % 2 == 0) {
        b.request(7, builtItem(s.chunk8()));
      } else {
        const uint16_t tag = kFuzzItemTags[s.byte() % std::size(kFuzzItemTags)];
        b.request(7, element(tag, s.chunk8()));
      }
      break;
    case 5:
      if (s.byte() % 2 == 0) {
        b.request(22, s.chunk8());
      } else {
        pay(b, s.byte());
      }
      break;
    case 6:
      if (s.byte() % 2 == 0) {
        if (b.request(19, serviceLogin()).code == rc::kOk) b.request(20, "");
      } else {
        if (b.request(17, serviceLogin()).code == rc::kOk && b.request(18, "").code == rc::kOk) {
          b.request(162, serviceLogin());
          b.request(163, u64Bytes(kDrawerDeposit));
        }
      }
      break;
    case 7: {
      const bool in = s.byte() % 2 == 0;
      const uint32_t amount = s.u32();
      if (b.request(in ? 162 : 164, serviceLogin()).code == rc::kOk) {
        b.request(in ? 163 : 165, u64Bytes(amount));
      }
      break;
    }
    case 8:
      switch (s.byte() % 4) {
        case 0: {
          const uint8_t kind = s.byte();
          b.request(177, serviceLogin() + Bytes(1, static_cast<char>(kind)) + s.chunk8());
          break;
        }
        case 1:
          b.request(178, serviceLogin() + u32Bytes(s.u32()));
          break;
        case 2:
          b.request(58, serviceLogin());
          break;
        default:
          b.request(32, serviceLogin());
          break;
      }
      break;
    case 9: {
      static constexpr uint8_t kSensor[] = {0x00, 0x03, 0x0F};
      b.printer().answer(kSensor[s.byte() % 3]);
      break;
    }
    case 10:
      b.advanceClock(uint32_t{s.byte()} * 600);
      break;
    case 11:
      b.enq();
      break;
    default:
      if (s.byte() == 0xAC && b.request(24, serviceLogin()).code == rc::kOk) b.request(25, "");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The archive flushes at every store; unless TMPDIR says where, the
  // board goes to the memory file system when it has room for one.
  struct statvfs memory {};
  if (std::getenv("TMPDIR") == nullptr && ::statvfs("/dev/shm", &memory) == 0 &&
      uint64_t{memory.f_bavail} * memory.f_frsize >= (uint64_t{1} << 30) &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  // The firmware's diagnostic lines go to standard output, which nobody
  // reads (libFuzzer reports on standard error), each flushed: a stream that
  // drops what it is given spares a system call a line.
  std::fflush(stdout);
  cookie_io_functions_t drop{};
  drop.write = [](void*, const char*, size_t n) { return static_cast<ssize_t>(n); };
  if (FILE* sink = ::fopencookie(nullptr, "w", drop)) stdout = sink;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Board& b = board();
  FuzzScript script(data, size);
  while (!script.done()) step(b, script);
  b.settle();
  // The printer answers ready again; the pty keeps every byte it received.
  b.printer().answer(0x00);
  b.printer().clear();
  b.verifyArchive();
  return 0;
}
