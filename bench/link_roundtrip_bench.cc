// Round-trip time of one request frame through the simulated board: command
// 0x33 is answered by the link thread itself, command 5 travels through the
// transaction queue to the core thread (which answers "not served").
//
// Both threads poll: the link sleeps 10 ms before every reply; the core loop
// takes at most one transaction per 20 ms; the waiting link first looks for
// the result 20 ms after queueing it and then every 20 ms. So the floor is
// 10 ms for a direct command and 30 ms for a queued one (50 ms when the core
// loop's tick falls just after the 20 ms look).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/support/sim_process.h"

namespace {

void roundTrips(benchmark::State& state, uint8_t command) {
  testing_support::SimProcess sim{OKTA_SIM_BINARY};
  if (!sim.started()) {
    state.SkipWithError("okta-sim did not start");
    return;
  }
  const int frames = static_cast<int>(state.range(0));
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < frames; ++i) {
      host::Reply reply;
      auto start = std::chrono::steady_clock::now();
      bool ok = sim.client.request(command, static_cast<uint32_t>(i + 1), "", reply);
      auto end = std::chrono::steady_clock::now();
      if (!ok) {
        state.SkipWithError("no reply");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_ms"] = sorted[sorted.size() / 2];
    state.counters["p99_ms"] = sorted[sorted.size() * 99 / 100];
    state.counters["min_ms"] = sorted.front();
    state.counters["max_ms"] = sorted.back();
  }
}

void BM_DirectCommandRoundTrip(benchmark::State& state) {
  roundTrips(state, 0x33);
}
void BM_QueuedCommandRoundTrip(benchmark::State& state) {
  roundTrips(state, 0x05);
}

BENCHMARK(BM_DirectCommandRoundTrip)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedCommandRoundTrip)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
