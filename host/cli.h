// The command-line tool's commands. Each group lives in its own file and
// returns its table; okta_host_main.cc lists the groups and parses the
// command line with CLI11, one subcommand per command.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/client.h"

namespace CLI {
class App;
}

namespace host {

// The tool's exit status, the same for every command, raw included.
enum ExitStatus : int {
  kExitOk = 0,       // the device answered code 0
  kExitRefused = 1,  // the device answered another code (shown with its meaning)
  kExitUsage = 2,    // the command line is wrong; nothing was sent
  kExitLine = 3,     // the line cannot be opened, no reply came, or it cannot be read
};

struct CliContext {
  Client& client;
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  uint32_t id = 0;  // 0: the device assigns one (okta-host gives a random one by default)
  int timeoutMs = Client::kDefaultTimeoutMs;
  uint8_t cashier = 0;  // for commands that need a cashier and password
  uint32_t password = 0;
  std::string port{};     // the serial line, opened when the first request goes out
  std::string command{};  // the command's name, for messages
  // The transaction id of the reply whose answer the command shows; empty
  // before a reply came or when it carried none. See noteReply.
  std::optional<uint32_t> replyId{};
};

// A command once its arguments are parsed: runs it, gives the exit status.
using CliRun = std::function<int(CliContext&)>;
// Declares a command's arguments on its subcommand; what it returns runs
// the command with the values CLI11 parsed into it.
using CliDeclare = std::function<CliRun(CLI::App& sub)>;

struct CliCommand {
  std::string name;
  std::string usage;  // arguments, e.g. "<hex body>"
  std::string help;
  bool needsCashier;  // sends --cashier and --password before its data
  CliDeclare declare;
  bool choosesLine = false;  // takes its line from its own arguments, not --port
};

// A command that takes no arguments.
CliDeclare noArguments(int (*run)(CliContext&, const std::vector<std::string>&));
// A command that reads its own arguments: they reach run as typed. With
// ownHelp its --help is its own too.
CliDeclare ownArguments(int (*run)(CliContext&, const std::vector<std::string>&),
                        bool ownHelp = false);

// CLI11 checks whose failures read "--align: 'middle' is not one of left,
// center, right" when CLI11 puts the option's name in front.
// A word from a list; also are further spellings it takes without naming them.
std::function<std::string(const std::string&)> oneOf(std::vector<std::string> words,
                                                     std::vector<std::string> also = {});
// A whole number (decimal or 0x hexadecimal) from min to max.
std::function<std::string(const std::string&)> numberFrom(uint64_t min, uint64_t max);
// Reads what numberFrom accepted.
uint64_t numberValue(const std::string& text);

const std::vector<CliCommand>& linkCommands();
const std::vector<CliCommand>& printerCommands();
const std::vector<CliCommand>& configCommands();
const std::vector<CliCommand>& deviceCommands();
const std::vector<CliCommand>& documentCommands();
const std::vector<CliCommand>& reportCommands();
const std::vector<CliCommand>& replayCommands();

// Opens the line on first use; false after saying why (a board with no
// simulated device running is named as such).
bool openLine(CliContext& ctx);
// Sends a request and reads its reply; reports a missing reply on err.
// The reply is noted as the answer (noteReply).
bool exchange(CliContext& ctx, uint8_t command, const Bytes& parameters, Reply& reply);
// Takes this reply as the one whose answer the command shows: its id is the
// id of the JSON answer. A request sent on the side (the paper check before
// a document opens, the cancel after a refusal) is not noted.
void noteReply(CliContext& ctx, const Reply& reply);
// "COMMAND: text" on err; the usage status.
int usageError(CliContext& ctx, const std::string& text);
// The cashier number and password that begin an authorized request.
Bytes authPrefix(const CliContext& ctx);
// Prints a reply as "code N (meaning) id 0x... data ..." or as one JSON object.
void printReply(CliContext& ctx, const Reply& reply);

// Every --json answer is one object whose first three members are the same,
// so that a program checks one shape before the command's own members:
//   "code"     the device's result code; null when the device gave no answer
//   "meaning"  the code's name ("ok", "printer out of paper"), or what kind
//              of failure left no answer
//   "id"       the transaction id the answer belongs to; null when it is
//              not known (a reply of the code alone, a command line that
//              could not be read)
// members are the command's own, as JSON object members without braces.
std::string jsonAnswer(std::optional<uint8_t> code, std::string_view meaning,
                       std::optional<uint32_t> id, std::string_view members);
// Writes the device's answer as one JSON line: code, its meaning, the id of
// the noted reply, then members.
void printJson(CliContext& ctx, uint8_t code, std::string_view members);
// A JSON string literal of a UTF-8 text, escaped.
std::string jsonString(std::string_view text);
// Exit status of a command: 0 when the device answered code 0, else 1.
int exitStatus(const Reply& reply);
// Name of a result code ("ok", "CRC mismatch", ...).
const char* codeMeaning(uint8_t code);
// A UTF-8 text in code page 866; false with why naming the first character
// that has no code page 866 form and its position (1 for the first), or
// saying the text is not UTF-8.
bool toPrintable(std::string_view utf8, Bytes& out, std::string& why);

}  // namespace host
