// okta-gateway against okta-host on the same board in one run.
//
// BM_ReceiptSideBySide: one sale (one item, paid in cash with change) made
// in turn three ways, interleaved so that the board, its archive and the
// machine's load are the same for each: through okta-host's client library
// (the frames `okta-host receipt` sends: open 21, item 7, close 22), through
// the okta-host program (a process per receipt, as a shell script would),
// and through okta-gateway over HTTP with an Idempotency-Key (which adds the
// status and counter reads that make the receipt findable after a failure,
// the document state before the close, and the durable writes of its
// state). Counters: the median and 90th percentile of each way in ms, and
// the host line's requests per receipt, counted in okta-sim's frame trace.
//
// BM_ConcurrentClients/N: N HTTP clients at once, each sending requests back
// to back for a fixed time (/status, or sales): requests per second, and
// the fewest and most any client got through with its slowest wait, so that
// a client left waiting while others are served shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/cashier.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"
#include "tests/gateway/gateway_process.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using gateway_testing::GatewayProcess;

const std::string kSale =
    gateway_testing::withCashier(R"("items": [{"name": "Хлеб", "price": "45.90"}], "cash": 50)");

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}

// A registered board with an open cycle, okta-sim on it writing its frame
// trace, and okta-gateway in front; all removed at the end.
struct Bench {
  std::string dir = testing_support::makeTempDir();
  std::unique_ptr<testing_support::SimProcess> sim;
  std::unique_ptr<GatewayProcess> gateway;

  bool start() {
    if (!gateway_testing::prepareBoard(dir + "/board", true)) return false;
    sim = std::make_unique<testing_support::SimProcess>(
        OKTA_SIM_BINARY, std::vector<std::string>{"--trace-file", dir + "/trace"}, dir + "/board");
    if (!sim->started()) return false;
    gateway = std::make_unique<GatewayProcess>(sim->hostTty(), dir + "/state");
    return gateway->started() && gateway->get("/status").status == 200;
  }
  ~Bench() {
    gateway.reset();
    sim.reset();
    testing_support::removeTree(dir);
  }
  // Requests the host line carried so far.
  size_t requests() const {
    std::ifstream in(dir + "/trace");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    size_t n = 0;
    for (size_t at = text.find(" host>dev "); at != std::string::npos;
         at = text.find(" host>dev ", at + 1)) {
      ++n;
    }
    return n;
  }
};

// The sale over okta-host's client: open, the item, the close.
bool saleThroughClient(host::Client& client, uint32_t& id) {
  Bytes auth(1, static_cast<char>(gateway_testing::kCashier));
  le::putU32(auth, gateway_testing::kPassword);
  TlvList item{Tlv(11030, std::string_view(toCp866("Хлеб"))), Tlv(11079, uint64_t{4590}),
               Tlv(11023, Decimal(1, 1)), Tlv(11199, uint8_t{1})};
  Bytes close;
  le::put<int64_t>(close, 5000);
  le::put<int64_t>(close, 0);
  host::Reply reply;
  return client.request(21, ++id, auth + Bytes(1, '\0'), reply) && reply.code == 0 &&
         client.request(7, ++id, Tlv(11059, item).encode(), reply) && reply.code == 0 &&
         client.request(22, ++id, close, reply) && reply.code == 0;
}

void BM_ReceiptSideBySide(benchmark::State& state) {
  Bench bench;
  if (!bench.start()) {
    state.SkipWithError("the board, okta-sim or okta-gateway did not start");
    return;
  }
  const std::string hostCommand = std::string(OKTA_HOST_BINARY) + " --port " +
                                  bench.sim->hostTty() + " --cashier 5 --password " +
                                  std::to_string(gateway_testing::kPassword) +
                                  " receipt --item 'Хлеб;45.90' --cash 50 >/dev/null";
  const int receipts = static_cast<int>(state.range(0));
  std::vector<double> client, program, gateway;
  size_t clientRequests = 0, programRequests = 0, gatewayRequests = 0;
  uint32_t id = 1000;
  for (auto _ : state) {
    for (int i = 0; i < receipts; ++i) {
      size_t before = bench.requests();
      auto start = Clock::now();
      if (!saleThroughClient(bench.sim->client, id)) {
        state.SkipWithError("a sale through the client was refused");
        return;
      }
      client.push_back(msSince(start));
      bench.sim->client.close();  // the line is the gateway's again
      clientRequests += bench.requests() - before;

      before = bench.requests();
      start = Clock::now();
      if (testing_support::runCommand(hostCommand).second != 0) {
        state.SkipWithError("a sale through okta-host was refused");
        return;
      }
      program.push_back(msSince(start));
      programRequests += bench.requests() - before;

      before = bench.requests();
      start = Clock::now();
      const auto answer = bench.gateway->post(
          "/receipt", kSale, "bench-" + std::to_string(id) + "-" + std::to_string(i));
      if (answer.status != 200) {
        state.SkipWithError("a sale through the gateway was refused");
        return;
      }
      gateway.push_back(msSince(start));
      gatewayRequests += bench.requests() - before;
      bench.sim->client.open(bench.sim->hostTty());
    }
  }
  const double n = static_cast<double>(client.size());
  state.counters["client_median_ms"] = percentile(client, 50);
  state.counters["client_p90_ms"] = percentile(client, 90);
  state.counters["program_median_ms"] = percentile(program, 50);
  state.counters["program_p90_ms"] = percentile(program, 90);
  state.counters["gateway_median_ms"] = percentile(gateway, 50);
  state.counters["gateway_p90_ms"] = percentile(gateway, 90);
  state.counters["gateway_over_client"] = percentile(gateway, 50) / percentile(client, 50);
  state.counters["gateway_over_program"] = percentile(gateway, 50) / percentile(program, 50);
  state.counters["client_requests"] = clientRequests / n;
  state.counters["program_requests"] = programRequests / n;
  state.counters["gateway_requests"] = gatewayRequests / n;
}
BENCHMARK(BM_ReceiptSideBySide)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(0) clients for range(1) seconds; range(2) 0 for /status, 1 for sales.
void BM_ConcurrentClients(benchmark::State& state) {
  Bench bench;
  if (!bench.start()) {
    state.SkipWithError("the board, okta-sim or okta-gateway did not start");
    return;
  }
  bench.sim->client.close();
  const int clients = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(state.range(1));
  const bool sales = state.range(2) != 0;
  std::vector<int> done(clients, 0);
  std::vector<double> slowest(clients, 0);
  std::atomic<int> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        while (Clock::now() - start < duration) {
          const auto sent = Clock::now();
          const auto answer =
              sales ? bench.gateway->post("/receipt", kSale) : bench.gateway->get("/status");
          if (answer.status != 200) ++failed;
          slowest[c] = std::max(slowest[c], msSince(sent));
          ++done[c];
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds = msSince(start) / 1000;
  }
  int total = 0;
  for (int d : done) total += d;
  state.counters["requests_per_s"] = total / seconds;
  state.counters["fewest_by_a_client"] = *std::min_element(done.begin(), done.end());
  state.counters["most_by_a_client"] = *std::max_element(done.begin(), done.end());
  state.counters["slowest_wait_ms"] = *std::max_element(slowest.begin(), slowest.end());
  state.counters["failed"] = failed.load();
}
BENCHMARK(BM_ConcurrentClients)
    ->Args({1, 10, 0})
    ->Args({8, 10, 0})
    ->Args({1, 20, 1})
    ->Args({8, 20, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
