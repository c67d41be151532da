// Commands for the device's reference data and settings: cashiers, sections
// and discounts read and written field by field, the clock, the fiscal and
// printer settings. Texts are given and shown in UTF-8 and travel in code
// page 866; with --json every answer is one JSON object.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/section.h"
#include "encoding/cp866.h"
#include "encoding/decimal.h"
#include "host/cli.h"
#include "platform/env.h"

namespace host {
namespace {

// Command codes passed to exchange: 1 reads a table record, 2 writes one, 3 asks for the device's
// time and 4 sets it.
constexpr uint8_t kReadRecord = 1;
constexpr uint8_t kWriteRecord = 2;
constexpr uint8_t kCurrentTime = 3;
constexpr uint8_t kSetTime = 4;
// Table numbers. readRecord and writeRecord put one right after the cashier prefix from
// authPrefix, so the same two commands serve all three tables.
constexpr uint8_t kTableCashiers = 1;
constexpr uint8_t kTableSections = 2;
constexpr uint8_t kTableDiscounts = 3;

// ---- small helpers ------------------------------------------------------

std::string hex16(uint16_t v) {
  // Eight bytes hold "0x", four hex digits and the terminator. For example, 255 becomes "0x00FF".
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

std::string hex32(uint32_t v) {
  // Twelve bytes hold "0x", eight hex digits and the terminator.
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Accepts a whole number from 0 to max. Base 0 makes strtoull take decimal, 0x hexadecimal and
// leading-0 octal, so "010" reads as 8. A leading sign is refused before the call, because
// strtoull would otherwise negate "-1" into a huge value. Trailing text, ERANGE overflow and
// values above max all give false and leave out untouched.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end || errno || v > max) return false;
  out = v;
  return true;
}

// "10", "10.5", "10.50", "-3.00": hundredths.
bool parseHundredths(const std::string& text, int64_t& out) {
  // Traces: "10.5" gives whole 10 and fraction 5; one fraction digit is scaled to 50, so out is
  // 1050. "-3.00" gives -300. "10.", ".5", "10.555" and "-" are all refused.
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  int64_t whole = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Stops before whole * 10 could leave int64 during digit accumulation.
    if (whole > 9'000'000'000'000'000 / 10) return false;
    whole = whole * 10 + (text[i] - '0');
  }
  int64_t fraction = 0;
  size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fractionDigits) {
      fraction = fraction * 10 + (text[i] - '0');
    }
    if (fractionDigits == 0 || fractionDigits > 2) return false;
    if (fractionDigits == 1) fraction *= 10;
  }
  // At least one whole digit is required, and nothing may follow the number.
  if (digits == 0 || i != text.size()) return false;
  out = whole * 100 + fraction;
  if (negative) out = -out;
  return true;
}

// A UTF-8 text as the device stores it; false (with a message) when a
// character has no code page 866 form or the text is too long.
bool deviceText(CliContext& ctx, const std::string& utf8, size_t maxBytes, Bytes& out) {
  // toPrintable's reason already names the offending character and its position, so it is passed
  // on unchanged. The length is checked after conversion, because code page 866 uses one byte per
  // character; this is why the message says characters.
  std::string why;
  if (!toPrintable(utf8, out, why)) {
    usageError(ctx, why);
    return false;
  }
  if (out.size() > maxBytes) {
    usageError(ctx, "the text \"" + utf8 + "\" is longer than " + std::to_string(maxBytes) +
                        " characters");
    return false;
  }
  return true;
}

// Stored names travel in code page 866 and are turned back into UTF-8 for both the text and JSON
// output.
std::string shownText(std::string_view cp866) {
  return cp866ToUtf8(cp866);
}

// The record number argument (1 to 20).
bool recordNumber(CliContext& ctx, const std::vector<std::string>& args, const char* usage,
                  uint8_t& number) {
  // Accepts 0 to 255, the width of the number byte; no narrower range is checked here, so the
  // device's reply decides. A missing argument and a non-number get different messages, and both
  // end with the usage line.
  uint64_t n = 0;
  if (args.empty() || !parseUnsigned(args[0], 255, n)) {
    usageError(ctx, (args.empty() ? "give the record number"
                                  : "'" + args[0] + "' is not a record number") +
                        "; usage: " + usage);
    return false;
  }
  number = static_cast<uint8_t>(n);
  return true;
}

// "--name VALUE" style options after the record number.
struct Options {
  // Each member is set only when its option appeared. An empty optional means the write commands
  // keep that field as read from the device.
  std::optional<std::string> name, password, rights, type, value;
};

// Scans from args[1], because args[0] is the record number. Only names listed in allowed are
// recognized; the slot is picked by the name without its leading "--". A repeated option keeps its
// last value. For example, ["3", "--name", "Desk"] sets name to "Desk", and ["3", "--name"] fails
// with "--name needs a value".
bool parseOptions(CliContext& ctx, const std::vector<std::string>& args,
                  std::initializer_list<const char*> allowed, const char* usage, Options& o) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    for (const char* name : allowed) {
      if (a != name) continue;
      const std::string key = a.substr(2);
      if (key == "name") slot = &o.name;
      if (key == "password") slot = &o.password;
      if (key == "rights") slot = &o.rights;
      if (key == "type") slot = &o.type;
      if (key == "value") slot = &o.value;
    }
    if (!slot || i + 1 >= args.size()) {
      usageError(ctx,
                 (slot ? a + " needs a value" : "unknown argument " + a) + "; usage: " + usage);
      return false;
    }
    *slot = args[++i];
  }
  return true;
}

// Reads one record (command 1); false after reporting why.
// Sends a request; true when the device answered code 0. Otherwise the
// answer is shown and status is the tool's exit status.
bool askOk(CliContext& ctx, uint8_t command, const Bytes& parameters, Reply& reply, int& status) {
  // A failed exchange has already been reported on err, so only the status is set here. A non-zero
  // code is printed as the command's answer, and the exit status comes from that code.
  if (!exchange(ctx, command, parameters, reply)) {
    status = kExitLine;
    return false;
  }
  if (reply.code != 0) {
    printReply(ctx, reply);
    status = exitStatus(reply);
    return false;
  }
  return true;
}

// Parameters are the cashier prefix, the table and the record number. The reply must be exactly
// one record long; any other length counts as a line failure (kExitLine), not as a refusal.
bool readRecord(CliContext& ctx, uint8_t table, uint8_t number, size_t size, Bytes& record,
                int& status) {
  Bytes parameters = authPrefix(ctx);
  parameters.push_back(static_cast<char>(table));
  parameters.push_back(static_cast<char>(number));
  Reply reply;
  if (!askOk(ctx, kReadRecord, parameters, reply, status)) return false;
  if (reply.data.size() != size) {
    ctx.err << "the device answered a record of " << reply.data.size() << " bytes, not " << size
            << "\n";
    status = kExitLine;
    return false;
  }
  record = reply.data;
  return true;
}

// Reads one record of a table and decodes it.
template <typename Record>
bool fetchRecord(CliContext& ctx, uint8_t table, uint8_t number, Record& out, int& status) {
  // Record must provide kRecordSize and fromRecord. This is the pattern cashier and discount reads
  // share.
  Bytes record;
  if (!readRecord(ctx, table, number, Record::kRecordSize, record, status)) return false;
  out.fromRecord(record);
  return true;
}

// Writes one record (command 2); the device echoes it.
bool writeRecord(CliContext& ctx, uint8_t table, const Bytes& record, int& status) {
  // The record carries its own number, so only the table is added after the prefix. Only the
  // reply's code is looked at; the echoed record is not compared.
  Bytes parameters = authPrefix(ctx);
  parameters.push_back(static_cast<char>(table));
  parameters += record;
  Reply reply;
  return askOk(ctx, kWriteRecord, parameters, reply, status);
}

// ---- showing records ----------------------------------------------------

// The device never shows passwords, so a cashier "can log in" here when its
// rights and name allow it; whether a password is set is not known.
void showCashier(CliContext& ctx, const Cashier& c, const char* done) {
  // done is put right after the number, such as " written", so reads and writes share one output
  // format.
  const std::string name = shownText(c.name);
  const bool usable = c.rights != 0 && !c.name.empty();
  if (ctx.json) {
    printJson(ctx, 0,
              "\"cashier\":" + std::to_string(c.number) + ",\"name\":" + jsonString(name) +
                  ",\"rights\":" + std::to_string(c.rights) +
                  ",\"usable\":" + (usable ? "true" : "false"));
    return;
  }
  ctx.out << "cashier " << unsigned(c.number) << done << ": name \"" << name << "\", rights "
          << hex16(c.rights) << (usable ? "" : " (cannot log in)") << "\n";
}

// Same layout as showCashier, with the name as the only field.
void showSection(CliContext& ctx, const Section& s, const char* done) {
  const std::string name = shownText(s.name);
  if (ctx.json) {
    printJson(ctx, 0, "\"section\":" + std::to_string(s.number) + ",\"name\":" + jsonString(name));
    return;
  }
  ctx.out << "section " << unsigned(s.number) << done << ": name \"" << name << "\"\n";
}

// Raw type values outside the three known ones are named "unknown" in JSON, and typeValue still
// carries the number.
const char* discountTypeName(uint32_t type) {
  switch (type) {
    case Discount::kTypeSum:
      return "sum";
    case Discount::kTypePercent:
      return "percent";
    case Discount::kTypeNotSet:
      return "none";
    default:
      return "unknown";
  }
}

void showDiscount(CliContext& ctx, const Discount& d, const char* done) {
  const std::string name = shownText(d.name);
  // d.value holds hundredths, as produced by parseHundredths, so 1050 is the discount 10.50. JSON
  // carries both this text and the raw hundredths.
  const std::string value = Decimal(100, d.value).toString();
  if (ctx.json) {
    printJson(ctx, 0,
              "\"discount\":" + std::to_string(d.number) + ",\"type\":\"" +
                  discountTypeName(d.type) + "\",\"typeValue\":" + std::to_string(d.type) +
                  ",\"value\":\"" + value + "\",\"hundredths\":" + std::to_string(d.value) +
                  ",\"name\":" + jsonString(name) +
                  ",\"title\":" + jsonString(shownText(d.title())) +
                  ",\"valid\":" + (d.isValid() ? "true" : "false"));
    return;
  }
  ctx.out << "discount " << unsigned(d.number) << done << ": ";
  switch (d.type) {
    case Discount::kTypeSum:
      ctx.out << "sum " << value;
      break;
    case Discount::kTypePercent:
      ctx.out << "percent " << value << "%";
      break;
    case Discount::kTypeNotSet:
      ctx.out << "not set";
      break;
    default:
      // An unknown type is shown as its raw numbers, because neither an amount nor a percentage
      // can be assumed.
      ctx.out << "type " << d.type << " value " << d.value;
  }
  ctx.out << ", name \"" << name << "\"" << (d.isValid() ? "" : " (not applied)") << "\n";
}

// ---- cashiers -----------------------------------------------------------

constexpr const char* kCashierRead = "cashier-read N";
// The usage strings are appended to every argument error of their command.
constexpr const char* kCashierWrite =
    "cashier-write N [--name TEXT] [--password P] [--rights MASK]  (other fields kept)";

// Anything after the record number is refused, because this command takes no options.
int cashierRead(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  if (!recordNumber(ctx, args, kCashierRead, number)) return kExitUsage;
  if (args.size() != 1) return usageError(ctx, "unknown argument " + args[1]);
  int status = 0;
  Cashier c;
  if (!fetchRecord(ctx, kTableCashiers, number, c, status)) return status;
  showCashier(ctx, c, "");
  return 0;
}

// Every option is checked before any request goes out, so a bad value ends with kExitUsage and
// nothing sent. After that the command makes two requests: a read, then a write of the merged
// record.
int cashierWrite(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  Options o;
  if (!recordNumber(ctx, args, kCashierWrite, number) ||
      !parseOptions(ctx, args, {"--name", "--password", "--rights"}, kCashierWrite, o)) {
    return kExitUsage;
  }
  uint64_t password = 0, rights = 0;
  if (o.password && !parseUnsigned(*o.password, 0xFFFFFFFF, password)) {
    return usageError(ctx,
                      "--password: '" + *o.password + "' is not a number from 0 to 4294967295");
  }
  if (o.rights && !parseUnsigned(*o.rights, 0xFFFF, rights)) {
    return usageError(ctx, "--rights: '" + *o.rights + "' is not a mask from 0 to 0xFFFF");
  }
  Bytes name;
  if (o.name && !deviceText(ctx, *o.name, Cashier::kMaxName, name)) return kExitUsage;

  // Start from the record as the device has it, so that fields not given
  // stay as they are.
  int status = 0;
  Cashier c;
  if (!fetchRecord(ctx, kTableCashiers, number, c, status)) return status;
  // The written record names the requested number, whatever number byte the read record carried.
  c.number = number;
  if (o.name) c.name = name;
  // The record read carries no password; 0 keeps the stored one.
  c.password = o.password ? static_cast<uint32_t>(password) : 0;
  // parseUnsigned already limited rights to 0xFFFF, so the cast loses nothing.
  if (o.rights) c.rights = static_cast<uint16_t>(rights);
  if (!writeRecord(ctx, kTableCashiers, c.toRecord(), status)) return status;
  showCashier(ctx, c, " written");
  return 0;
}

// ---- sections -----------------------------------------------------------

constexpr const char* kSectionRead = "section-read N";
constexpr const char* kSectionWrite = "section-write N --name TEXT  (an empty name clears it)";

// Does not decode through a record type. It takes at most kMaxName bytes after the number byte and
// cuts them at the first NUL. For example, a record 00 'A' 'B' 00 ... gives the name "AB", shown
// under the number that was asked for.
int sectionRead(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  if (!recordNumber(ctx, args, kSectionRead, number)) return kExitUsage;
  if (args.size() != 1) return usageError(ctx, "unknown argument " + args[1]);
  Bytes record;
  int status = 0;
  if (!readRecord(ctx, kTableSections, number, Section::kRecordSize, record, status)) {
    return status;
  }
  // A section without a name comes back as zeros, number byte included.
  Section s{number, Bytes(std::string_view(record).substr(1, Section::kMaxName))};
  s.name = s.name.substr(0, s.name.find('\0'));
  showSection(ctx, s, "");
  return 0;
}

// No read comes first: a section has only its name, so the whole record is built from the
// arguments. --name is required, but an empty value is allowed and clears the name.
int sectionWrite(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  Options o;
  if (!recordNumber(ctx, args, kSectionWrite, number) ||
      !parseOptions(ctx, args, {"--name"}, kSectionWrite, o)) {
    return kExitUsage;
  }
  if (!o.name) return usageError(ctx, std::string("--name is missing; usage: ") + kSectionWrite);
  Section s{number, {}};
  if (!deviceText(ctx, *o.name, Section::kMaxName, s.name)) return kExitUsage;
  // The record always carries the number; the device stores an unnamed
  // section as zeros itself.
  Bytes record = s.toRecord();
  record[0] = static_cast<char>(number);
  int status = 0;
  if (!writeRecord(ctx, kTableSections, record, status)) return status;
  showSection(ctx, s, " written");
  return 0;
}

// ---- discounts ----------------------------------------------------------

constexpr const char* kDiscountRead = "discount-read N";
constexpr const char* kDiscountWrite =
    "discount-write N [--type sum|percent|none] [--value 10.50] [--name TEXT]  (other fields "
    "kept)";

// Same flow as cashierRead, on the discount table.
int discountRead(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  if (!recordNumber(ctx, args, kDiscountRead, number)) return kExitUsage;
  if (args.size() != 1) return usageError(ctx, "unknown argument " + args[1]);
  int status = 0;
  Discount d;
  if (!fetchRecord(ctx, kTableDiscounts, number, d, status)) return status;
  showDiscount(ctx, d, "");
  return 0;
}

// Type, value and name are checked before the first request, so a bad option sends nothing. The
// value is stored in hundredths, so "--value 10.5" writes 1050. Fields not given keep what the
// read returned.
int discountWrite(CliContext& ctx, const std::vector<std::string>& args) {
  uint8_t number = 0;
  Options o;
  if (!recordNumber(ctx, args, kDiscountWrite, number) ||
      !parseOptions(ctx, args, {"--type", "--value", "--name"}, kDiscountWrite, o)) {
    return kExitUsage;
  }
  std::optional<uint32_t> type;
  if (o.type) {
    if (*o.type == "sum") {
      type = Discount::kTypeSum;
    } else if (*o.type == "percent") {
      type = Discount::kTypePercent;
    } else if (*o.type == "none") {
      type = Discount::kTypeNotSet;
    } else {
      return usageError(ctx, "--type: '" + *o.type + "' is not one of sum, percent, none");
    }
  }
  int64_t value = 0;
  if (o.value && !parseHundredths(*o.value, value)) {
    return usageError(ctx, "--value: '" + *o.value +
                               "' is not an amount or a percentage with at most two decimals, "
                               "e.g. 10.50");
  }
  Bytes name;
  if (o.name && !deviceText(ctx, *o.name, Discount::kMaxName, name)) return kExitUsage;

  int status = 0;
  Discount d;
  if (!fetchRecord(ctx, kTableDiscounts, number, d, status)) return status;
  d.number = number;
  if (type) d.type = *type;
  if (o.value) d.value = value;
  if (o.name) d.name = name;
  if (!writeRecord(ctx, kTableDiscounts, d.toRecord(), status)) return status;
  showDiscount(ctx, d, " written");
  return 0;
}

// ---- clock --------------------------------------------------------------

std::string localText(uint32_t t) {
  // Local time of this computer, used for both the text line and the JSON "local" member.
  return platform::formatLocalTime(t, "%Y-%m-%d %H:%M:%S");
}

// JSON gives the raw seconds and the local text. Text output puts the seconds in parentheses after
// the label and the local time.
void showTime(CliContext& ctx, uint32_t t, const char* label) {
  if (ctx.json) {
    printJson(ctx, 0, "\"time\":" + std::to_string(t) + ",\"local\":" + jsonString(localText(t)));
  } else {
    ctx.out << label << localText(t) << " (" << t << ")\n";
  }
}

// Needs no cashier prefix, which matches needsCashier being false in the command table. A code-0
// reply whose data is not exactly four bytes is printed as is and ends with kExitLine.
int clock(CliContext& ctx, const std::vector<std::string>&) {
  Reply reply;
  if (!exchange(ctx, kCurrentTime, {}, reply)) return kExitLine;
  if (reply.code != 0 || reply.data.size() != 4) {
    printReply(ctx, reply);
    return reply.code == 0 ? kExitLine : exitStatus(reply);
  }
  showTime(ctx, le::getU32(reply.data, 0), "device time ");
  return 0;
}

// "2026-12-15 12:00:00" in this computer's local time, or seconds since 1970.
bool parseTime(const std::string& text, uint32_t& out) {
  uint64_t seconds = 0;
  if (parseUnsigned(text, 0xFFFFFFFF, seconds)) {
    out = static_cast<uint32_t>(seconds);
    return true;
  }
  tm local{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  if (!end || *end) return false;
  local.tm_isdst = -1;
  const time_t t = ::mktime(&local);
  if (t < 0 || static_cast<uint64_t>(t) > 0xFFFFFFFF) return false;
  out = static_cast<uint32_t>(t);
  return true;
}

// Exactly one argument is taken, so the date and time must be quoted as a single word. The
// parameters are the cashier prefix followed by four bytes of time. The value shown afterwards is
// the one sent, not one read back.
int clockSet(CliContext& ctx, const std::vector<std::string>& args) {
  uint32_t t = 0;
  if (args.size() != 1 || !parseTime(args[0], t)) {
    return usageError(
        ctx, (args.empty() ? std::string("give the time") : "'" + args[0] + "' is not a time") +
                 ": \"YYYY-MM-DD HH:MM:SS\" (local time) or SECONDS since 1970");
  }
  Bytes parameters = authPrefix(ctx);
  le::putU32(parameters, t);
  Reply reply;
  if (!exchange(ctx, kSetTime, parameters, reply)) return kExitLine;
  if (reply.code != 0) {
    printReply(ctx, reply);
    return exitStatus(reply);
  }
  showTime(ctx, t, "device time set to ");
  return 0;
}

// ---- settings -----------------------------------------------------------

// A settings group: its command codes and the parameters it has.
struct SettingsGroup {
  const char* name;
  uint8_t read, write;
  uint8_t parameters;  // numbered from 1
};
// settingsGroup relies on this order: index 0 is fr (read 64, write 65, one parameter) and index 1
// is printer (read 193, write 194, two parameters).
constexpr SettingsGroup kGroups[] = {{"fr", 64, 65, 1}, {"printer", 193, 194, 2}};

// Any name other than "printer" maps to fr; the oneOf check in declareSettings has already limited
// the name to those two.
const SettingsGroup& settingsGroup(const std::string& name) {
  return name == "printer" ? kGroups[1] : kGroups[0];
}

// What a parameter means, for a person.
std::string parameterName(const std::string& group, uint8_t parameter) {
  // Numbers without a known meaning fall back to "parameter N".
  if (group == "fr" && parameter == 1) return "rounding mode";
  if (group == "printer" && parameter == 1) return "paper width";
  if (group == "printer" && parameter == 2) return "print options";
  return "parameter " + std::to_string(parameter);
}

// Printer parameter 2 is four bytes; every other parameter one.
size_t valueWidth(const std::string& group, uint8_t parameter) {
  // The number of bytes settingsSet writes for the value.
  return group == "printer" && parameter == 2 ? 4 : 1;
}

// What settings-get and settings-set take.
struct SettingsArgs {
  // Kept as text because CLI11 only checks them; numberValue reads them after checking.
  std::string group, parameter, value;
};

// The group and parameter as CLI11 checks them; the parameter's range
// depends on the group, so it is checked once both are known.
void declareSettings(CLI::App& sub, SettingsArgs& a) {
  sub.add_option("group", a.group, "fr (fiscal settings) or printer")
      ->required()
      ->check(oneOf({"fr", "printer"}));
  // 1 to 2 is the widest range over both groups; parameterInGroup narrows it once the group is
  // known.
  sub.add_option("parameter", a.parameter,
                 "fr: 1 rounding mode; printer: 1 paper width, 2 print options")
      ->required()
      ->check(numberFrom(1, 2));
}

// "parameter: '2' is not a number from 1 to 1 (fr has 1 parameter)".
bool parameterInGroup(CliContext& ctx, const SettingsArgs& a, uint8_t& parameter) {
  // numberValue is called only after CLI11's numberFrom check has passed on this text. For
  // example, group fr with parameter "2" exceeds g.parameters (1) and ends as a usage error that
  // names only parameter 1.
  const SettingsGroup& g = settingsGroup(a.group);
  parameter = static_cast<uint8_t>(numberValue(a.parameter));
  if (parameter <= g.parameters) return true;
  usageError(ctx, "parameter: '" + a.parameter + "' is not a parameter of " + a.group + " (" +
                      a.group + " has " +
                      (g.parameters == 1 ? "only parameter 1"
                                         : "parameters 1 to " + std::to_string(g.parameters)) +
                      ")");
  return false;
}

int settingsGet(CliContext& ctx, const SettingsArgs& a) {
  uint8_t parameter = 0;
  if (!parameterInGroup(ctx, a, parameter)) return kExitUsage;
  Bytes parameters = authPrefix(ctx);
  parameters.push_back(static_cast<char>(parameter));
  Reply reply;
  if (!exchange(ctx, settingsGroup(a.group).read, parameters, reply)) return kExitLine;
  // Data longer than eight bytes would not fit the uint64 assembled below, so such a reply, or an
  // empty one, is shown raw as a line failure.
  if (reply.code != 0 || reply.data.empty() || reply.data.size() > 8) {
    printReply(ctx, reply);
    return reply.code == 0 ? kExitLine : exitStatus(reply);
  }
  uint64_t value = 0;
  // Builds the value from the last byte down, so the first byte is the least significant. For
  // example, bytes 10 27 give 0x27, then 0x2710, which is 10000.
  for (size_t i = reply.data.size(); i-- > 0;) {
    value = value << 8 | static_cast<uint8_t>(reply.data[i]);
  }
  const std::string name = parameterName(a.group, parameter);
  if (ctx.json) {
    printJson(ctx, 0,
              "\"settings\":\"" + a.group + "\",\"parameter\":" + std::to_string(parameter) +
                  ",\"name\":" + jsonString(name) + ",\"value\":" + std::to_string(value) +
                  ",\"bytes\":\"" + toHexLower(reply.data) + "\"");
  } else {
    ctx.out << a.group << " " << name << ": " << value;
    // The hex form is added only for a four-byte value, such as printer parameter 2.
    if (reply.data.size() == 4) ctx.out << " (" << hex32(static_cast<uint32_t>(value)) << ")";
    ctx.out << "\n";
  }
  return kExitOk;
}

CliRun declareSettingsGet(CLI::App& sub) {
  // Shared so that the strings CLI11 fills during parsing are the ones the returned run reads
  // later, after declare has returned.
  auto a = std::make_shared<SettingsArgs>();
  declareSettings(sub, *a);
  return [a](CliContext& ctx) { return settingsGet(ctx, *a); };
}

int settingsSet(CliContext& ctx, const SettingsArgs& a) {
  uint8_t parameter = 0;
  if (!parameterInGroup(ctx, a, parameter)) return kExitUsage;
  const size_t width = valueWidth(a.group, parameter);
  // The value's range depends on group and parameter, so it is checked here with numberFrom; an
  // empty result means accepted. For example, 300 fails for a one-byte parameter.
  const std::string range = numberFrom(0, width == 4 ? 0xFFFFFFFF : 0xFF)(a.value);
  if (!range.empty()) return usageError(ctx, "value: " + range);
  const uint64_t value = numberValue(a.value);
  Bytes parameters = authPrefix(ctx);
  parameters.push_back(static_cast<char>(parameter));
  // Written least significant byte first, the same order settingsGet reads. For example,
  // 0x12345678 in four bytes goes out as 78 56 34 12.
  for (size_t i = 0; i < width; ++i) parameters.push_back(static_cast<char>(value >> (8 * i)));
  Reply reply;
  if (!exchange(ctx, settingsGroup(a.group).write, parameters, reply)) return kExitLine;
  if (reply.code != 0) {
    printReply(ctx, reply);
    return exitStatus(reply);
  }
  const std::string name = parameterName(a.group, parameter);
  if (ctx.json) {
    printJson(ctx, 0,
              "\"settings\":\"" + a.group + "\",\"parameter\":" + std::to_string(parameter) +
                  ",\"name\":" + jsonString(name) + ",\"value\":" + std::to_string(value));
  } else {
    ctx.out << a.group << " " << name << " set to " << value << "\n";
  }
  return kExitOk;
}

CliRun declareSettingsSet(CLI::App& sub) {
  auto a = std::make_shared<SettingsArgs>();
  declareSettings(sub, *a);
  // No CLI11 check is put on value, because its range is known only in settingsSet.
  sub.add_option("value", a->value, "a byte (0 to 255); printer parameter 2 four bytes")
      ->required();
  return [a](CliContext& ctx) { return settingsSet(ctx, *a); };
}

}  // namespace

const std::vector<CliCommand>& configCommands() {
  // Built once on first call. Every command except clock sends the cashier prefix. Record commands
  // and clock-set parse their own arguments through ownArguments, while the settings commands
  // declare CLI11 options.
  static const std::vector<CliCommand> commands = {
      {"cashier-read", "N", "a cashier's name and rights (command 1)", true,
       ownArguments(cashierRead)},
      {"cashier-write", "N [--name T] [--password P] [--rights M]",
       "change a cashier; fields not given stay (commands 1, 2)", true, ownArguments(cashierWrite)},
      {"section-read", "N", "a section's name (command 1)", true, ownArguments(sectionRead)},
      {"section-write", "N --name TEXT", "name a section; \"\" clears it (command 2)", true,
       ownArguments(sectionWrite)},
      {"discount-read", "N", "a discount's type, value and name (command 1)", true,
       ownArguments(discountRead)},
      {"discount-write", "N [--type sum|percent|none] [--value V] [--name T]",
       "change a discount; fields not given stay (commands 1, 2)", true,
       ownArguments(discountWrite)},
      {"clock", "", "the device's date and time (command 3)", false, noArguments(clock)},
      {"clock-set", "\"YYYY-MM-DD HH:MM:SS\"|SECONDS", "set the device's clock (command 4)", true,
       ownArguments(clockSet)},
      {"settings-get", "fr|printer N", "read a fiscal or printer setting (commands 64, 193)", true,
       declareSettingsGet},
      {"settings-set", "fr|printer N VALUE", "change a fiscal or printer setting (65, 194)", true,
       declareSettingsSet},
  };
  return commands;
}

}  // namespace host
