// What a 2 KB print job costs in PrinterPort::print on the simulated board,
// beyond moving its bytes. PrinterPort runs against the board's virtual
// printer (a pty and its printer thread) on a temporary board.
//
// A pty moves bytes at memory speed, whatever baud rate the line is set to,
// so the raw write of the job (BM_JobBytesOnly) is almost free here; on the
// real UART at 57600 baud (10 bits a byte) the same 2048 bytes take about
// 356 ms. What print adds is three settings writes (10 bytes) before the job
// and one status request after it, whose answer must come back from the
// printer thread: BM_Print minus BM_JobBytesOnly, made up of
// BM_ApplySettings and BM_StatusRoundTrip; BM_PrintPhases times the three
// steps of print one by one in the same run (beyond_transfer_us).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/paths.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "printing/printer_port.h"
#include "sim/virtual_printer.h"
#include "tests/support/fake_env.h"

namespace {

// A job of 2048 rendered bytes: command prefix, 45-byte lines, one cut.
Bytes twoKilobyteJob() {
  PrintJob job;
  std::string line(44, 'x');
  while (job.render(true).size() + line.size() + 1 <= 2048) job.addText(line);
  Bytes bytes = job.render(true);
  bytes.insert(bytes.size() - 6, std::string(2048 - bytes.size(), 'y'));
  return bytes;
}

struct Bench {
  testing_support::FakeEnv board;
  sim::VirtualPrinter printer{board.root()};
  PrinterPort port{std::string(paths::kPrinterTty)};
  bool ready = false;

  Bench() {
    board.makeDirectory("/dev");
    std::string error;
    ready = printer.start(error);
    port.ensureOpen();
    ready = ready && port.initialize() == 0;
  }
};

void BM_Print(benchmark::State& state) {
  Bench b;
  const Bytes job = twoKilobyteJob();
  if (!b.ready) return state.SkipWithError("no printer");
  for (auto _ : state) {
    if (b.port.print(job) != 0) return state.SkipWithError("print failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
  state.counters["job_bytes"] = static_cast<double>(job.size());
}

// The three steps of print, timed one by one in the same run: the settings
// writes, the write of the job's bytes and the status round trip.
void BM_PrintPhases(benchmark::State& state) {
  Bench b;
  const Bytes job = twoKilobyteJob();
  if (!b.ready) return state.SkipWithError("no printer");
  using Clock = std::chrono::steady_clock;
  double settings = 0, bytes = 0, status = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.port.applySettings();
    const auto t1 = Clock::now();
    b.port.writeRaw(job);
    const auto t2 = Clock::now();
    if (b.port.queryStatus() != 0) return state.SkipWithError("no answer");
    const auto t3 = Clock::now();
    settings += std::chrono::duration<double, std::micro>(t1 - t0).count();
    bytes += std::chrono::duration<double, std::micro>(t2 - t1).count();
    status += std::chrono::duration<double, std::micro>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["settings_us"] = settings / n;
  state.counters["job_bytes_us"] = bytes / n;
  state.counters["status_us"] = status / n;
  state.counters["beyond_transfer_us"] = (settings + status) / n;
}

void BM_JobBytesOnly(benchmark::State& state) {
  Bench b;
  const Bytes job = twoKilobyteJob();
  if (!b.ready) return state.SkipWithError("no printer");
  int n = 0;
  for (auto _ : state) {
    b.port.writeRaw(job);
    // Let the printer drain the pty now and then (outside the timing), so
    // the writes never wait for room.
    if (++n % 16 == 0) {
      state.PauseTiming();
      b.port.queryStatus();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
}

void BM_ApplySettings(benchmark::State& state) {
  Bench b;
  if (!b.ready) return state.SkipWithError("no printer");
  int n = 0;
  for (auto _ : state) {
    b.port.applySettings();
    if (++n % 1024 == 0) {
      state.PauseTiming();
      b.port.queryStatus();
      state.ResumeTiming();
    }
  }
}

void BM_StatusRoundTrip(benchmark::State& state) {
  Bench b;
  if (!b.ready) return state.SkipWithError("no printer");
  for (auto _ : state) {
    if (b.port.queryStatus() != 0) return state.SkipWithError("no answer");
  }
}

// The waits are off the CPU, so wall-clock time is what counts.
BENCHMARK(BM_Print)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintPhases)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobBytesOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplySettings)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
