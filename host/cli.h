// The command-line tool's commands. Each group lives in its own file and
// returns its table; okta_host_main.cc lists the groups.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/client.h"

namespace host {

struct CliContext {
  Client& client;
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  uint32_t id = 0;  // 0: the device assigns one
  int timeoutMs = Client::kDefaultTimeoutMs;
  uint8_t cashier = 0;  // for commands that need a cashier and password
  uint32_t password = 0;
};

struct CliCommand {
  std::string name;
  std::string usage;  // arguments, e.g. "<hex body>"
  std::string help;
  int (*run)(CliContext& ctx, const std::vector<std::string>& args);
};

const std::vector<CliCommand>& linkCommands();
const std::vector<CliCommand>& printerCommands();
const std::vector<CliCommand>& configCommands();
const std::vector<CliCommand>& deviceCommands();
const std::vector<CliCommand>& documentCommands();
const std::vector<CliCommand>& reportCommands();

// Sends a request and reads its reply; reports a missing reply on err.
bool exchange(CliContext& ctx, uint8_t command, const Bytes& parameters, Reply& reply);
// The cashier number and password that begin an authorized request.
Bytes authPrefix(const CliContext& ctx);
// Prints a reply as "code N (meaning) id 0x... data ..." or as one JSON object.
void printReply(CliContext& ctx, const Reply& reply);
// A JSON string literal of a UTF-8 text, escaped.
std::string jsonString(std::string_view text);
// Exit status of a command: 0 when the device answered code 0.
int exitStatus(const Reply& reply);
// Name of a result code ("ok", "CRC mismatch", ...).
const char* codeMeaning(uint8_t code);

}  // namespace host
