// okta-gateway: the device over HTTP and JSON (gateway/gateway.h tells
// how documents are kept exactly once, gateway/http_api.h what guards the
// endpoints).
//
//   okta-gateway --port board/host.tty [--http 127.0.0.1:8080] [--state DIR]
//                [--token-file FILE] [--archive BOARD] [--timeout MS]
//
// It prints "okta-gateway: listening on http://HOST:PORT/" once it serves,
// one line per request after, and ends with status 0 on SIGINT or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/http_api.h"

namespace {

gateway::HttpApi* running = nullptr;

void stopServing(int) {
  // httplib's stop() only shuts the listening socket and flags the loop:
  // no allocation, no lock the interrupted thread could hold.
  if (running) running->stop();
}

// The token: the file's first line, without its line end.
bool readToken(const std::string& path, std::string& token, std::string& why) {
  std::ifstream in(path);
  if (!in || !std::getline(in, token)) {
    why = "--token-file: cannot read " + path;
    return false;
  }
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.size() < 16) {
    why = "--token-file: the token must be at least 16 characters";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"okta-gateway: the device over HTTP and JSON, fiscal documents stored exactly once.",
               "okta-gateway"};
  gateway::Options options;
  options.state = "okta-gateway.state";
  std::string http = "127.0.0.1:8080", tokenFile;
  app.add_option("--port", options.port,
                 "the device's line: a serial device, a board's host.tty, or tcp://HOST:PORT")
      ->required()
      ->option_text("PATH");
  app.add_option("--http", http,
                 "where to listen (default 127.0.0.1:8080; port 0: any free one); another "
                 "address than loopback needs --token-file")
      ->option_text("HOST:PORT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--token-file", tokenFile,
                 "a file whose first line is the token every request must carry "
                 "(Authorization: Bearer TOKEN)")
      ->option_text("FILE");
  app.add_option("--state", options.state,
                 "the folder of the Idempotency-Key outcomes and the document in flight "
                 "(default okta-gateway.state)")
      ->option_text("DIR");
  app.add_option("--archive", options.archive,
                 "a board folder or archive file to read documents from (GET /documents/N)")
      ->option_text("BOARD");
  app.add_option("--timeout", options.timeoutMs, "how long to wait for a reply (default 30000)")
      ->option_text("MS")
      ->check(CLI::Range(1, 3600000));
  app.add_option("--recovery-wait", options.recoveryWaitMs,
                 "how long a request waits for a device that stopped answering (default 15000)")
      ->option_text("MS")
      ->check(CLI::Range(0, 3600000));
  app.add_option("--die-after-store", options.dieAfterStore,
                 "for tests: end (status 137) right after the N-th stored document's close "
                 "reply, before writing or answering anything")
      ->option_text("N")
      ->group("");
  CLI11_PARSE(app, argc, argv);

  gateway::HttpOptions httpOptions;
  std::string why;
  if (!gateway::parseListenAddress(http, httpOptions.host, httpOptions.port, why) ||
      (!tokenFile.empty() && !readToken(tokenFile, httpOptions.token, why))) {
    std::cerr << "okta-gateway: " << why << "\n";
    return 2;
  }
  gateway::Gateway gw(options, std::cerr);
  if (!gw.start(why)) {
    std::cerr << "okta-gateway: " << why << "\n";
    return 1;
  }
  gateway::HttpApi api(gw, httpOptions, std::cerr);
  int port = 0;
  if (!api.bind(port, why)) {
    std::cerr << "okta-gateway: " << why << "\n";
    return 1;
  }
  running = &api;
  struct sigaction stop {};
  stop.sa_handler = stopServing;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const bool v6 = httpOptions.host.find(':') != std::string::npos;
  std::cout << "okta-gateway: listening on http://" << (v6 ? "[" : "") << httpOptions.host
            << (v6 ? "]" : "") << ":" << port << "/" << std::endl;
  api.listen();
  running = nullptr;
  return 0;
}
