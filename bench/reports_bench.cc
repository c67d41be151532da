// What two long reports cost on the simulated board: the period report (177,
// kind 5) over a year of daily cycles and the control tape (58) of a cycle of
// 3000 receipts, each from the request until its whole reply was read, set
// against the time their printed bytes need on the printer's line.
//
// The board: registered on 1 January 2027 at 08:00, then 365 days of one
// cycle each (opened at 09:00, one sale of one item at 13:00, closed at
// 21:00), so that the internal storage holds the fiscalization's record and
// 365 cycle closes; then, on 1 January 2028, a cycle is opened and 3000 sales
// of one or two items (alternately) are made in it, the most a cycle takes,
// and it is left open: 4097 documents in all. Nothing is synthesized: every
// document is made by the firmware's own core worker, on a board laid out and
// run as okta-sim runs it (the same board directory, files, write-back model
// and virtual printer), from the requests the host would send, the clock set
// with command 4 before each step. Only the link is left out: the commands go
// straight to CoreWorker::dispatch. Through okta-sim the 14 000 commands
// would take at least 7 minutes of the link's 30 ms floor; here the board
// takes about 5 s on a quiet machine (a minute while others build, the
// stores' flushes waiting behind their writes). It is made once, kept under
// the temporary directory named by kBoardVersion and reused; every
// benchmark works on a copy of it.
//
// Through okta-sim, on a copy of the board:
// - BM_PeriodReport: 177 kind 5 from 1 January 00:00 to 31 December
//   23:59:59 2027 (365 cycle closes summed), after a document state query
//   (176, no document open) timed as the floor of a queued command in the
//   same rhythm.
// - BM_ControlTape: 58 of the open cycle: 3000 receipts loaded from the
//   archive and printed, one tape an iteration.
// printer_bytes is the growth of the board's printer.bin over the request,
// line_ms the time those bytes take at 57600 baud (10 bits a byte); the
// simulated printer line is a pty with no baud limit, so none of that time
// is in the measured one. log_lines counts the lines okta-sim wrote to its
// standard output (the board's stdout.log) meanwhile: the diagnostic lines
// of restoring stored documents.
//
// The parts, in this process, on a copy of the board started as okta-sim
// starts it (the printer's retry pauses off), commands handed to the
// dispatch:
// - BM_PeriodInProcess: the period report without the link; BM_SumPeriod:
//   the internal storage's sum alone.
// - BM_TapeInProcess: the tape without the link; BM_TapeLoads: only the
//   loading of the cycle's documents (index entry and loadDocument of each);
//   BM_TapePrints: only the tape's prints (every receipt's head, items,
//   totals and separator, rendered beforehand) through the board's
//   PrinterPort to the virtual printer. With log:file the firmware's
//   standard output goes to a file on the board's disk, as okta-sim's does,
//   with log:null to /dev/null. BM_DiagnosticLines: the 9000 diagnostic
//   lines a tape writes, alone, to either.
// The period report's parts run in the link's rhythm: each after 30 ms of
// idling.
//
// Every board lives under the temporary directory (TMPDIR, else /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_board.h"
#include "config/cashier.h"
#include "config/fr_settings.h"
#include "config/receipt_operation.h"
#include "config/tax_entry.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/receipt_doc.h"
#include "platform/env.h"
#include "platform/log.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "reports/reports_worker.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "sim/sim_env.h"
#include "sim/virtual_printer.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using namespace bench_board;

// Bump when the board below changes.
constexpr const char* kBoardVersion = "v1";
// The year of daily cycles. The clock cannot be set before the firmware's
// build date (command 4 answers 23): once builds are dated in it, move the
// year on and bump the version.
constexpr int kYear = 2027;
constexpr int kYearDays = 365;
constexpr int kTapeReceipts = 3000;
// The fiscalization, three documents a day, the busy cycle's open and sales.
constexpr uint32_t kDocuments = 1 + 3 * kYearDays + 1 + kTapeReceipts;

// A board time: the date and hour in the local zone, as the board's clock
// reads them.
uint32_t localTime(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;  // past the month's end normalizes into the next one
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<uint32_t>(::mktime(&t));
}

// The period the report covers: the whole year of daily cycles.
uint32_t periodFrom() {
  return localTime(kYear, 1, 1, 0);
}
uint32_t periodTo() {
  return localTime(kYear, 12, 31, 23, 59, 59);
}

// Lines in a file from a byte offset on.
int64_t linesFrom(const std::string& path, int64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// ---- requests -----------------------------------------------------------------

Bytes periodRequest() {
  Bytes parameters(1, static_cast<char>(ReportsWorker::kPeriod));
  le::putU32(parameters, periodFrom());
  le::putU32(parameters, periodTo());
  return service(parameters);
}

constexpr uint8_t kPeriodCommand = 177;
constexpr uint8_t kTapeCommand = 58;
constexpr uint8_t kDocumentState = 176;  // a queued command that does no work

const Good kGoods[] = {
    {"Молоко 3,2% 1 л", 8990, Decimal(1, 2)},      {"Хлеб бородинский", 4500, Decimal(1, 1)},
    {"Сыр российский", 79900, Decimal(1000, 350)}, {"Кефир 1% 900 г", 7490, Decimal(1, 1)},
    {"Яблоки голден", 15990, Decimal(1000, 1240)}, {"Пакет-майка", 500, Decimal(1, 1)},
    {"Чай черный 100 пак.", 24990, Decimal(1, 1)},
};
constexpr size_t kGoodCount = sizeof kGoods / sizeof kGoods[0];

bool setClock(const Send& send, uint32_t t) {
  Bytes parameters;
  le::putU32(parameters, t);
  return send(4, service(parameters)) == 0;
}

// A sale of `items` goods from the n-th on, paid exactly in cash.
bool sell(const Send& send, size_t n, size_t items) {
  if (send(21, service(Bytes(1, '\0'))) != 0) return false;
  for (size_t i = 0; i < items; ++i) {
    if (send(7, itemElement(kGoods[(n + i) % kGoodCount]).encode()) != 0) return false;
  }
  return send(22, Bytes(16, '\0')) == 0;
}

// ---- the board in this process --------------------------------------------------

// ---- the prepared board -----------------------------------------------------------

// Makes the year and the busy cycle on a new board in dir. False (with the
// step on standard error) when a command was refused.
bool makeBoard(const std::string& dir) {
  InProcessBoard board(dir, true, "/dev/null");
  if (!board.ready()) return false;
  const Send send = board.sender();
  StdoutTo log("/dev/null");
  auto fail = [](const char* step, int day) {
    std::fprintf(stderr, "reports_bench: %s refused (day %d)\n", step, day);
    return false;
  };
  if (!setClock(send, localTime(kYear, 1, 1, 8)) || !registerDevice(send)) {
    return fail("the registration", 0);
  }
  for (int day = 0; day < kYearDays; ++day) {
    if (!setClock(send, localTime(kYear, 1, 1 + day, 9)) || send(17, service()) != 0 ||
        send(18, "") != 0) {
      return fail("the cycle open", day);
    }
    if (!setClock(send, localTime(kYear, 1, 1 + day, 13)) ||
        !sell(send, static_cast<size_t>(day), 1)) {
      return fail("the sale", day);
    }
    if (!setClock(send, localTime(kYear, 1, 1 + day, 21)) || send(19, service()) != 0 ||
        send(20, "") != 0) {
      return fail("the cycle close", day);
    }
  }
  if (!setClock(send, localTime(kYear + 1, 1, 1, 9)) || send(17, service()) != 0 ||
      send(18, "") != 0) {
    return fail("the busy cycle's open", kYearDays);
  }
  for (int n = 0; n < kTapeReceipts; ++n) {
    if (!sell(send, static_cast<size_t>(n), 1 + static_cast<size_t>(n % 2))) {
      return fail("a sale of the busy cycle", kYearDays);
    }
  }
  if (FrStatus::lastDocNumber() != kDocuments || FrStatus::cycleReceipts() != kTapeReceipts ||
      InternalStorage::recordCount() != 1 + kYearDays) {
    std::fprintf(stderr, "reports_bench: the board holds %u documents, %llu storage records\n",
                 FrStatus::lastDocNumber(),
                 static_cast<unsigned long long>(InternalStorage::recordCount()));
    return false;
  }
  return true;
}

std::string boardDir() {
  return (std::filesystem::temp_directory_path() /
          ("okta-reports-bench-" + std::string(kBoardVersion)))
      .string();
}

// The prepared board: made once, then reused from its directory. Empty when
// it could not be made.
const std::string& preparedBoard() {
  static const std::string dir = [] {
    const std::string made = boardDir();
    if (std::filesystem::exists(made)) return made;
    const std::string building = testing_support::makeTempDir();
    const std::string board = building + "/board";
    const auto start = Clock::now();
    const bool built = makeBoard(board);
    // The preparation's paper is of no use to anyone.
    for (const char* name : {"/printer.bin", "/paper.txt"}) std::filesystem::remove(board + name);
    std::error_code ec;
    if (built) std::filesystem::rename(board, made, ec);
    testing_support::removeTree(building);
    if (!built || ec) {
      // Another run may have finished the same board first.
      return std::filesystem::exists(made) ? made : std::string();
    }
    std::fprintf(stderr, "reports_bench: made the %u-document board %s in %.1f s\n", kDocuments,
                 made.c_str(), secondsSince(start));
    return made;
  }();
  return dir;
}

// A copy of the prepared board in a directory of its own, removed at
// destruction.
class BoardCopy {
 public:
  BoardCopy() {
    const std::string& from = preparedBoard();
    if (from.empty()) return;
    parent_ = testing_support::makeTempDir();
    const std::string to = parent_ + "/board";
    if (testing_support::runCommand("cp -a --sparse=always " + from + " " + to).second == 0) {
      dir_ = to;
    }
  }
  ~BoardCopy() {
    if (!parent_.empty()) testing_support::removeTree(parent_);
  }
  BoardCopy(const BoardCopy&) = delete;
  BoardCopy& operator=(const BoardCopy&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // A file beside the board, on the same disk.
  std::string beside(const std::string& name) const { return parent_ + "/" + name; }

 private:
  std::string parent_;
  std::string dir_;
};

void lineCounters(benchmark::State& state, double seconds, double bytes) {
  const double line = lineMs(bytes);
  state.counters["printer_bytes"] = bytes;
  state.counters["line_ms"] = line;
  state.counters["beyond_line_ms"] = seconds * 1e3 - line;
  state.counters["per_line"] = seconds * 1e3 / line;
}

// ---- through okta-sim ------------------------------------------------------------

struct SimBoard {
  BoardCopy copy;
  std::unique_ptr<testing_support::SimProcess> sim;
  uint32_t id = 0;
  bool ready = false;

  SimBoard() {
    if (!copy.ok()) return;
    sim = std::make_unique<testing_support::SimProcess>(OKTA_SIM_BINARY, std::vector<std::string>{},
                                                        copy.dir());
    // The host line comes up before the firmware's start has ended (the
    // greeting, the printer's reset pause): the first queued command is
    // answered only after it, so one goes first, untimed.
    if (started()) ready = send(kDocumentState, "") >= 0;
  }
  ~SimBoard() { sim.reset(); }  // before the copy goes

  bool started() const { return sim && sim->started(); }
  int send(uint8_t command, const Bytes& data) {
    host::Reply reply;
    // The tape takes seconds; no reply within ten minutes is a failure.
    return sim->client.request(command, ++id, data, reply, 600000) ? static_cast<int>(reply.code)
                                                                   : -1;
  }
  std::string printerStream() const { return copy.dir() + "/printer.bin"; }
  std::string log() const { return copy.dir() + "/stdout.log"; }
};

void BM_PeriodReport(benchmark::State& state) {
  SimBoard b;
  if (!b.ready) return state.SkipWithError("okta-sim did not start on the board");
  const Bytes request = periodRequest();
  Samples reportMs, floorMs, bytes, logLines;
  for (auto _ : state) {
    auto start = Clock::now();
    b.send(kDocumentState, "");  // answers "no document open"
    floorMs.add(secondsSince(start) * 1e3);

    const int64_t before = fileSize(b.printerStream());
    const int64_t logBefore = fileSize(b.log());
    start = Clock::now();
    const int code = b.send(kPeriodCommand, request);
    const double seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the period report failed");
    state.SetIterationTime(seconds);
    reportMs.add(seconds * 1e3);
    bytes.add(static_cast<double>(fileSize(b.printerStream()) - before));
    logLines.add(static_cast<double>(linesFrom(b.log(), logBefore)));
  }
  if (reportMs.empty()) return;
  state.counters["report_p50_ms"] = reportMs.median();
  state.counters["floor_p50_ms"] = floorMs.median();
  state.counters["log_lines"] = logLines.median();
  lineCounters(state, reportMs.median() / 1e3, bytes.median());
}

void BM_ControlTape(benchmark::State& state) {
  SimBoard b;
  if (!b.ready) return state.SkipWithError("okta-sim did not start on the board");
  double bytes = 0;
  double seconds = 0;
  int64_t logLines = 0;
  int64_t logBytes = 0;
  for (auto _ : state) {
    const int64_t before = fileSize(b.printerStream());
    const int64_t logBefore = fileSize(b.log());
    const auto start = Clock::now();
    const int code = b.send(kTapeCommand, service());
    seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the control tape failed");
    state.SetIterationTime(seconds);
    bytes = static_cast<double>(fileSize(b.printerStream()) - before);
    logLines = linesFrom(b.log(), logBefore);
    logBytes = fileSize(b.log()) - logBefore;
  }
  state.counters["log_lines"] = static_cast<double>(logLines);
  state.counters["log_bytes"] = static_cast<double>(logBytes);
  lineCounters(state, seconds, bytes);
}

// ---- in this process -------------------------------------------------------------

// What restoring the tape's 4500 items writes to the firmware's standard
// output: two lines an item (the stored sum and tax amount, which are
// recomputed), 57 bytes a line on the average.
constexpr int kTapeDiagnosticLines = 9000;
constexpr size_t kDiagnosticLineBytes = 57;

// A copy of the board started in this process, its diagnostic lines in a
// file beside it or in /dev/null.
struct LocalBoard {
  BoardCopy copy;
  std::string logPath;
  std::unique_ptr<InProcessBoard> board;

  explicit LocalBoard(bool logToFile) {
    if (!copy.ok()) return;
    logPath = logToFile ? copy.beside("stdout.log") : "/dev/null";
    board = std::make_unique<InProcessBoard>(copy.dir(), true, logPath);
  }
  ~LocalBoard() { board.reset(); }  // before the copy goes

  bool ready() const { return board && board->ready() && board->worker().archive(); }
  int64_t logLines() const { return logPath == "/dev/null" ? 0 : linesFrom(logPath, 0); }
};

void BM_PeriodInProcess(benchmark::State& state) {
  LocalBoard b(true);
  if (!b.ready()) return state.SkipWithError("the board could not be started");
  InProcessBoard& board = *b.board;
  const Bytes request = periodRequest();
  StdoutTo log(b.logPath);
  Samples reportMs, bytes, prints;
  for (auto _ : state) {
    idle(30);
    const uint64_t bytesBefore = board.printer().bytesReceived();
    const uint64_t answersBefore = board.printer().answers();
    const auto start = Clock::now();
    const int code = board.send(kPeriodCommand, request);
    const double seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the period report failed");
    state.SetIterationTime(seconds);
    reportMs.add(seconds * 1e3);
    bytes.add(static_cast<double>(board.printer().bytesReceived() - bytesBefore));
    prints.add(static_cast<double>(board.printer().answers() - answersBefore));
  }
  if (reportMs.empty()) return;
  state.counters["report_p50_ms"] = reportMs.median();
  state.counters["status_queries"] = prints.median();
  lineCounters(state, reportMs.median() / 1e3, bytes.median());
}

void BM_SumPeriod(benchmark::State& state) {
  LocalBoard b(false);
  if (!b.ready()) return state.SkipWithError("the board could not be started");
  Samples sumMs;
  uint64_t records = 0;
  for (auto _ : state) {
    idle(30);
    DocDescriptor first;
    DocDescriptor last;
    GrossTotals sum;
    const auto start = Clock::now();
    const auto found = InternalStorage::sumPeriod(periodFrom(), periodTo(), first, last, sum);
    const double seconds = secondsSince(start);
    if (found != InternalStorage::RangeResult::found) return state.SkipWithError("nothing summed");
    state.SetIterationTime(seconds);
    sumMs.add(seconds * 1e3);
    records = last.cycleNumber - first.cycleNumber + 1;
  }
  if (sumMs.empty()) return;
  state.counters["sum_p50_ms"] = sumMs.median();
  state.counters["cycles"] = static_cast<double>(records);
  state.counters["storage_records"] = static_cast<double>(InternalStorage::recordCount());
}

void BM_TapeInProcess(benchmark::State& state, bool logToFile) {
  LocalBoard b(logToFile);
  if (!b.ready()) return state.SkipWithError("the board could not be started");
  InProcessBoard& board = *b.board;
  const int64_t linesBefore = b.logLines();
  StdoutTo log(b.logPath);
  double seconds = 0;
  double bytes = 0;
  double prints = 0;
  for (auto _ : state) {
    const uint64_t bytesBefore = board.printer().bytesReceived();
    const uint64_t answersBefore = board.printer().answers();
    const auto start = Clock::now();
    const int code = board.send(kTapeCommand, service());
    seconds = secondsSince(start);
    if (code != 0) return state.SkipWithError("the control tape failed");
    state.SetIterationTime(seconds);
    bytes = static_cast<double>(board.printer().bytesReceived() - bytesBefore);
    prints = static_cast<double>(board.printer().answers() - answersBefore);
  }
  std::fflush(stdout);
  state.counters["status_queries"] = prints;
  if (logToFile) {
    state.counters["log_lines"] =
        static_cast<double>(b.logLines() - linesBefore) / static_cast<double>(state.iterations());
  }
  lineCounters(state, seconds, bytes);
}

// The documents the tape of the open cycle goes through.
struct TapeRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

TapeRange tapeRange() {
  return {FrStatus::cycleOpenDocNumber() + 1, FrStatus::lastDocNumber()};
}

void BM_TapeLoads(benchmark::State& state, bool logToFile) {
  LocalBoard b(logToFile);
  if (!b.ready()) return state.SkipWithError("the board could not be started");
  ArchiveFile& archive = *b.board->worker().archive();
  const TapeRange range = tapeRange();
  const int64_t linesBefore = b.logLines();
  StdoutTo log(b.logPath);
  bool ok = true;
  Samples loadMs;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (uint32_t n = range.first; n <= range.last && ok; ++n) {
      DocDescriptor entry;
      std::shared_ptr<BaseWorkDocument> document;
      ok = archive.readEntry(n, entry) && archive.loadDocument(n, document) == rc::kOk &&
           document && document->type() == doc_type::kReceipt;
    }
    const double seconds = secondsSince(start);
    if (!ok) break;
    state.SetIterationTime(seconds);
    loadMs.add(seconds * 1e3);
  }
  std::fflush(stdout);
  if (!ok) return state.SkipWithError("a document of the cycle did not load");
  const double documents = range.last - range.first + 1;
  state.counters["documents"] = documents;
  state.counters["per_document_us"] = loadMs.median() * 1e3 / documents;
  if (logToFile) {
    state.counters["log_lines"] =
        static_cast<double>(b.logLines() - linesBefore) / static_cast<double>(state.iterations());
  }
}

// The separator the tape prints after every document: a bold, centred line
// of dashes across the paper.
Bytes separator() {
  LineFormat format;
  format.setFontSelector(0);
  format.setAttributes(LineFormat::kBold | LineFormat::kCentred);
  PrintJob job(format);
  job.addText(std::string(static_cast<size_t>(format.columns()), '-'));
  return job.render(false);
}

void BM_TapePrints(benchmark::State& state) {
  LocalBoard b(false);
  if (!b.ready()) return state.SkipWithError("the board could not be started");
  ArchiveFile& archive = *b.board->worker().archive();
  const TapeRange range = tapeRange();
  std::vector<Bytes> jobs;
  {
    StdoutTo log(b.logPath);
    const Bytes rule = separator();
    for (uint32_t n = range.first; n <= range.last; ++n) {
      std::shared_ptr<BaseWorkDocument> document;
      archive.loadDocument(n, document);
      const auto* receipt = dynamic_cast<const ReceiptDoc*>(document.get());
      if (!receipt) return state.SkipWithError("a document of the cycle did not load");
      jobs.push_back(receipt->tapeHead());
      for (const ReceiptOperation& item : receipt->items()) jobs.push_back(item.printText());
      jobs.push_back(receipt->tapeTotals());
      jobs.push_back(rule);
    }
  }
  PrinterPort& port = b.board->worker().printer();
  sim::VirtualPrinter& printer = b.board->printer();
  double seconds = 0;
  double bytes = 0;
  for (auto _ : state) {
    const uint64_t before = printer.bytesReceived();
    const auto start = Clock::now();
    for (const Bytes& job : jobs) {
      if (port.print(job) != 0) return state.SkipWithError("the printer did not answer ready");
    }
    seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    bytes = static_cast<double>(printer.bytesReceived() - before);
  }
  state.counters["prints"] = static_cast<double>(jobs.size());
  state.counters["per_print_us"] = seconds * 1e6 / static_cast<double>(jobs.size());
  lineCounters(state, seconds, bytes);
}

// The diagnostic lines alone: as many as one tape writes, of their mean
// length, through the firmware's log to a file beside the board or to
// /dev/null.
void BM_DiagnosticLines(benchmark::State& state, bool logToFile) {
  BoardCopy copy;
  if (!copy.ok()) return state.SkipWithError("no board");
  const std::string path = logToFile ? copy.beside("stdout.log") : "/dev/null";
  const std::string line(kDiagnosticLineBytes - 1, 'x');  // the line feed is added
  StdoutTo log(path);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kTapeDiagnosticLines; ++i) platform::logLine(line);
    state.SetIterationTime(secondsSince(start));
  }
  std::fflush(stdout);
  state.counters["lines"] = kTapeDiagnosticLines;
}

// A tape takes seconds: one an iteration, repetitions for the median.
BENCHMARK(BM_PeriodReport)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlTape)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeriodInProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumPeriod)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TapeInProcess, log_file, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TapeInProcess, log_null, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TapeLoads, log_file, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TapeLoads, log_null, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TapePrints)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DiagnosticLines, log_file, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DiagnosticLines, log_null, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
