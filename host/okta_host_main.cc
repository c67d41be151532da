// okta-host: talks to the device (or the simulated board) over a serial line.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "host/cli.h"

namespace {

std::vector<const std::vector<host::CliCommand>*> groups() {
  return {&host::linkCommands(),   &host::printerCommands(),  &host::configCommands(),
          &host::deviceCommands(), &host::documentCommands(), &host::reportCommands()};
}

void usage(std::ostream& out) {
  out << "usage: okta-host --port PATH [--json] [--id N] [--timeout MS]\n"
         "                 [--cashier N --password P] COMMAND [ARGS]\n\ncommands:\n";
  for (const auto* group : groups()) {
    for (const auto& c : *group) {
      std::string head = c.name + (c.usage.empty() ? "" : " " + c.usage);
      out << "  " << head << std::string(head.size() < 34 ? 34 - head.size() : 1, ' ') << c.help
          << "\n";
    }
  }
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  host::Client client;
  host::CliContext ctx{client, std::cout, std::cerr};
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t v = 0;
    auto value = [&](uint64_t max) {
      if (i + 1 >= argc || !parseNumber(argv[i + 1], max, v)) {
        std::cerr << a << ": needs a number up to " << max << "\n";
        std::exit(2);
      }
      ++i;
      return v;
    };
    if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--json") {
      ctx.json = true;
    } else if (a == "--id") {
      ctx.id = static_cast<uint32_t>(value(0xFFFFFFFF));
    } else if (a == "--timeout") {
      ctx.timeoutMs = static_cast<int>(value(3600000));
    } else if (a == "--cashier") {
      ctx.cashier = static_cast<uint8_t>(value(255));
    } else if (a == "--password") {
      ctx.password = static_cast<uint32_t>(value(0xFFFFFFFF));
    } else if (a == "-h" || a == "--help") {
      usage(std::cout);
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc || port.empty()) {
    usage(std::cerr);
    return 2;
  }
  const std::string name = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  for (const auto* group : groups()) {
    for (const auto& c : *group) {
      if (c.name != name) continue;
      if (!client.open(port)) {
        std::cerr << "cannot open " << port << "\n";
        return 2;
      }
      return c.run(ctx, args);
    }
  }
  std::cerr << "unknown command: " << name << "\n";
  usage(std::cerr);
  return 2;
}
