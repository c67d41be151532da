// The documents worker as a host drives it, through the core dispatch: a
// receipt is opened, an arbitrary stream of elements goes into it, and it is
// closed with arbitrary close data or cancelled. The board is a fake one in
// a temporary folder, made once per process: the real archive on its
// mounted card, a device with a key, a factory number and a registration, a
// fiscalization and an open cycle made with the real commands, cash in the
// drawer, and a printer pty whose thread answers every status query
// "ready". Every input ends with a cancel, so the next one finds no open
// document.
//
// An input is a small script. Byte 0 opens the receipt: bits 0-3 the kind
// (15 is refused), bits 4-5 the cashier (0 and 1 the service cashier, 2 one
// with the sales right only, 3 one with the returns right only), bit 6 a
// cashier name in the open data (a length-prefixed chunk, passed as given).
// Then operations follow, each an operation byte (taken modulo 10) and its
// operand; chunk16 is a little-endian u16 length and that many bytes (fewer
// at the end of the input), chunk8 the same with a one-byte length:
//   0  command 7 with chunk16 as its whole data
//   1  command 7: an element of any tag (u16) with chunk16 as its value
//   2  command 7: a whole item (one piece at 1.00 under tax 1) followed by
//      fields built from chunk16, each a selector byte (an item tag, or for
//      the last selector any tag from the next two bytes), a length byte
//      and the value; a later field replaces an earlier one of its tag
//   3  command 7: an item with chunk16 as its nested elements
//   4  command 7: a text line with chunk16 as its text
//   5  command 7 again with the last data, 1 to 256 times (a byte), until
//      it is refused: receipts near the record limit
//   6  command 22 with chunk8 as its close data
//   7  command 22 with the next 16 bytes (zero-padded) as cash and cashless
//   8  command 22 paying the total the state reports: a byte picks exact
//      cash, all cashless, cash with change, or cash and cashless halves
//   9  a byte picks: 176 state, 6 cancel, or 21 to open again
//
// Invariants, each aborting with its condition named:
//   - every reply code is one the worker may answer to that command on this
//     board, and the open document the status reports is the one the
//     replies say is open;
//   - an element that is refused leaves the receipt's state as it was; an
//     accepted item counts one more item;
//   - a close that is refused stores nothing; 37 names the element that the
//     close data and the items say is missing;
//   - after a successful close the archive's last document number grew by
//     one, the status drawer moved by the receipt's cash and equals the
//     drawer of the archive's cycle counters, which count one more receipt;
//     the stored receipt loads back (ArchiveFile::loadDocument answers 0)
//     with its kind, items, text line positions, total and change, its
//     payment adds up to its total, its sign verifies, and its record fits
//     32768 bytes and has the size the index names.
//
// The archive does not grow for the whole run: once it holds more than
// kDocumentsPerBoard documents the board is replaced by a fresh one in a new
// temporary folder. A cycle that reached its receipt limit is closed and a
// new one opened with the real commands.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/receipt_doc.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_items.h"
#include "fuzz/fuzz_script.h"
#include "host/command_codes.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/request_bytes.h"
#include "tests/support/test_documents.h"

namespace {

using testing_support::element;
using testing_support::login;
using testing_support::serviceLogin;
using testing_support::u64Bytes;
namespace cmd = host::cmd;

// A fresh board once the archive holds more documents than this: a few
// thousand keep the archive small and still let a cycle reach its receipt
// limit on every board.
constexpr uint32_t kDocumentsPerBoard = 4000;
// What the drawer gets at every cycle open, so that outgoing receipts can
// be paid: 100 000 000.00.
constexpr uint64_t kDrawerDeposit = 10'000'000'000;
constexpr size_t kStateSize = 14;
constexpr size_t kCloseReplySize = 32;

// The element the worker makes of command 7's data (its rule, restated): a
// length that disagrees with the data gives the tag with no value.
struct SentElement {
  uint16_t tag = 0;
  std::string_view value;
};
SentElement sentElement(const Bytes& data) {
  SentElement e;
  if (data.size() < 4) return e;
  e.tag = le::getU16(data, 0);
  if (le::getU16(data, 2) == data.size() - 4) e.value = std::string_view(data).substr(4);
  return e;
}

// The cashiers the script may open with.
constexpr uint8_t kSalesCashier = 1;
constexpr uint32_t kSalesPassword = 1111;
constexpr uint8_t kReturnsCashier = 2;
constexpr uint32_t kReturnsPassword = 2222;

// The board, the printer and the core worker, made and torn down together.
// Members are built in this order and destroyed in the reverse one: the
// worker closes its printer line before the pty goes, and the board folder
// is removed last.
class Board {
 public:
  Board() {
    // Any time after the firmware was built is a time documents may carry.
    env_.setNow(BaseWorker::buildTime() + 3600);
    for (const char* dir : {"/nv", "/mnt", "/mnt/sd"}) env_.makeDirectory(dir);
    env_.writeFile(paths::kSdPartition, "");
    env_.setMounted(true);
    printer_.answer(0x00);
    testing_support::TestDevice::install();
    worker_ = std::make_unique<CoreWorker>();
    worker_->printer().setSleeper([](unsigned) {});
    worker_->start();
    FUZZ_CHECK(worker_->archive() != nullptr);
    setUpTables();
    fiscalize();
    openCycle();
  }

  CoreApiResult run(uint32_t command, const Bytes& data = "") {
    return worker_->dispatch(CoreTransaction(command, 1, data));
  }
  ArchiveFile& archive() { return *worker_->archive(); }
  testing_support::PrinterPty& printer() { return printer_; }
  const std::string& folder() const { return env_.root(); }

  // A full cycle is closed and the next one opened before the input that
  // would find no room for a receipt.
  void keepCycleOpen() {
    if (FrStatus::cycleReceipts() < FrStatus::kMaxCycleReceipts) return;
    FUZZ_CHECK(run(19, serviceLogin()).code() == rc::kOk);
    FUZZ_CHECK(run(20).code() == rc::kOk);
    openCycle();
  }

 private:
  // The longest names everywhere, so that a receipt's sections and tax
  // entries take the most room its record has to leave for them.
  void setUpTables() {
    for (uint8_t n = 1; n <= Section::kCount; ++n) {
      FUZZ_CHECK(saveSection(Section{n, Bytes(Section::kMaxName, static_cast<char>('@' + n))}));
    }
    FUZZ_CHECK(saveDiscount(Discount{1, Discount::kTypePercent, 1000, toCp866("Скидка 10%")}));
    FUZZ_CHECK(saveDiscount(Discount{2, Discount::kTypeSum, 5000, toCp866("Купон")}));
    FUZZ_CHECK(saveDiscount(Discount{3, Discount::kTypePercent, 10000, {}}));
    Cashier sales;
    sales.number = kSalesCashier;
    sales.rights = Cashier::kRightSales;
    sales.password = kSalesPassword;
    sales.name = Bytes(Cashier::kMaxName, 'S');
    FUZZ_CHECK(saveCashier(sales));
    Cashier returns;
    returns.number = kReturnsCashier;
    returns.rights = Cashier::kRightReturns;
    returns.password = kReturnsPassword;
    returns.name = toCp866("Петрова");
    FUZZ_CHECK(saveCashier(returns));
  }

  void fiscalize() {
    FUZZ_CHECK(run(8, serviceLogin()).code() == rc::kOk);
    FUZZ_CHECK(
        run(cmd::kAddDocumentData, element(RegData::kTagUserName, toCp866("ООО \"Ромашка\"")))
            .code() == rc::kOk);
    FUZZ_CHECK(
        run(cmd::kAddDocumentData, element(RegData::kTagSettlementPlace, toCp866("Магазин №1")))
            .code() == rc::kOk);
    FUZZ_CHECK(run(cmd::kAddDocumentData,
                   element(RegData::kTagSettlementAddress, toCp866("г. Москва, ул. Тверская, 1")))
                   .code() == rc::kOk);
    // Five usable entries of the three kinds, with names of the most bytes an
    // entry keeps.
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
      FUZZ_CHECK(entry.setName(Bytes(TaxEntry::kNameSize - 1, static_cast<char>('1' + i))));
      FUZZ_CHECK(run(cmd::kAddDocumentData, entry.toTlv(i).encode()).code() == rc::kOk);
    }
    FUZZ_CHECK(run(9, Bytes("770123456789") + "9999078900012345").code() == rc::kOk);
  }

  void openCycle() {
    FUZZ_CHECK(run(17, serviceLogin()).code() == rc::kOk);
    FUZZ_CHECK(run(18).code() == rc::kOk);
    FUZZ_CHECK(run(162, serviceLogin()).code() == rc::kOk);
    FUZZ_CHECK(run(163, u64Bytes(kDrawerDeposit)).code() == rc::kOk);
  }

  testing_support::FakeEnv env_;
  testing_support::PrinterPty printer_;
  std::unique_ptr<CoreWorker> worker_;
};

// The board of the process. It is not destroyed at exit: the firmware's own
// holders that the worker's destructor reaches may be gone by then. Only its
// folder is removed then.
Board* gBoard = nullptr;

void removeBoardFolder() {
  if (gBoard != nullptr) testing_support::removeTree(gBoard->folder());
}

Board& board() {
  if (gBoard != nullptr && gBoard->archive().lastDocument().fdNumber > kDocumentsPerBoard) {
    delete gBoard;
    gBoard = nullptr;
  }
  if (gBoard == nullptr) {
    static const bool registered = std::atexit(removeBoardFolder) == 0;
    (void)registered;
    gBoard = new Board();
  }
  gBoard->keepCycleOpen();
  return *gBoard;
}

// What the replies say about the receipt the script opened.
struct OpenReceipt {
  bool open = false;
  uint8_t kind = 0;
  Bytes openData;                      // of the last open, for opening again
  Bytes state;                         // the last state reply
  uint16_t items = 0;                  // accepted items
  std::vector<int32_t> textPositions;  // of the accepted text lines that are stored
};

class Run {
 public:
  explicit Run(Board& b) : b_(b) {}

  void open(const Bytes& data, uint8_t kind) {
    const uint32_t code = b_.run(cmd::kOpenReceipt, data).code();
    if (r_.open) {
      FUZZ_CHECK(code == rc::kDocumentOpen);
    } else {
      r_.openData = data;
      r_.kind = kind;
      FUZZ_CHECK(code == rc::kOk || code == rc::kNoRights || code == rc::kCashierNameShort ||
                 code == rc::kBadReceiptKind || code == rc::kPrinterNotAnswering ||
                 (code == rc::kCycleReceiptLimit &&
                  FrStatus::cycleReceipts() >= FrStatus::kMaxCycleReceipts));
      FUZZ_CHECK(code != rc::kOk || kind <= receipt_kind::kLast);
      FUZZ_CHECK(code != rc::kBadReceiptKind || kind > receipt_kind::kLast);
      if (code == rc::kOk) {
        r_.open = true;
        r_.items = 0;
        r_.textPositions.clear();
        readState();
        FUZZ_CHECK(le::getU16(r_.state, 4) == 0);
        FUZZ_CHECK(le::get<int64_t>(r_.state, 6) == 0);
      }
    }
    checkOpenStatus();
  }

  void addData(const Bytes& data) {
    last_ = data;
    const CoreApiResult reply = b_.run(cmd::kAddDocumentData, data);
    const uint32_t code = reply.code();
    if (!r_.open) {
      FUZZ_CHECK(code == rc::kNoDocumentOpen);
      return;
    }
    FUZZ_CHECK(code == rc::kOk || code == rc::kRecordTooLong || code == rc::kMalformed ||
               code == rc::kWrongLength || code == rc::kElementNotAccepted ||
               code == rc::kBadSection || code == rc::kBadDiscount || code == rc::kBadTax ||
               code == rc::kBadItem || code == rc::kPrinterNotAnswering);
    if (code == rc::kPrinterNotAnswering) {
      // The worker ends a document whose printing failed.
      r_.open = false;
      checkOpenStatus();
      return;
    }
    const SentElement element = sentElement(data);
    const uint16_t itemsBefore = r_.items;
    const Bytes before = r_.state;
    if (code == rc::kOk && element.tag == item_tags::kItem) ++r_.items;
    if (code == rc::kOk && element.tag == text_line_tags::kText && !element.value.empty()) {
      r_.textPositions.push_back(itemsBefore);
    }
    readState();
    FUZZ_CHECK(le::getU16(r_.state, 4) == r_.items);
    if (code != rc::kOk) FUZZ_CHECK(r_.state == before);
    checkOpenStatus();
  }

  // Sends the last data of command 7 again, up to `times` times.
  void repeat(int times) {
    for (int i = 0; i < times && r_.open; ++i) {
      const uint16_t itemsBefore = r_.items;
      const size_t linesBefore = r_.textPositions.size();
      addData(last_);
      if (r_.items == itemsBefore && r_.textPositions.size() == linesBefore) break;
    }
  }

  void close(const Bytes& data) {
    const uint32_t lastBefore = b_.archive().lastDocument().fdNumber;
    const uint64_t drawerBefore = FrStatus::cash();
    Counters cycleBefore;
    FUZZ_CHECK(b_.archive().readCounters(true, cycleBefore));

    const CoreApiResult reply = b_.run(cmd::kCloseReceipt, data);
    const uint32_t code = reply.code();
    if (!r_.open) {
      FUZZ_CHECK(code == rc::kNoDocumentOpen);
      FUZZ_CHECK(b_.archive().lastDocument().fdNumber == lastBefore);
      return;
    }
    FUZZ_CHECK(code == rc::kOk || code == rc::kMissingData || code == rc::kNoCash ||
               code == rc::kUnderpaid || code == rc::kOverpaid || code == rc::kPrinterNotAnswering);
    // The close data and the items alone decide what is missing.
    uint16_t missing = 0;
    if (data.size() < 8) {
      missing = receipt_tags::kCash;
    } else if (data.size() != ReceiptDoc::kCloseDataSize) {
      missing = receipt_tags::kCashless;
    } else if (r_.items == 0) {
      missing = item_tags::kItem;
    }
    if (code == rc::kPrinterNotAnswering) {
      r_.open = false;
    } else if (code == rc::kMissingData) {
      FUZZ_CHECK(missing != 0);
      FUZZ_CHECK(reply.data().size() == 2 && le::getU16(reply.data(), 0) == missing);
    } else {
      FUZZ_CHECK(missing == 0);
    }
    if (code != rc::kOk) {
      FUZZ_CHECK(b_.archive().lastDocument().fdNumber == lastBefore);
      FUZZ_CHECK(FrStatus::cash() == drawerBefore);
      checkOpenStatus();
      // A refused close leaves the items and the sums as they were.
      if (r_.open) state();
      return;
    }
    r_.open = false;
    checkOpenStatus();
    checkStored(reply.data(), lastBefore, drawerBefore, cycleBefore);
  }

  // Pays what the receipt's state says it costs, split as `how` picks.
  void pay(uint8_t how) {
    if (!r_.open) {
      close(Bytes(ReceiptDoc::kCloseDataSize, '\0'));
      return;
    }
    const int64_t total = le::get<int64_t>(r_.state, 6);
    close(pickedPayment(total, how));
  }

  void cancel() {
    const uint32_t code = b_.run(cmd::kCancelDocument).code();
    FUZZ_CHECK(code == (r_.open ? rc::kOk : rc::kNoDocumentOpen));
    r_.open = false;
    checkOpenStatus();
  }

  void state() {
    if (r_.open) {
      const Bytes before = r_.state;
      readState();
      FUZZ_CHECK(r_.state == before);
    } else {
      FUZZ_CHECK(b_.run(cmd::kDocumentState).code() == rc::kNoDocumentOpen);
    }
  }

  void reopen() { open(r_.openData, r_.kind); }

 private:
  // The state of the open receipt: its type, kind, number, items and total.
  void readState() {
    const CoreApiResult reply = b_.run(cmd::kDocumentState);
    FUZZ_CHECK(reply.code() == rc::kOk);
    const Bytes& s = reply.data();
    FUZZ_CHECK(s.size() == kStateSize);
    FUZZ_CHECK(static_cast<uint8_t>(s[0]) == doc_type::kReceipt);
    FUZZ_CHECK(static_cast<uint8_t>(s[1]) == r_.kind);
    FUZZ_CHECK(le::getU16(s, 2) == FrStatus::cycleReceipts() + 1);
    r_.state = s;
  }

  void checkOpenStatus() {
    FUZZ_CHECK(FrStatus::openDocType() == (r_.open ? doc_type::kReceipt : 0));
  }

  void checkStored(const Bytes& reply, uint32_t lastBefore, uint64_t drawerBefore,
                   const Counters& cycleBefore) {
    ArchiveFile& archive = b_.archive();
    FUZZ_CHECK(reply.size() == kCloseReplySize);
    const uint32_t number = le::getU32(reply, 0);
    const int64_t total = le::get<int64_t>(reply, 16);
    const int64_t change = le::get<int64_t>(reply, 24);
    FUZZ_CHECK(number == lastBefore + 1);
    FUZZ_CHECK(archive.lastDocument().fdNumber == number);
    FUZZ_CHECK(FrStatus::lastDocNumber() == number);
    FUZZ_CHECK(le::getU16(reply, 12) == FrStatus::cycleNumber());
    FUZZ_CHECK(le::getU16(reply, 14) == FrStatus::cycleReceipts());
    FUZZ_CHECK(total == le::get<int64_t>(r_.state, 6));
    FUZZ_CHECK(change >= 0);

    std::shared_ptr<BaseWorkDocument> loaded;
    FUZZ_CHECK(archive.loadDocument(number, loaded) == rc::kOk);
    const auto receipt = std::dynamic_pointer_cast<ReceiptDoc>(loaded);
    FUZZ_CHECK(receipt != nullptr);
    FUZZ_CHECK(receipt->fdNumber == number);
    FUZZ_CHECK(receipt->kind() == r_.kind);
    FUZZ_CHECK(receipt->items().size() == r_.items);
    FUZZ_CHECK(receipt->textLines().size() == r_.textPositions.size());
    for (size_t i = 0; i < r_.textPositions.size(); ++i) {
      FUZZ_CHECK(receipt->textLines()[i].position == r_.textPositions[i]);
    }
    FUZZ_CHECK(receipt->total().mantissa() == total);
    FUZZ_CHECK(receipt->change().mantissa() == change);
    const int64_t cash = receipt->cash().mantissa();
    const int64_t cashless = receipt->cashless().mantissa();
    FUZZ_CHECK(cash >= 0 && cashless >= 0);
    int64_t paid = 0;
    FUZZ_CHECK(!__builtin_add_overflow(cash, cashless, &paid) && paid == total);
    if (!receipt->isIncome()) FUZZ_CHECK(change == 0);
    FUZZ_CHECK(
        receipt->verifySign(device_data::deviceKey(), device_data::modelDataCopy().serialText()));

    // The drawer: moved by the receipt's cash, the same in the status and
    // in the cycle counters, which count the receipt.
    const uint64_t drawer = FrStatus::cash();
    if (receipt->isIncome()) {
      FUZZ_CHECK(drawer == drawerBefore + static_cast<uint64_t>(cash));
    } else {
      FUZZ_CHECK(static_cast<uint64_t>(cash) <= drawerBefore);
      FUZZ_CHECK(drawer == drawerBefore - static_cast<uint64_t>(cash));
    }
    Counters cycle;
    FUZZ_CHECK(archive.readCounters(true, cycle));
    FUZZ_CHECK(cycle.cash == drawer);
    FUZZ_CHECK(cycle.receipts == cycleBefore.receipts + 1);

    // The record: within the receipt limit, and exactly what the reloaded
    // receipt makes of itself.
    DocDescriptor desc;
    FUZZ_CHECK(archive.readSlot(ArchiveFile::Slot::lastDocument, desc));
    FUZZ_CHECK(desc.fdNumber == number && desc.type == doc_type::kReceipt);
    FUZZ_CHECK(desc.recordSize <= archive_layout::kMaxRecordSize);
    size_t size = receipt->storedTlv().size();
    for (const Bytes& piece : receipt->storedPieces()) size += piece.size();
    FUZZ_CHECK(size == desc.recordSize);
  }

  Board& b_;
  OpenReceipt r_;
  Bytes last_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every store flushes its writes to the device, which on a disk costs
  // several times the rest of a sale. Unless TMPDIR says where, the board
  // goes to the memory file system when it has room for a board's archive
  // (kDocumentsPerBoard records of at most 32 KiB).
  struct statvfs memory {};
  if (std::getenv("TMPDIR") == nullptr && ::statvfs("/dev/shm", &memory) == 0 &&
      uint64_t{memory.f_bavail} * memory.f_frsize >= (uint64_t{1} << 30) &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  // The firmware writes its diagnostic lines to standard output; libFuzzer
  // reports on standard error. A run would spend its time writing lines
  // nobody reads.
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Board& b = board();
  FuzzScript script(data, size);
  Run run(b);

  const uint8_t head = script.byte();
  const uint8_t kind = head & 0x0F;
  Bytes openData;
  switch ((head >> 4) & 3) {
    case 2:
      openData = login(kSalesCashier, kSalesPassword);
      break;
    case 3:
      openData = login(kReturnsCashier, kReturnsPassword);
      break;
    default:
      openData = serviceLogin();
      break;
  }
  openData.push_back(static_cast<char>(kind));
  if (head & 0x40) openData += script.chunk8();
  run.open(openData, kind);

  while (!script.done()) {
    switch (script.byte() % 10) {
      case 0:
        run.addData(script.chunk16());
        break;
      case 1: {
        const uint16_t tag = script.u16();
        run.addData(element(tag, script.chunk16()));
        break;
      }
      case 2:
        run.addData(builtItem(script.chunk16()));
        break;
      case 3:
        run.addData(element(item_tags::kItem, script.chunk16()));
        break;
      case 4:
        run.addData(element(text_line_tags::kText, script.chunk16()));
        break;
      case 5:
        run.repeat(script.byte() + 1);
        break;
      case 6:
        run.close(script.chunk8());
        break;
      case 7: {
        Bytes payment = script.take(ReceiptDoc::kCloseDataSize);
        payment.resize(ReceiptDoc::kCloseDataSize, '\0');
        run.close(payment);
        break;
      }
      case 8:
        run.pay(script.byte());
        break;
      default:
        switch (script.byte() % 3) {
          case 0:
            run.state();
            break;
          case 1:
            run.cancel();
            break;
          default:
            run.reopen();
            break;
        }
        break;
    }
  }
  run.cancel();
  // The printer pty keeps every byte it received; a run would keep them all.
  b.printer().clear();
  return 0;
}
