// okta-host: talks to the device (or the simulated board) over a serial line.
//
// Every outcome ends in one exit status (host::ExitStatus) and, with --json,
// in one JSON object on standard output that begins with "code", "meaning"
// and "id" (host::jsonAnswer): the device's answer, or an object with
// "code": null that says why there is none.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/frame_trace.h"

namespace {

constexpr const char* kExitCodes =
    "exit status:\n"
    "  0  the device answered 0 (done)\n"
    "  1  the device answered another code; it is shown with its meaning\n"
    "  2  usage error: the command line is wrong and nothing was sent\n"
    "  3  line error: the line cannot be opened, no reply came in time, or the\n"
    "     reply cannot be read\n"
    "With --json every outcome is one JSON object on standard output; it begins\n"
    "with \"code\", \"meaning\" and \"id\" (the request's transaction id). When the\n"
    "device gave no answer \"code\" is null and \"exit\", \"error\" and \"message\"\n"
    "say why.\n";

std::vector<const std::vector<host::CliCommand>*> groups() {
  return {&host::linkCommands(),   &host::printerCommands(),  &host::configCommands(),
          &host::deviceCommands(), &host::documentCommands(), &host::reportCommands(),
          &host::replayCommands()};
}

// The command table as the help shows it.
std::string commandList() {
  std::string out = "commands (okta-host COMMAND --help tells more):\n";
  for (const auto* group : groups()) {
    for (const auto& c : *group) {
      const std::string head = c.name + (c.usage.empty() ? "" : " " + c.usage);
      out += "  " + head + std::string(head.size() < 34 ? 34 - head.size() : 1, ' ') + c.help +
             (c.needsCashier ? " [cashier]" : "") + "\n";
    }
  }
  return out + "[cashier]: give --cashier N --password P\n";
}

// Writes what the command produced; with --json a failure without an
// answer becomes one JSON object as well, in the envelope of an answer:
// "code" null, "meaning" the kind of failure, "id" the request's (null when
// the command line could not be read far enough to know it).
int finish(bool json, std::optional<uint32_t> id, int status, const std::string& out,
           const std::string& err) {
  if (!json || !out.empty() || status == host::kExitOk) {
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
    return status;
  }
  std::string message = err;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  const char* kind = status == host::kExitUsage  ? "usage"
                     : status == host::kExitLine ? "line"
                                                 : "device";
  const char* meaning = status == host::kExitUsage  ? "usage error"
                        : status == host::kExitLine ? "line error"
                                                    : "refused by the device";
  // The message may hold bytes of an argument that are not UTF-8.
  const std::string members =
      "\"exit\":" + std::to_string(status) + ",\"error\":" + host::jsonString(kind) +
      ",\"message\":" +
      nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::cout << host::jsonAnswer(std::nullopt, meaning, id, members) << "\n" << std::flush;
  return status;
}

// A transaction id other than 0 (which asks the device to pick one).
uint32_t randomId() {
  std::random_device source;
  std::uniform_int_distribution<uint32_t> any(1, 0xFFFFFFFF);
  return any(source);
}

}  // namespace

int main(int argc, char** argv) {
  std::ostringstream out, err;
  host::Client client;
  host::CliContext ctx{client, out, err};

  CLI::App app{"okta-host: talks to the device (or a simulated board) over a serial line.",
               "okta-host"};
  app.footer(commandList() + "\n" + kExitCodes);
  app.require_subcommand(0, 1);
  std::string id, timeout, cashier, password;
  app.add_option("--port", ctx.port,
                 "the serial line, e.g. board/host.tty, or tcp://HOST:PORT for a host line "
                 "served over TCP (okta-sim --tcp)")
      ->option_text("PATH");
  app.add_flag("--json", ctx.json, "answer with one JSON object");
  app.add_option("--id", id,
                 "the request's transaction id (default: a random one; 0: the device picks "
                 "one, and a late reply to an earlier request cannot be told from its own)")
      ->option_text("N")
      ->check(host::numberFrom(0, 0xFFFFFFFF));
  app.add_option("--timeout", timeout, "how long to wait for a reply (default 30000)")
      ->option_text("MS")
      ->check(host::numberFrom(1, 3600000));
  app.add_option("--cashier", cashier, "the cashier's number, for commands marked [cashier]")
      ->option_text("N")
      ->check(host::numberFrom(0, 255));
  app.add_option("--password", password, "the cashier's password")
      ->option_text("P")
      ->check(host::numberFrom(0, 0xFFFFFFFF));

  bool trace = false;
  std::string traceFile;
  app.add_flag("--trace", trace,
               "one line per frame on standard error: time, direction, code, id, "
               "round trip, bytes");
  app.add_option("--trace-file", traceFile, "the same trace, appended to a file")
      ->option_text("FILE");

  std::map<const CLI::App*, std::pair<const host::CliCommand*, host::CliRun>> commands;
  for (const auto* group : groups()) {
    for (const auto& c : *group) {
      CLI::App* sub = app.add_subcommand(c.name, c.help);
      sub->group("");  // listed with their arguments in the footer
      sub->footer("usage: okta-host --port PATH [options] " + c.name +
                  (c.usage.empty() ? "" : " " + c.usage) +
                  (c.needsCashier ? "\nneeds --cashier N --password P" : ""));
      commands[sub] = {&c, c.declare(*sub)};
    }
  }

  // A mistake on the command line is answered in JSON too when --json was
  // among the tool's options (before the command), parsed or not.
  const bool jsonAsked = [&] {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
      if (std::string_view(argv[i]) == "--json") return true;
      if (commands.end() != std::find_if(commands.begin(), commands.end(), [&](const auto& c) {
            return c.first->get_name() == argv[i];
          })) {
        break;
      }
    }
    return false;
  }();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line that names the argument, not the whole help.
    std::string message = e.what();
    const auto parsed = app.get_subcommands();
    if (parsed.empty() && dynamic_cast<const CLI::ExtrasError*>(&e) && argc > 1) {
      message =
          std::string("unknown command or option: ") + e.what() + " (okta-host --help lists them)";
    } else if (!parsed.empty() && !app.get_option_no_throw(message.substr(0, message.find(':')))) {
      // An error of the command's own arguments, not of the tool's options.
      message = parsed.front()->get_name() + ": " + message;
    }
    err << message << "\n";
    // CLI11 reads the tool's options before it checks the command's, so a
    // mistake in the command still leaves the --id that was given.
    std::optional<uint32_t> given;
    if (!id.empty() && host::numberFrom(0, 0xFFFFFFFF)(id).empty()) {
      given = static_cast<uint32_t>(host::numberValue(id));
    }
    return finish(jsonAsked, given, host::kExitUsage, out.str(), err.str());
  }

  // A random id by default: only a reply carrying it is taken as the answer,
  // so a late reply to an earlier request (another run's) is never mistaken
  // for this one's.
  ctx.id = id.empty() ? randomId() : static_cast<uint32_t>(host::numberValue(id));
  if (app.get_subcommands().empty()) {
    err << "give a command (okta-host --help lists them)\n";
    return finish(ctx.json, ctx.id, host::kExitUsage, out.str(), err.str());
  }
  CLI::App* sub = app.get_subcommands().front();
  const auto& [command, run] = commands.at(sub);
  ctx.command = command->name;
  if (ctx.port.empty() && !command->choosesLine) {
    err << command->name
        << ": --port is missing: give the serial line, e.g. --port board/host.tty\n";
    return finish(ctx.json, ctx.id, host::kExitUsage, out.str(), err.str());
  }
  if (!timeout.empty()) ctx.timeoutMs = static_cast<int>(host::numberValue(timeout));
  if (!cashier.empty()) ctx.cashier = static_cast<uint8_t>(host::numberValue(cashier));
  if (!password.empty()) ctx.password = static_cast<uint32_t>(host::numberValue(password));

  // Without a cashier the device would refuse with 16, 18 or 19 after the
  // request went out; say what is missing before anything is sent. A
  // command's own --help needs no cashier.
  const auto& rest = sub->remaining();
  const bool ownHelp = std::find(rest.begin(), rest.end(), "--help") != rest.end();
  if (command->needsCashier && !ownHelp && (cashier.empty() || password.empty())) {
    err << command->name << ": needs the cashier's "
        << (cashier.empty() && password.empty()
                ? "number and password: add --cashier N --password P"
            : cashier.empty() ? "number: add --cashier N"
                              : "password: add --password P")
        << "\n";
    return finish(ctx.json, ctx.id, host::kExitUsage, out.str(), err.str());
  }
  // The trace goes out as the frames pass, not with the answer at the end.
  std::ofstream traceOut;
  std::unique_ptr<host::FrameTrace> tracer;
  if (!traceFile.empty()) {
    traceOut.open(traceFile, std::ios::app);
    if (!traceOut) {
      err << "--trace-file: cannot write " << traceFile << "\n";
      return finish(ctx.json, ctx.id, host::kExitUsage, out.str(), err.str());
    }
  }
  if (trace || !traceFile.empty()) {
    tracer = std::make_unique<host::FrameTrace>(traceFile.empty() ? std::cerr : traceOut);
    client.setTrace(tracer.get());
  }
  const int status = run(ctx);
  client.setTrace(nullptr);
  return finish(ctx.json, ctx.id, status, out.str(), err.str());
}
