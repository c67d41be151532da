// What the close of a 10-item receipt costs, end to end and by its parts.
//
// BM_CloseEndToEnd: the real okta-sim on a board with a factory number, a
// registration and an open cycle. Every iteration opens a sale (21) and
// adds the same ten items (7), untimed; then a document state query (176),
// timed as the queued-command floor of this very board, and the close (22),
// timed from the request until the whole reply was read. The board's
// printer.bin grows by every byte the close sent to the printer.
//
// The parts, in this process, on a board laid out and run as okta-sim runs
// it (the same board directory, the same files under the same write-back
// model, the same virtual printer thread, the same core worker) but with no
// host line: commands go straight to CoreWorker::dispatch.
// - BM_CloseInProcess: the close (22) through the dispatch, after the same
//   open and items: the close without the link; "sync_ms" adds that much
//   to every flush of the board model, as a card's synchronous write costs.
// - BM_Store: ArchiveFile::storeDocument of a fresh closed receipt with the
//   same ten items, each iteration; "board_model" through the write-back
//   model okta-sim uses (it keeps what it takes to undo every unflushed
//   write), "plain" on the files directly, as on the device.
// - BM_PrintClose: what the close prints, through the board's PrinterPort
//   to the virtual printer answering ready, its retry pauses off: the item text
//   still waiting when the close came (or the status check instead when
//   none waits), then the footer.
// Each part runs back to back (pause_ms:0) and in the link's rhythm
// (pause_ms:30): every step, the timed one included, comes after 30 ms of
// idling, as on the board, where the core thread and the disk wait between
// the host's commands. Flushes and the printer's answers after idling take
// longer here than back to back, so the paced figures are the ones to set
// against the end-to-end run.
//
// The link adds a floor of its own: it sleeps 10 ms before every reply and
// looks for a queued command's result 20 ms after queueing it, then every
// 20 ms, while the core loop takes one command per 20 ms. A close whose
// work ends before the link's first look is answered at the floor; one that
// ends later waits for the next look, 20 ms on. So the work shows in the
// share of closes that miss the first look (late_share), not in the
// median: when the core thread's tick falls uniformly within the 20 ms, the
// mean close exceeds the floor by about the work itself.
//
// The virtual printer's line is a pty: it moves bytes at once, whatever the
// baud rate. printer_bytes and line_ms say what the same bytes would take on
// the printer's 57600-baud line (10 bits a byte).
//
// Every board lives under the temporary directory (TMPDIR, else /tmp): run
// it on a disk-backed file system, since the store's flushes are most of
// its cost and cost nothing on tmpfs. Set RECEIPT_CLOSE_BENCH_TRACE=1 to
// print every end-to-end close to standard error.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_board.h"
#include "config/cashier.h"
#include "config/device_data.h"
#include "config/fr_settings.h"
#include "config/receipt_operation.h"
#include "config/tax_entry.h"
#include "core/core_worker.h"
#include "core/result_codes.h"
#include "documents/documents_worker.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "host/command_codes.h"
#include "platform/env.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "sim/sim_env.h"
#include "sim/virtual_printer.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"

namespace {

using namespace bench_board;

bool traceWanted() {
  const char* v = std::getenv("RECEIPT_CLOSE_BENCH_TRACE");
  return v && *v && std::string(v) != "0";
}

// ---- the receipt --------------------------------------------------------------

// Ten lines of an ordinary grocery receipt, all under tax 1 (VAT included).
const Good kGoods[] = {
    {"Молоко 3,2% 1 л", 8990, Decimal(1, 2)},
    {"Хлеб бородинский", 4500, Decimal(1, 1)},
    {"Сыр российский", 79900, Decimal(1000, 350)},
    {"Яблоки голден", 15990, Decimal(1000, 1240)},
    {"Кефир 1% 900 г", 7490, Decimal(1, 1)},
    {"Масло сливочное 82,5%", 18990, Decimal(1, 1)},
    {"Яйцо куриное С1 10 шт", 11990, Decimal(1, 1)},
    {"Гречка ядрица 900 г", 9490, Decimal(1, 2)},
    {"Чай черный 100 пак.", 24990, Decimal(1, 1)},
    {"Пакет-майка", 500, Decimal(1, 1)},
};

const Bytes kSale(1, '\0');        // open data: a sale
const Bytes kExactCash(16, '\0');  // close data: paid exactly in cash
namespace cmd = host::cmd;

// A registered device with an open cycle: the registration, then the
// cycle open, each as the host sends it.
bool prepareDevice(const Send& send) {
  return registerDevice(send) && send(17, service()) == 0 && send(18, "") == 0;
}

// Opens a sale and adds the ten items.
bool openWithItems(const Send& send) {
  if (send(21, service(kSale)) != 0) return false;
  for (const Good& good : kGoods) {
    if (send(7, itemElement(good).encode()) != 0) return false;
  }
  return true;
}

// ---- the board in this process ------------------------------------------------

// A registered board with an open cycle in a directory of its own, removed
// with it; the firmware's diagnostic lines go to /dev/null.
class PreparedBoard {
 public:
  explicit PreparedBoard(bool writeBackModel)
      : board_(dir_.path + "/board", writeBackModel, "/dev/null") {
    StdoutTo quiet("/dev/null");
    ready_ = board_.ready() && prepareDevice(board_.sender());
  }
  ~PreparedBoard() {
    StdoutTo quiet("/dev/null");
    if (board_.ready()) board_.send(6, "");  // a receipt left open would outlive the board
  }
  PreparedBoard(const PreparedBoard&) = delete;
  PreparedBoard& operator=(const PreparedBoard&) = delete;

  bool ready() const { return ready_; }
  int send(uint8_t command, const Bytes& data) { return board_.send(command, data); }
  CoreWorker& worker() { return board_.worker(); }
  sim::VirtualPrinter& printer() { return board_.printer(); }
  sim::FaultEnv* faults() { return board_.faults(); }

 private:
  struct TempDir {
    std::string path = testing_support::makeTempDir();
    ~TempDir() { testing_support::removeTree(path); }
  } dir_;  // outlives the board
  InProcessBoard board_;
  bool ready_ = false;
};

// A receipt of the ten items made as the documents worker makes one, closed
// and ready for the archive, with the item text that would still wait for
// the printer when the close comes (the worker prints the waiting text
// whenever it grows past its threshold).
struct ClosedReceipt {
  std::shared_ptr<BaseWorkDocument> doc;
  Bytes pendingText;
};

bool closedReceipt(ArchiveFile& archive, ClosedReceipt& out) {
  Cashier cashier;
  if (!authenticate(Cashier::kServiceNumber, factoryServicePassword(), cashier)) return false;
  out.doc =
      createDocument(doc_type::kReceipt, device_data::modelData(), device_data::regData(), cashier);
  if (!out.doc || out.doc->open(kSale) != rc::kOk) return false;
  out.pendingText.clear();
  for (const Good& good : kGoods) {
    Bytes text;
    if (out.doc->addData(itemElement(good), text) != rc::kOk) return false;
    out.pendingText += text;
    if (out.pendingText.size() > DocumentsWorker::kPrintThreshold) out.pendingText.clear();
  }
  if (out.doc->regData().storageNumber() == 0) {
    out.doc->regData().setStorageNumber(archive.archiveId());
  }
  uint16_t missing = 0;
  return out.doc->close(platform::env().now(), device_data::deviceKey(), kExactCash, missing) ==
         rc::kOk;
}

size_t recordBytes(const BaseWorkDocument& doc) {
  size_t n = doc.storedTlv().size();
  for (const Bytes& piece : doc.storedPieces()) n += piece.size();
  return n;
}

// ---- end to end -----------------------------------------------------------------

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void BM_CloseEndToEnd(benchmark::State& state) {
  testing_support::SimProcess sim{OKTA_SIM_BINARY};
  if (!sim.started()) return state.SkipWithError("okta-sim did not start");
  uint32_t id = 0;
  const Send send = [&](uint8_t command, const Bytes& data) {
    host::Reply reply;
    return sim.client.request(command, ++id, data, reply) ? static_cast<int>(reply.code) : -1;
  };
  if (!prepareDevice(send)) return state.SkipWithError("the board could not be prepared");
  const std::string printerStream = sim.board() + "/printer.bin";

  Samples closeMs, floorMs, printerBytes;
  const bool trace = traceWanted();
  for (auto _ : state) {
    if (!openWithItems(send)) return state.SkipWithError("the receipt was refused");
    auto start = Clock::now();
    // Answers "ok" with the open receipt's state: a queued command whose
    // work is next to nothing, in the same rhythm as the close.
    if (send(cmd::kDocumentState, "") != 0) return state.SkipWithError("no state");
    floorMs.add(secondsSince(start) * 1e3);

    const int64_t before = fileSize(printerStream);
    start = Clock::now();
    const int code = send(22, kExactCash);
    const double seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the close failed");
    printerBytes.add(static_cast<double>(fileSize(printerStream) - before));
    state.SetIterationTime(seconds);
    closeMs.add(seconds * 1e3);
    if (trace) {
      std::fprintf(stderr, "close %7.2f ms  state %6.2f ms  printer %4.0f bytes\n", seconds * 1e3,
                   floorMs.last(), printerBytes.last());
    }
  }
  if (closeMs.empty()) return;
  const double bytes = printerBytes.median();
  state.counters["close_p50_ms"] = closeMs.median();
  state.counters["close_p90_ms"] = closeMs.quantile(0.9);
  state.counters["close_mean_ms"] = closeMs.mean();
  state.counters["close_min_ms"] = closeMs.min();
  state.counters["close_max_ms"] = closeMs.max();
  // Closes whose work missed the link's first look: answered 20 ms (or
  // more) past the floor.
  state.counters["late_share"] = closeMs.shareAbove(floorMs.median() + 10);
  state.counters["floor_p50_ms"] = floorMs.median();
  state.counters["floor_mean_ms"] = floorMs.mean();
  state.counters["printer_bytes"] = bytes;
  state.counters["line_ms"] = lineMs(bytes);
  state.counters["close_per_line"] = closeMs.median() / lineMs(bytes);
}

// ---- the parts ----------------------------------------------------------------

void BM_CloseInProcess(benchmark::State& state) {
  PreparedBoard board(true);
  if (!board.ready()) return state.SkipWithError("the board could not be prepared");
  const int64_t pause = state.range(0);
  board.faults()->setFlushDelay(std::chrono::milliseconds(state.range(1)));
  const Send paced = [&](uint8_t command, const Bytes& data) {
    idle(pause);
    return board.send(command, data);
  };
  Samples closeUs, printerBytes;
  for (auto _ : state) {
    if (!openWithItems(paced)) return state.SkipWithError("the receipt was refused");
    idle(pause);
    const uint64_t before = board.printer().bytesReceived();
    const auto start = Clock::now();
    const int code = board.send(22, kExactCash);
    const double seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the close failed");
    printerBytes.add(static_cast<double>(board.printer().bytesReceived() - before));
    state.SetIterationTime(seconds);
    closeUs.add(seconds * 1e6);
  }
  if (closeUs.empty()) return;
  state.counters["close_p50_us"] = closeUs.median();
  state.counters["printer_bytes"] = printerBytes.median();
  state.counters["line_ms"] = lineMs(printerBytes.median());
}

void BM_Store(benchmark::State& state, bool writeBackModel) {
  PreparedBoard board(writeBackModel);
  if (!board.ready() || !board.worker().archive()) {
    return state.SkipWithError("the board could not be prepared");
  }
  ArchiveFile& archive = *board.worker().archive();
  Samples storeUs;
  double record = 0;
  uint64_t flushes = 0;
  for (auto _ : state) {
    ClosedReceipt receipt;
    if (!closedReceipt(archive, receipt)) return state.SkipWithError("no receipt");
    idle(state.range(0));
    const uint64_t flushesBefore = board.faults() ? board.faults()->flushes() : 0;
    const auto start = Clock::now();
    const uint32_t result = archive.storeDocument(receipt.doc);
    const double seconds = secondsSince(start);
    if (result != rc::kOk) return state.SkipWithError("the store failed");
    if (board.faults()) flushes += board.faults()->flushes() - flushesBefore;
    record = static_cast<double>(recordBytes(*receipt.doc));
    state.SetIterationTime(seconds);
    storeUs.add(seconds * 1e6);
  }
  if (storeUs.empty()) return;
  state.counters["store_p50_us"] = storeUs.median();
  state.counters["record_bytes"] = record;
  if (board.faults()) {
    state.counters["flushes"] = static_cast<double>(flushes) / static_cast<double>(storeUs.size());
  }
}

void BM_PrintClose(benchmark::State& state) {
  PreparedBoard board(true);
  if (!board.ready() || !board.worker().archive()) {
    return state.SkipWithError("the board could not be prepared");
  }
  // The footer carries the number and the sign the store gives.
  ClosedReceipt receipt;
  if (!closedReceipt(*board.worker().archive(), receipt) ||
      board.worker().archive()->storeDocument(receipt.doc) != rc::kOk) {
    return state.SkipWithError("no receipt");
  }
  const Bytes footer = receipt.doc->printFooter(true);
  PrinterPort& port = board.worker().printer();
  Samples printUs, printerBytes;
  for (auto _ : state) {
    idle(state.range(0));
    const uint64_t before = board.printer().bytesReceived();
    const auto start = Clock::now();
    const int first =
        receipt.pendingText.empty() ? port.queryStatus() : port.print(receipt.pendingText);
    const int second = port.print(footer);
    const double seconds = secondsSince(start);
    if (first != 0 || second != 0) return state.SkipWithError("the printer did not answer ready");
    printerBytes.add(static_cast<double>(board.printer().bytesReceived() - before));
    state.SetIterationTime(seconds);
    printUs.add(seconds * 1e6);
  }
  if (printUs.empty()) return;
  state.counters["print_p50_us"] = printUs.median();
  state.counters["pending_bytes"] = static_cast<double>(receipt.pendingText.size());
  state.counters["footer_bytes"] = static_cast<double>(footer.size());
  state.counters["printer_bytes"] = printerBytes.median();
  state.counters["line_ms"] = lineMs(printerBytes.median());
}

// Each iteration of the end-to-end run takes about 0.4 s of commands, so
// its count is fixed; so is the count of the paced parts, whose pauses are
// not timed. The waits are off the CPU, so every figure is wall time, taken
// around the timed step alone.
BENCHMARK(BM_CloseEndToEnd)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
// The parts back to back (pause_ms:0) and in the link's rhythm, each step
// after 30 ms of idling (pause_ms:30).
// sync_ms:10 makes every flush take 10 ms more, as a card's synchronous
// write does on the device, where the flushes of the store are most of the
// close.
BENCHMARK(BM_CloseInProcess)
    ->ArgNames({"pause_ms", "sync_ms"})
    ->Args({0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseInProcess)
    ->ArgNames({"pause_ms", "sync_ms"})
    ->Args({30, 0})
    ->Args({30, 10})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Store, board_model, true)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Store, board_model, true)
    ->ArgName("pause_ms")
    ->Arg(30)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Store, plain, false)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Store, plain, false)
    ->ArgName("pause_ms")
    ->Arg(30)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintClose)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintClose)
    ->ArgName("pause_ms")
    ->Arg(30)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
