// What the frame trace costs. BM_TraceExchange: the trace's own work for one
// request and its reply (reassembly, names, the line in hexadecimal, the
// flushed write), to a file and to memory, with the reply's data sizes of a
// version answer and of a long report record. BM_RoundTrip: the link round
// trip of command 0x33 through the simulated board from the host's side,
// with the host client's trace writing to a file and without it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/frame_codec.h"
#include "host/frame_trace.h"
#include "tests/support/sim_process.h"

namespace {

Bytes replyFrame(uint32_t id, size_t dataSize) {
  Bytes body(1, '\0');
  le::putU32(body, id);
  body.append(dataSize, '\x5a');
  return host::encodeFrame(body);
}

std::string tempPath() {
  return "/tmp/trace_bench." + std::to_string(::getpid()) + ".log";
}

// range(0): 1 writes to a file, 0 to memory; range(1): reply data bytes.
void BM_TraceExchange(benchmark::State& state) {
  const bool toFile = state.range(0) != 0;
  const size_t dataSize = static_cast<size_t>(state.range(1));
  const std::string path = tempPath();
  std::ofstream file;
  std::ostringstream memory;
  std::ostream* out = &memory;
  if (toFile) {
    file.open(path);
    out = &file;
  }
  host::FrameTrace trace(*out);
  uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    const Bytes request = host::encodeRequest(0x33, id, {});
    const Bytes reply = replyFrame(id, dataSize);
    trace.hostToDevice(request);
    trace.deviceToHost(reply);
    if (!toFile && memory.tellp() > (1 << 24)) memory.str({});
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one request and its reply");
  if (toFile) ::unlink(path.c_str());
}
BENCHMARK(BM_TraceExchange)
    ->ArgNames({"file", "reply_data"})
    ->Args({1, 3})
    ->Args({0, 3})
    ->Args({1, 1024})
    ->Args({1, 4000})
    ->Unit(benchmark::kMicrosecond);

// range(0) frames, every other one with the client's trace writing to a
// file: alternating on one device keeps the machine's drift out of the
// comparison.
void BM_RoundTrip(benchmark::State& state) {
  testing_support::SimProcess sim{OKTA_SIM_BINARY};
  if (!sim.started()) {
    state.SkipWithError("okta-sim did not start");
    return;
  }
  const std::string path = tempPath();
  std::ofstream file(path);
  host::FrameTrace trace(file);
  host::Reply reply;
  uint32_t id = 0;
  // The first answer comes once the device's start is over; not timed.
  if (!sim.client.request(0x33, ++id, "", reply)) {
    state.SkipWithError("no reply");
    return;
  }
  std::vector<double> plain, traced;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      const bool tracing = i % 2 == 1;
      sim.client.setTrace(tracing ? &trace : nullptr);
      const auto start = std::chrono::steady_clock::now();
      if (!sim.client.request(0x33, ++id, "", reply)) {
        state.SkipWithError("no reply");
        return;
      }
      const auto end = std::chrono::steady_clock::now();
      (tracing ? traced : plain)
          .push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  sim.client.setTrace(nullptr);
  for (auto* ms : {&plain, &traced}) std::sort(ms->begin(), ms->end());
  const auto mean = [](const std::vector<double>& ms) {
    double sum = 0;
    for (double v : ms) sum += v;
    return sum / static_cast<double>(ms.size());
  };
  state.counters["plain_median_ms"] = plain[plain.size() / 2];
  state.counters["traced_median_ms"] = traced[traced.size() / 2];
  state.counters["plain_mean_ms"] = mean(plain);
  state.counters["traced_mean_ms"] = mean(traced);
  ::unlink(path.c_str());
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"frames"})
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
