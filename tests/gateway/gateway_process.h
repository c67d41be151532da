// Runs okta-gateway for a system test: on a device line, with a state
// folder, listening on a free loopback port; HTTP requests to it through
// cpp-httplib's client. The process is ended at destruction.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_testing {

// One HTTP answer: its status, the body parsed (null when not JSON) and
// its headers that matter here.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  nlohmann::json body;
  std::string text;  // the body as it came
  bool replayed = false;
};

class GatewayProcess {
 public:
  // Starts okta-gateway --port line --state state --http 127.0.0.1:0 and
  // the extra arguments; logs go to state + ".log".
  GatewayProcess(const std::string& line, const std::string& state,
                 std::vector<std::string> extraArgs = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string log() const;

  HttpAnswer get(const std::string& path) const;
  // A POST of a JSON body; key empty: no Idempotency-Key.
  HttpAnswer post(const std::string& path, const std::string& body,
                  const std::string& key = "") const;
  // Waits for the process to end by itself; its exit status, or nothing
  // after timeoutMs.
  std::optional<int> waitExit(int timeoutMs);
  // SIGTERM, then SIGKILL; waits.
  void stop();

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The okta-gateway program's path in this build.
std::string gatewayBinary();
// The OpenAPI description committed in docs/.
std::string committedOpenApi();

// The cashier the tests sell as: number 5, with every right a day needs and
// a password that no other number in a log could be mistaken for.
inline constexpr int kCashier = 5;
inline constexpr uint32_t kPassword = 7319;
// {"cashier": 5, "password": 7319, ...rest}: rest without its braces.
std::string withCashier(const std::string& rest = "");

// Lays out a board in dir whose device is registered (factory number,
// fiscalization with VAT 20 % as tax 1: document 1) and has the cashier
// above; with an open cycle (document 2) when openCycle. Runs okta-sim and
// okta-host; false when a step failed.
bool prepareBoard(const std::string& dir, bool openCycle);

// okta-archive BOARD COMMAND --json, parsed; null when it gave no JSON.
nlohmann::json archiveJson(const std::string& board, const std::string& command);
// The receipts of the archive's list with this total in kopecks.
int receiptsWithTotal(const std::string& board, int64_t kopecks);

}  // namespace gateway_testing
