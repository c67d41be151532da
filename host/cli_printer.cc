// Commands that drive the printer directly: status, formatted text, raw
// bytes, feed and cut.
#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "encoding/cp866.h"
#include "host/cli.h"

namespace host {
namespace {

int status(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  // Command 192 is sent with an empty body, and its reply is shown with the generic printer.
  if (!exchange(ctx, 192, {}, reply)) return kExitLine;
  printReply(ctx, reply);
  return exitStatus(reply);
}

// What print-text takes: the line's format and its words.
struct PrintText {
  std::string align = "left", font = "0", spacing = "0";
  bool bold = false, doubleSize = false, reverse = false, cut = false;
  std::vector<std::string> words;
};

int printText(CliContext& ctx, const PrintText& a) {
  // Anything other than "left" or "right" maps to 1, so "center" and the "centre" that the check
  // also accepts both give 1.
  const uint8_t align = a.align == "left" ? 0 : a.align == "right" ? 2 : 1;
  // The checks keep font within 0–3 and spacing within 0–255, so the casts to uint8_t lose
  // nothing.
  const auto font = static_cast<uint8_t>(numberValue(a.font));
  const auto spacing = static_cast<uint8_t>(numberValue(a.spacing));
  // The bits are bold 0x01, reverse 0x04, double 0x08 and cut 0x10; --bold --cut gives 0x11.
  const uint8_t style =
      (a.bold ? 0x01 : 0) | (a.reverse ? 0x04 : 0) | (a.doubleSize ? 0x08 : 0) | (a.cut ? 0x10 : 0);
  std::string text;
  // The shell's words are joined with single spaces, while a quoted word keeps its own spacing.
  for (const auto& w : a.words) text += (text.empty() ? "" : " ") + w;
  // The body is four format bytes (spacing, align, font, style) followed by the text in code page
  // 866.
  Bytes data{static_cast<char>(spacing), static_cast<char>(align), static_cast<char>(font),
             static_cast<char>(style)};
  Bytes cp866;
  std::string why;
  // Text that cannot be converted is reported as a usage error with the reason, and nothing is
  // sent.
  if (!toPrintable(text, cp866, why)) return usageError(ctx, why);
  data += cp866;
  Reply reply;
  if (!exchange(ctx, 195, data, reply)) return kExitLine;
  printReply(ctx, reply);
  return exitStatus(reply);
}

CliRun declarePrintText(CLI::App& sub) {
  // The options write into this struct while parsing and the lambda reads it later, so the
  // shared_ptr keeps it alive past this function.
  auto a = std::make_shared<PrintText>();
  sub.add_option("--align", a->align, "left, center or right")
      ->check(oneOf({"left", "center", "right"}, {"centre"}));
  sub.add_option("--font", a->font, "0 and 1 the small font, 2 and 3 the large one")
      ->check(numberFrom(0, 3));
  sub.add_option("--spacing", a->spacing, "line spacing")->check(numberFrom(0, 255));
  sub.add_flag("--bold", a->bold, "bold");
  sub.add_flag("--double", a->doubleSize, "double size");
  sub.add_flag("--reverse", a->reverse, "white on black");
  sub.add_flag("--cut", a->cut, "cut the paper after the line");
  // This positional takes every remaining word of the line.
  sub.add_option("text", a->words,
                 "the line in UTF-8, sent in code page 866 (after -- it may begin with -)");
  return [a](CliContext& ctx) { return printText(ctx, *a); };
}

int rawPrint(CliContext& ctx, const std::vector<std::string>& args) {
  std::string hex;
  for (const auto& a : args) hex += a;
  Bytes bytes;
  if (!fromHex(hex, bytes) || bytes.empty()) {
    return usageError(ctx, "give the printer bytes in hexadecimal, e.g. 1b 40");
  }
  Reply reply;
  // The decoded bytes go out unchanged as the body of command 196.
  if (!exchange(ctx, 196, bytes, reply)) return kExitLine;
  printReply(ctx, reply);
  return exitStatus(reply);
}

int cut(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 197, {}, reply)) return kExitLine;
  printReply(ctx, reply);
  return exitStatus(reply);
}

}  // namespace

const std::vector<CliCommand>& printerCommands() {
  static const std::vector<CliCommand> commands = {
      {"printer-status", "", "poll the printer's paper sensor (command 192)", false,
       noArguments(status)},
      {"print-text", "[options] TEXT...",
       "print one line; --align left|center|right --font 0-3 --spacing N --bold --double "
       "--reverse --cut (command 195)",
       false, declarePrintText},
      {"raw-print", "<hex bytes>", "send bytes to the printer unchanged (command 196)", false,
       ownArguments(rawPrint)},
      {"cut", "", "feed and cut the paper (command 197)", false, noArguments(cut)},
  };
  return commands;
}

}  // namespace host
