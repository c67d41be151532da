// Commands about the device itself: its factory number, model data, key,
// status, cycle and registration fields, decoded for a person or (--json)
// as one JSON object a program can parse.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>

#include "encoding/cp866.h"
#include "encoding/tlv.h"
#include "host/cli.h"
#include "host/cli_fields.h"
#include "platform/env.h"

namespace host {
namespace {

// A device text (CP866, NUL-padded) up to its first NUL, in UTF-8.
std::string deviceText(std::string_view cp866) {
  // find returns npos when there is no NUL, and substr(0, npos) then keeps the whole text.
  return cp866ToUtf8(cp866.substr(0, cp866.find('\0')));
}

// Status bit names, in bit order.
const std::pair<uint16_t, const char*> kStatusBits[] = {
    {0x0001, "sd-card"},           {0x0002, "registered"},
    {0x0004, "foreign-archive"},   {0x0008, "cycle-open"},
    {0x0010, "archive-usable"},    {0x0020, "archive-closed"},
    {0x0040, "device-data-error"}, {0x1000, "printer-not-answering"},
    {0x2000, "paper-near-end"},    {0x4000, "paper-out"},
};

// Writes one field in two forms: the hex plus known names for people, and the plain number plus a
// separate JSON name array. For example, 0x000a shows "0x000a registered cycle-open" and JSON 10
// with ["registered","cycle-open"]. Bits missing from kStatusBits appear only in the hex.
void statusBits(Fields& f, uint16_t bits) {
  std::string shown;
  std::string json = "[";
  for (const auto& [mask, name] : kStatusBits) {
    if (!(bits & mask)) continue;
    if (!shown.empty()) shown += ' ';
    shown += name;
    // A size above 1 means a name already follows the '[', so a comma goes before the next one.
    if (json.size() > 1) json += ',';
    json += jsonString(name);
  }
  json += "]";
  // "0x" plus four hex digits of a 16-bit value plus the NUL fits in 8 bytes.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04x", bits);
  f.raw("bits", std::string(hex) + (shown.empty() ? "" : " " + shown), std::to_string(bits));
  f.jsonOnly("bitNames", json);
}

// Prints a reply that did not succeed (or could not be decoded) as it came.
int undecoded(CliContext& ctx, const Reply& reply) {
  printReply(ctx, reply);
  // Code 0 here means the data had a size this file cannot decode, so the line status is returned
  // instead of success.
  return reply.code == 0 ? kExitLine : exitStatus(reply);
}

int setSerial(CliContext& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return usageError(ctx, "give the factory number, 10 digits");
  }
  Reply reply;
  // Command 63 carries the auth prefix followed by the argument exactly as typed; this function
  // checks only that one argument was given.
  if (!exchange(ctx, 63, authPrefix(ctx) + args[0], reply)) return kExitLine;
  printReply(ctx, reply);
  return exitStatus(reply);
}

int model(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 0x31, {}, reply)) return kExitLine;
  // 44 bytes is the 2-byte model code, a 10-byte serial and a 32-byte name.
  if (reply.code != 0 || reply.data.size() != 44) return undecoded(ctx, reply);
  Fields f;
  f.number("modelCode", le::getU16(reply.data, 0));
  f.text("serial", deviceText(std::string_view(reply.data).substr(2, 10)));
  f.text("name", deviceText(std::string_view(reply.data).substr(12, 32)));
  f.print(ctx, reply.code);
  return 0;
}

std::string versionText(std::string_view v) {
  // The byte values are cast to uint8_t so that values above 127 print as positive numbers; bytes
  // 1, 4, 0 give "1.4.0".
  return std::to_string(uint8_t(v[0])) + "." + std::to_string(uint8_t(v[1])) + "." +
         std::to_string(uint8_t(v[2]));
}

int deviceKey(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 0x32, {}, reply)) return kExitLine;
  if (reply.code != 0 || reply.data.size() < 11) return undecoded(ctx, reply);
  Fields f;
  f.text("version", versionText(reply.data));
  // Bytes 3 to 10 are not shown. The key is everything from byte 11 on, so it is empty when
  // exactly 11 bytes came.
  f.text("key", toHexLower(std::string_view(reply.data).substr(11)));
  f.print(ctx, reply.code);
  return 0;
}

int status(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 0x30, {}, reply)) return kExitLine;
  constexpr size_t kStatusSize = 21;
  if (reply.code != 0 || reply.data.size() < kStatusSize) return undecoded(ctx, reply);
  // The serial length varies: it is whatever comes before the fixed 21-byte tail. A 31-byte reply
  // gives a 10-byte serial and a tail starting at offset 10.
  const size_t serialSize = reply.data.size() - kStatusSize;
  const std::string_view s = std::string_view(reply.data).substr(serialSize);
  Fields f;
  f.text("serial", deviceText(std::string_view(reply.data).substr(0, serialSize)));
  // Tail offsets: bits 0-1, counts 2 and 3, cycle 4-5, document 6-9, time 10-13, receipts 14-15,
  // type 16, free space 17-20.
  statusBits(f, le::getU16(s, 0));
  f.number("fiscalizations", uint8_t(s[2]));
  f.number("fiscalizationLimit", uint8_t(s[3]));
  f.number("cycle", le::getU16(s, 4));
  f.number("lastDocument", le::getU32(s, 6));
  f.time("lastDocumentTime", le::getU32(s, 10));
  f.number("cycleReceipts", le::getU16(s, 14));
  f.number("openDocumentType", uint8_t(s[16]));
  f.number("freeSpaceUnits", le::getU32(s, 17));
  f.print(ctx, reply.code);
  return 0;
}

int cycle(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, 0x10, {}, reply)) return kExitLine;
  // 29 bytes is flag 1 + cycle 2 + receipts 2 + four 4-byte fields + cash 8.
  if (reply.code != 0 || reply.data.size() != 29) return undecoded(ctx, reply);
  const std::string_view d = reply.data;
  Fields f;
  f.raw("open", d[0] ? "yes" : "no", d[0] ? "true" : "false");
  f.number("cycle", le::getU16(d, 1));
  f.number("receipts", le::getU16(d, 3));
  f.number("openDocument", le::getU32(d, 5));
  f.time("openTime", le::getU32(d, 9));
  f.number("lastDocument", le::getU32(d, 13));
  f.time("closeTime", le::getU32(d, 17));
  const uint64_t cash = le::get<uint64_t>(d, 21);
  // The eight bytes are read unsigned and reinterpreted as a signed kopeck amount.
  f.amount("cash", static_cast<int64_t>(cash));
  f.print(ctx, reply.code);
  return 0;
}

// The fields of one tax entry's container.
bool taxFields(Fields& f, const Tlv& container) {
  // toList reports through complete whether the whole container parsed. An empty container also
  // counts as success.
  bool complete = false;
  const TlvList items = container.toList(&complete);
  for (const Tlv& t : items) {
    switch (t.tag()) {
      case 13102:
        f.number("kind", t.toByte());
        break;
      case 13103: {
        const uint16_t rate = t.toU16();
        char shown[16];
        // The rate is in hundredths of a percent: 2000 shows "20.00%" and 1050 shows "10.50%".
        // JSON keeps the raw 2000.
        std::snprintf(shown, sizeof shown, "%u.%02u%%", rate / 100u, rate % 100u);
        f.raw("rate", shown, std::to_string(rate));
        break;
      }
      case 13104:
        f.text("name", cp866ToUtf8(t.value()));
        break;
      default:
        // An unknown nested tag is shown as "tag<number>" with its value in hex.
        f.text("tag" + std::to_string(t.tag()), toHexLower(t.value()));
    }
  }
  return complete || container.value().empty();
}

int regField(CliContext& ctx, const std::vector<std::string>& args) {
  char* end = nullptr;
  // Base 0 accepts decimal, "0x" hex and leading-zero octal. end is only read when one argument
  // exists, because the size test comes first.
  const unsigned long tag = args.size() == 1 ? std::strtoul(args[0].c_str(), &end, 0) : 0;
  // strtoul on "" leaves end at the start, pointing to a NUL, so an empty argument must be
  // rejected explicitly.
  if (args.size() != 1 || args[0].empty() || *end || tag > 0xFFFF) {
    return usageError(ctx,
                      (args.size() == 1 ? "'" + args[0] + "' is not a tag; " : std::string()) +
                          "give one tag, e.g. 11018 (INN), 11037 (fiscal number), 11012 (time)");
  }
  Bytes parameter;
  le::putU16(parameter, static_cast<uint16_t>(tag));
  Reply reply;
  if (!exchange(ctx, 0x44, parameter, reply)) return kExitLine;
  if (reply.code != 0) return undecoded(ctx, reply);
  Fields f;
  f.number("tag", tag);
  if (reply.data.empty()) {  // the device keeps no field with this tag
    f.raw("value", "(none)", "null");
    f.print(ctx, reply.code);
    return 0;
  }
  Tlv element;
  // The reply must decode as exactly one element carrying the asked tag; anything else is printed
  // raw.
  if (!element.decodeExact(reply.data) || element.tag() != tag) return undecoded(ctx, reply);
  switch (tag) {
    case 11037:
    case 11018:
    case 11048:
    case 11187:
    case 11009:
      // A text that fills its field arrives with one NUL after it.
      f.text("value", deviceText(element.value()));
      break;
    case 11012:
      f.time("value", element.toU32());
      break;
    case 11041:
      f.number("value", element.toU32());
      break;
    default:
      // Tags 13105 to 13109 are tax entries 1 to 5, so 13107 gives taxNumber 3. If the container
      // is incomplete, the fields gathered so far are dropped and the raw reply is printed.
      if (tag >= 13105 && tag <= 13109) {
        f.number("taxNumber", tag - 13105 + 1);
        if (!taxFields(f, element)) return undecoded(ctx, reply);
      } else {
        f.text("value", toHexLower(element.value()));
      }
  }
  f.print(ctx, reply.code);
  return 0;
}

}  // namespace

const std::vector<CliCommand>& deviceCommands() {
  // A function-local static is built once on the first call, so the returned reference stays valid
  // for the whole run.
  static const std::vector<CliCommand> commands = {
      {"set-serial", "<10 digits>", "set the factory number once (command 63; cashier 20)", true,
       ownArguments(setSerial)},
      {"model", "", "model code, factory number and model name (0x31)", false, noArguments(model)},
      {"device-key", "", "firmware version and device key (0x32)", false, noArguments(deviceKey)},
      {"status", "", "factory number and device status, field by field (0x30)", false,
       noArguments(status)},
      {"cycle", "", "cycle state, numbers, times and cash in the drawer (0x10)", false,
       noArguments(cycle)},
      {"reg-field", "<tag>", "one registration field by its tag (0x44)", false,
       ownArguments(regField)},
  };
  return commands;
}

}  // namespace host
