// Round-trip time of one request frame through the simulated board: command
// 0x33 is answered by the link thread itself, command 5 travels through the
// transaction queue to the core thread (which answers "not served"). And the
// host-side time of a burst of queued commands sent back to back, each after
// the reply to the one before, as a checkout sends the items of a receipt.
//
// The link sleeps 10 ms before every reply, which is the floor of both. A
// queued command adds the hand-over between the threads; the core loop takes
// two transactions at least 20 ms apart, so in a burst the core's spacing,
// not the link's pause, sets the pace.
//
// The TCP variants send the same frames over okta-sim's TCP line (--tcp)
// instead of its pty, in the same run, for a side-by-side comparison.
//
// LINK_BENCH_SIM names another okta-sim binary to measure (say, one built
// from an earlier commit); by default the one built with this benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_process.h"

namespace {

std::string simBinary() {
  const char* other = std::getenv("LINK_BENCH_SIM");
  return other != nullptr && *other != '\0' ? other : OKTA_SIM_BINARY;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["min_ms"] = ms.front();
  state.counters["max_ms"] = ms.back();
}

// Sends `count` requests of the command one after another; false when one
// got no reply.
bool requests(host::Client& client, uint8_t command, int count, uint32_t& id) {
  for (int i = 0; i < count; ++i) {
    host::Reply reply;
    if (!client.request(command, ++id, "", reply)) return false;
  }
  return true;
}

// range(0) timed groups of range(1) requests of the command each, with
// range(2) ms of untimed silence on the line before each group; over the
// pty, or over the TCP line.
void timedGroups(benchmark::State& state, uint8_t command, bool tcp = false) {
  testing_support::SimProcess sim{
      simBinary(),
      tcp ? std::vector<std::string>{"--tcp", "127.0.0.1:0"} : std::vector<std::string>{}};
  if (!sim.started()) {
    state.SkipWithError("okta-sim did not start");
    return;
  }
  host::Client tcpClient;
  host::Client& client = tcp ? tcpClient : sim.client;
  if (tcp) {
    const std::string marker = "okta-sim: tcp line ";
    if (!sim.waitForOutput(marker)) {
      state.SkipWithError("okta-sim gave no TCP line");
      return;
    }
    const std::string out = sim.output();
    const size_t at = out.find(marker) + marker.size();
    if (!tcpClient.open("tcp://" + out.substr(at, out.find('\n', at) - at))) {
      state.SkipWithError("cannot connect to the TCP line");
      return;
    }
  }
  const int groups = static_cast<int>(state.range(0));
  const int perGroup = static_cast<int>(state.range(1));
  const auto gap = std::chrono::milliseconds(state.range(2));
  uint32_t id = 0;
  // One untimed request first: the device's first answer comes only once its
  // startup (greeting on the printer included) is over.
  if (!requests(client, command, 1, id)) {
    state.SkipWithError("no reply");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < groups; ++i) {
      std::this_thread::sleep_for(gap);
      auto start = std::chrono::steady_clock::now();
      bool ok = requests(client, command, perGroup, id);
      auto end = std::chrono::steady_clock::now();
      if (!ok) {
        state.SkipWithError("no reply");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    report(state, ms);
  }
}

void BM_DirectCommandRoundTrip(benchmark::State& state) {
  timedGroups(state, 0x33);
}
void BM_QueuedCommandRoundTrip(benchmark::State& state) {
  timedGroups(state, 0x05);
}
void BM_DirectCommandRoundTripTcp(benchmark::State& state) {
  timedGroups(state, 0x33, true);
}
void BM_QueuedCommandRoundTripTcp(benchmark::State& state) {
  timedGroups(state, 0x05, true);
}
// Each timed group is one burst: the 52 queued commands of a 50-item receipt
// are about this.
void BM_QueuedBurst(benchmark::State& state) {
  timedGroups(state, 0x05);
}

// gap_ms 0: each request right after the reply before it; 30: each request
// reaches a device that has been idle for longer than the core's spacing.
BENCHMARK(BM_DirectCommandRoundTrip)
    ->ArgNames({"frames", "per", "gap_ms"})
    ->Args({500, 1, 0})
    ->Args({500, 1, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedCommandRoundTrip)
    ->ArgNames({"frames", "per", "gap_ms"})
    ->Args({500, 1, 0})
    ->Args({500, 1, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectCommandRoundTripTcp)
    ->ArgNames({"frames", "per", "gap_ms"})
    ->Args({500, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedCommandRoundTripTcp)
    ->ArgNames({"frames", "per", "gap_ms"})
    ->Args({500, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedBurst)
    ->ArgNames({"bursts", "commands", "gap_ms"})
    ->Args({20, 50, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
