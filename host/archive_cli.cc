// okta-archive's command line, parsed by CLI11 as okta-host's is: the target
// first, then one subcommand per command; --json anywhere after the target.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "host/archive_inspect.h"

namespace host::archive_inspect {
namespace {

constexpr const char* kShortUsage =
    "usage: okta-archive BOARD_OR_FILE list|show N|counters|verify [--json]"
    " (--help tells more)\n";

// A document number as the index numbers documents: decimal digits (a
// leading zero does not make it octal), 1 to 4294967295. The message is the
// reason CLI11 puts after the argument's name.
std::string documentNumber(const std::string& text) {
  const bool digits =
      !text.empty() && text.size() <= 10 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const uint64_t n = digits ? std::stoull(text) : 0;
  if (n == 0 || n > UINT32_MAX) {
    return "the document number must be from 1 to 4294967295, not " + text;
  }
  return {};
}

}  // namespace

void printUsage(std::ostream& out) {
  out << "usage: okta-archive BOARD_OR_FILE COMMAND [--json]\n"
         "\n"
         "BOARD_OR_FILE is a board directory (as okta-sim keeps it) or one archive\n"
         "file copied off a card. Nothing is ever written to it.\n"
         "\n"
         "commands:\n"
         "  list       one line per stored document\n"
         "  show N     document N: its index entry and its stored record\n"
         "  counters   cycle counters, counters since registration, archive totals\n"
         "  verify     check the index, the records, the fiscal signs and the\n"
         "             internal storage\n"
         "\n"
         "  --json     one JSON object on standard output\n"
         "\n"
         "exit status: 0 fine, 1 faults found (or no such document), 2 usage error,\n"
         "3 the board or file cannot be opened\n";
}

bool parseArguments(const std::vector<std::string>& args, Options& out, std::string& error) {
  CLI::App app{"okta-archive: looks into the fiscal archive without a running device.",
               "okta-archive"};
  app.add_option("BOARD_OR_FILE", out.target, "a board directory or one archive file")->required();
  app.add_flag("--json", out.json, "one JSON object on standard output");
  // At most one command. A missing one is said after parsing, so that a
  // word that is no command is named as an unexpected argument first.
  app.require_subcommand(0, 1);
  std::string number;
  for (const char* name : {"list", "show", "counters", "verify"}) {
    CLI::App* sub = app.add_subcommand(name);
    // --json may follow the command and its number too.
    sub->fallthrough();
    if (sub->get_name() == "show") {
      sub->add_option("N", number, "the document's number")->required()->check(documentNumber);
    }
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out.help = true;
    return true;
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return false;
  }
  if (app.get_subcommands().empty()) {
    error = "a command is needed";
    return false;
  }
  out.command = app.get_subcommands().front()->get_name();
  if (out.command == "show") out.number = static_cast<uint32_t>(std::stoull(number));
  return true;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string error;
  if (!parseArguments(args, options, error)) {
    err << "okta-archive: " << error << "\n" << kShortUsage;
    return kExitUsage;
  }
  if (options.help) {
    printUsage(out);
    return kExitOk;
  }
  auto source = Inspection::open(options.target, error);
  if (!source) {
    err << "okta-archive: " << error << "\n";
    return kExitCannotOpen;
  }
  if (!options.json) {
    for (const std::string& note : source->notes()) err << "okta-archive: " << note << "\n";
  }
  if (options.command == "list") return listDocuments(*source, out, options.json);
  if (options.command == "show") {
    return showDocument(*source, options.number, out, err, options.json);
  }
  if (options.command == "counters") return showCounters(*source, out, options.json);
  return printVerifyReport(*source, verify(*source), out, options.json);
}

}  // namespace host::archive_inspect
