#include "tests/gateway/gateway_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/cashier.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace gateway_testing {

std::string gatewayBinary() {
  return OKTA_GATEWAY_PATH;
}

std::string committedOpenApi() {
  std::ifstream in(OKTA_SOURCE_DIR "/docs/okta-gateway.openapi.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

GatewayProcess::GatewayProcess(const std::string& line, const std::string& state,
                               std::vector<std::string> extraArgs)
    : logPath_(state + ".log") {
  // The program's words: its path, after the emulator's in a cross build.
  std::vector<std::string> args;
  const std::string command = gatewayBinary();
  // Splits the configured command on spaces and skips empty words, so a prefix such as an emulator
  // becomes its own argument: "EMU /b/okta-gateway" gives {"EMU", "/b/okta-gateway"}.
  for (size_t start = 0, end = 0; start < command.size(); start = end + 1) {
    end = command.find(' ', start);
    if (end == std::string::npos) end = command.size();
    if (end > start) args.push_back(command.substr(start, end - start));
  }
  // With port 0, the system picks a free port. The extra arguments follow these defaults.
  args.insert(args.end(), {"--port", line, "--state", state, "--http", "127.0.0.1:0"});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ::unlink(logPath_.c_str());
  pid_ = testing_support::spawnLogged(std::move(args), logPath_, logPath_);
  if (pid_ < 0) return;
  // "okta-gateway: listening on http://HOST:PORT/"
  const std::string banner = "listening on http://";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = log();
    const size_t at = text.find(banner);
    const size_t end = at == std::string::npos ? at : text.find("/\n", at);
    if (end != std::string::npos) {
      port_ = std::stoi(text.substr(text.rfind(':', end) + 1));
      return;
    }
    int status = 0;
    // A child that exits before the banner leaves port_ at 0, so started() is false while its log
    // can still be read. After the 10 s deadline the child keeps running with port_ at 0, and the
    // destructor ends it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

GatewayProcess::~GatewayProcess() {
  stop();
}

std::string GatewayProcess::log() const {
  std::ifstream in(logPath_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

HttpAnswer fromResult(const httplib::Result& result) {
  HttpAnswer out;
  // A failed connection leaves status at 0 and body null.
  if (!result) return out;
  out.status = result->status;
  out.text = result->body;
  // The parse throws no exceptions: a body that is not JSON becomes null, and text keeps it as it
  // came.
  out.body = nlohmann::json::parse(result->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  out.replayed = result->has_header("Idempotent-Replayed");
  return out;
}

}  // namespace

HttpAnswer GatewayProcess::get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  return fromResult(client.Get(path));
}

HttpAnswer GatewayProcess::post(const std::string& path, const std::string& body,
                                const std::string& key) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  httplib::Headers headers;
  if (!key.empty()) headers.emplace("Idempotency-Key", key);
  return fromResult(client.Post(path, headers, body, "application/json"));
}

std::optional<int> GatewayProcess::waitExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Returns the exit code for a normal exit, otherwise 128 plus the signal number, so SIGTERM
      // gives 143. pid_ is cleared, so a later stop does nothing.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void GatewayProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to 5 s to end the child. waitExit clears pid_ when it does; otherwise SIGKILL
  // and a blocking wait reap it.
  if (!waitExit(5000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// withCashier("\"amount\": 0") gives {"cashier":5,"password":7319,"amount": 0}; an empty rest adds
// no comma.
std::string withCashier(const std::string& rest) {
  return "{\"cashier\":" + std::to_string(kCashier) + ",\"password\":" + std::to_string(kPassword) +
         (rest.empty() ? "" : "," + rest) + "}";
}

bool prepareBoard(const std::string& dir, bool openCycle) {
  // Runs its own simulator on dir and drives okta-host on its host line as cashier 20 with the
  // factory service password. Output is discarded, and the first step that exits non-zero makes
  // the function return false.
  testing_support::SimProcess sim{OKTA_SIM_BINARY, {}, dir};
  if (!sim.started()) return false;
  sim.client.close();
  const std::string host = std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() +
                           " --cashier 20 --password " + std::to_string(factoryServicePassword()) +
                           " ";
  const char* const steps[] = {
      "set-serial 0123456789",
      "fiscalize --fiscal-number 9999078900012345 --inn 770123456789 --user 'ООО Ромашка' "
      "--place 'Магазин №1' --address 'г. Москва, ул. Тверская, 1' --tax '1:included:20:НДС 20%'",
      "cashier-write 5 --name Иванова --password 7319 --rights 0x0013",
  };
  for (const char* step : steps) {
    if (testing_support::runCommand(host + step + " >/dev/null 2>&1").second != 0) return false;
  }
  // cycle-open runs only when openCycle is set, and only after the cashier has been written.
  if (openCycle && testing_support::runCommand(host + "cycle-open >/dev/null 2>&1").second != 0) {
    return false;
  }
  return true;
}

nlohmann::json archiveJson(const std::string& board, const std::string& command) {
  const auto [out, status] = testing_support::runCommand(
      std::string(OKTA_ARCHIVE_BINARY) + " " + board + " " + command + " --json 2>/dev/null");
  // stderr is dropped, and output that is not JSON gives a null value rather than an exception.
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

int receiptsWithTotal(const std::string& board, int64_t kopecks) {
  const nlohmann::json list = archiveJson(board, "list");
  int n = 0;
  // Returns -1 when the listing has no documents, so a failed archive read differs from zero
  // matches. Otherwise it counts documents of type 3 whose total equals kopecks.
  if (!list.is_object() || !list.contains("documents")) return -1;
  for (const auto& d : list["documents"]) {
    if (d.value("type", 0) == 3 && d.value("total", int64_t{-1}) == kopecks) ++n;
  }
  return n;
}

}  // namespace gateway_testing
