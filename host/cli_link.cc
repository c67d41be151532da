// Commands that need nothing but the link: version, ENQ and raw frames.
#include <ostream>
#include <string>

#include "host/cli.h"

namespace host {
namespace {

int version(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  // Command 0x33 is sent with an empty body; a failed exchange means no usable line or reply.
  if (!exchange(ctx, 0x33, {}, reply)) return kExitLine;
  // Only a success code with exactly three bytes is read as a version; any other reply is printed
  // as it is, with its own exit status.
  if (reply.code == 0 && reply.data.size() == 3) {
    // The casts to uint8_t make the bytes print as numbers, so {1,4,2} gives "1.4.2".
    const std::string version = std::to_string(uint8_t(reply.data[0])) + "." +
                                std::to_string(uint8_t(reply.data[1])) + "." +
                                std::to_string(uint8_t(reply.data[2]));
    if (ctx.json) {
      printJson(ctx, reply.code, "\"version\":" + jsonString(version));
    } else {
      ctx.out << "version " << version << "\n";
    }
    return 0;
  }
  printReply(ctx, reply);
  return exitStatus(reply);
}

int enq(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  // ENQ goes straight to the client instead of through exchange, so the line is opened here.
  if (!openLine(ctx)) return kExitLine;
  if (!ctx.client.enq(reply, ctx.timeoutMs)) {
    ctx.err << "no reply from the device\n";
    return kExitLine;
  }
  printReply(ctx, reply);
  return exitStatus(reply);
}

int raw(CliContext& ctx, const std::vector<std::string>& args) {
  std::string text;
  // The arguments are joined without separators before decoding, so the hex may come as one word
  // or as several.
  for (const auto& a : args) text += a;
  Bytes body;
  if (!fromHex(text, body) || body.empty()) {
    return usageError(ctx, "give the request body in hexadecimal, e.g. 33 01 00 00 00");
  }
  Reply reply;
  if (!openLine(ctx)) return kExitLine;
  // Only the answer to this body counts: a late reply to an earlier request
  // is skipped as the named commands skip it.
  if (!ctx.client.requestBody(body, reply, ctx.timeoutMs)) {
    ctx.err << "no reply from the device\n";
    return kExitLine;
  }
  printReply(ctx, reply);
  return exitStatus(reply);
}

}  // namespace

const std::vector<CliCommand>& linkCommands() {
  // The static vector is built once, so the returned reference stays valid.
  static const std::vector<CliCommand> commands = {
      {"version", "", "firmware version (command 0x33)", false, noArguments(version)},
      {"enq", "", "repeat the last reply (ENQ)", false, noArguments(enq)},
      {"raw", "<hex body>", "send one frame with this body; print the reply", false,
       ownArguments(raw)},
  };
  return commands;
}

}  // namespace host
