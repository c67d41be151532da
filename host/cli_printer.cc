// Commands that drive the printer directly: status, formatted text, raw
// bytes, feed and cut.
#include <cstdlib>
#include <ostream>

#include "encoding/cp866.h"
#include "host/cli.h"

namespace host {
namespace {

bool number(const std::string& text, unsigned max, uint8_t& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || v > max) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

int status(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 192, {}, reply)) return 2;
  printReply(ctx, reply);
  return exitStatus(reply);
}

constexpr const char* kPrintTextUsage =
    "print-text: [--align left|center|right] [--font 0-3] [--spacing 0-5] [--bold]\n"
    "            [--double] [--reverse] [--cut] [--] TEXT...\n"
    "  fonts 0 and 1 are the small font, 2 and 3 the large one; the text is\n"
    "  given in UTF-8 and sent in code page 866 as one line\n";

int printText(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t spacing = 0, align = 0, font = 0, style = 0;
  std::string text;
  bool words = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (!words && a == "--align" && hasValue) {
      const std::string& v = args[++i];
      if (v == "left") {
        align = 0;
      } else if (v == "center" || v == "centre") {
        align = 1;
      } else if (v == "right") {
        align = 2;
      } else {
        ctx.err << kPrintTextUsage;
        return 2;
      }
    } else if (!words && a == "--font" && hasValue) {
      if (!number(args[++i], 3, font)) {
        ctx.err << kPrintTextUsage;
        return 2;
      }
    } else if (!words && a == "--spacing" && hasValue) {
      if (!number(args[++i], 255, spacing)) {
        ctx.err << kPrintTextUsage;
        return 2;
      }
    } else if (!words && a == "--bold") {
      style |= 0x01;
    } else if (!words && a == "--reverse") {
      style |= 0x04;
    } else if (!words && a == "--double") {
      style |= 0x08;
    } else if (!words && a == "--cut") {
      style |= 0x10;
    } else if (!words && a == "--") {
      words = true;
    } else if (!words && a.size() > 1 && a.rfind("--", 0) == 0) {
      ctx.err << kPrintTextUsage;
      return 2;
    } else {
      words = true;
      if (!text.empty()) text.push_back(' ');
      text += a;
    }
  }
  Bytes data{static_cast<char>(spacing), static_cast<char>(align), static_cast<char>(font),
             static_cast<char>(style)};
  Bytes cp866;
  if (!tryToCp866(text, cp866)) {
    ctx.err << "print-text: the text holds a character code page 866 cannot print\n";
    return 2;
  }
  data += cp866;
  Reply reply;
  if (!exchange(ctx, 195, data, reply)) return 2;
  printReply(ctx, reply);
  return exitStatus(reply);
}

int rawPrint(CliContext& ctx, const std::vector<std::string>& args) {
  std::string hex;
  for (const auto& a : args) hex += a;
  Bytes bytes;
  if (!fromHex(hex, bytes) || bytes.empty()) {
    ctx.err << "raw-print: give the printer bytes in hexadecimal, e.g. 1b 40\n";
    return 2;
  }
  Reply reply;
  if (!exchange(ctx, 196, bytes, reply)) return 2;
  printReply(ctx, reply);
  return exitStatus(reply);
}

int cut(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 197, {}, reply)) return 2;
  printReply(ctx, reply);
  return exitStatus(reply);
}

}  // namespace

const std::vector<CliCommand>& printerCommands() {
  static const std::vector<CliCommand> commands = {
      {"printer-status", "", "poll the printer's paper sensor (command 192)", status},
      {"print-text", "[options] TEXT...",
       "print one line; --align left|center|right --font 0-3 --spacing N --bold --double "
       "--reverse --cut (command 195)",
       printText},
      {"raw-print", "<hex bytes>", "send bytes to the printer unchanged (command 196)", rawPrint},
      {"cut", "", "feed and cut the paper (command 197)", cut},
  };
  return commands;
}

}  // namespace host
