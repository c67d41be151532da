// Commands that print reports without making a fiscal document (the
// X-report, the totals since registration, the archive totals, the reports
// over a period and over a range of cycles), copies of stored documents and
// the control tape of the cycle, and the commands that read the raw counter
// records the reports are printed from.
//
// A printing command answers with a code alone; the tool says what was
// printed or, for a refusal, what the code means for that command. The
// control tape stops where the printer failed and the device tells the
// number of the last document it printed completely, so the tool names the
// command that prints the rest ("control-tape --from 8").
//
// The counter records travel as the device keeps them (fixed layouts,
// little-endian, amounts in kopecks); the tool decodes every field by name
// and shows amounts in roubles, or with --json gives one JSON object.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli.h"
#include "host/cli_fields.h"
#include "host/command_codes.h"

namespace host {
namespace {

// The report kind byte of command 177.
constexpr uint8_t kXReport = 1;
constexpr uint8_t kTotalsSinceRegistration = 2;
constexpr uint8_t kArchiveTotalsReport = 3;
constexpr uint8_t kXReportWithSections = 4;
constexpr uint8_t kPeriodReport = 5;
constexpr uint8_t kCycleRangeReport = 6;

constexpr uint8_t kArchiveUnusable = 5;
constexpr uint8_t kNoRights = 16;
constexpr uint8_t kNotFound = 17;
constexpr uint8_t kPrinterNotAnswering = 53;
constexpr uint8_t kPaperOut = 54;

int usageError(CliContext& ctx, const std::string& command, const std::string& text) {
  ctx.err << command << ": " << text << "\n";
  return 2;
}

// ---- printing commands -------------------------------------------------------

// What a refusal means for the command that got it, beyond the code's
// name; notFound is what 17 means for this request.
std::string refusalReason(uint8_t command, uint8_t code, const std::string& notFound) {
  switch (code) {
    case kArchiveUnusable:
      return "there is no archive (no SD card) or a record of it cannot be read";
    case kNoRights:
      return command == cmd::kControlTape
                 ? "the cashier lacks one of the rights 0x0001, 0x0002 and 0x0010"
                 : "the cashier lacks the right to print reports (0x0002)";
    case kNotFound:
      return notFound;
    // Nothing is resumed: a printout cut short starts again from its head.
    case kPrinterNotAnswering:
      return "check that the printer is on and connected, then run the command again";
    case kPaperOut:
      return "put paper in and run the command again";
    default:
      return "";
  }
}

// Shows that the report or copy was printed, or why not; the exit status.
int showPrinted(CliContext& ctx, const Reply& reply, uint8_t commandCode,
                const std::string& command, const std::string& what, const std::string& notFound) {
  if (reply.code == 0 && reply.data.empty()) {
    Fields f;
    f.text("printed", what);
    if (ctx.json) {
      f.print(ctx, 0);
    } else {
      ctx.out << what << " printed\n";
    }
    return 0;
  }
  if (reply.code == 0) {  // these commands answer a code alone
    ctx.err << command
            << ": the device answered data it should not: " << toHexLower(reply.data, ' ') << "\n";
    return kExitLine;
  }
  const std::string reason = refusalReason(commandCode, reply.code, notFound);
  Fields f;
  f.number("command", commandCode);
  if (!reason.empty()) f.text("reason", reason);
  if (!reply.data.empty()) f.text("data", toHexLower(reply.data));
  if (ctx.json) {
    f.print(ctx, reply.code);
  } else {
    ctx.out << command << ": code " << unsigned(reply.code) << " (" << codeMeaning(reply.code)
            << ")" << (reason.empty() ? "" : ": " + reason)
            << (reply.data.empty() ? "" : " data " + toHexLower(reply.data, ' ')) << "\n";
  }
  return exitStatus(reply);
}

// Sends command 177 with the report kind and its parameters.
int report(CliContext& ctx, const std::string& command, const std::string& what, uint8_t kind,
           const Bytes& parameters = {}) {
  Reply reply;
  if (!exchange(ctx, cmd::kReport, authPrefix(ctx) + static_cast<char>(kind) + parameters, reply)) {
    return kExitLine;
  }
  const char* notFound = kind == kPeriodReport       ? "no cycle was closed in the period"
                         : kind == kCycleRangeReport ? "no cycle in the range was closed"
                                                     : "no cycle was ever opened";
  return showPrinted(ctx, reply, cmd::kReport, command, what, notFound);
}

int xReport(CliContext& ctx, const std::vector<std::string>& args) {
  bool sections = false;
  for (const auto& a : args) {
    if (a != "--sections") return usageError(ctx, "x-report", "unknown argument " + a);
    sections = true;
  }
  return sections ? report(ctx, "x-report", "X-report with sections", kXReportWithSections)
                  : report(ctx, "x-report", "X-report", kXReport);
}

int totals(CliContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return usageError(ctx, "totals", "takes no arguments");
  return report(ctx, "totals", "totals since registration", kTotalsSinceRegistration);
}

int archiveTotals(CliContext& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return usageError(ctx, "archive-totals", "takes no arguments");
  return report(ctx, "archive-totals", "archive totals", kArchiveTotalsReport);
}

// "YYYY-MM-DD[ HH:MM[:SS]]" in local time; dateOnly tells whether the
// time of day was left out.
bool parseLocalTime(const std::string& text, uint32_t& out, bool& dateOnly) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto at = [&](size_t position, size_t digits) {
    return position + digits <= text.size() ? std::stoi(text.substr(position, digits)) : 0;
  };
  const int year = at(0, 4), month = at(5, 2), day = at(8, 2);
  const int hour = at(11, 2), minute = at(14, 2), second = at(17, 2);
  dateOnly = text.size() == 10;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::tm typed = tm;
  const std::time_t t = std::mktime(&tm);
  // mktime carries an impossible date over ("2026-02-30" to 2 March):
  // such a date is a typo, not a day.
  if (t < 0 || t > 0xFFFFFFFFLL || tm.tm_year != typed.tm_year || tm.tm_mon != typed.tm_mon ||
      tm.tm_mday != typed.tm_mday || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  out = static_cast<uint32_t>(t);
  return true;
}

// The last second of the local day that begins at t.
uint32_t endOfDay(uint32_t t) {
  const std::time_t start = t;
  std::tm tm{};
  localtime_r(&start, &tm);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  const std::time_t end = std::mktime(&tm);
  return end > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

int period(CliContext& ctx, const std::vector<std::string>& args) {
  constexpr const char* kUsage =
      "give FROM and TO as YYYY-MM-DD[ HH:MM[:SS]], local time, e.g. period 2026-12-01 "
      "\"2026-12-15 18:00\"";
  if (args.size() != 2) return usageError(ctx, "period", kUsage);
  uint32_t from = 0, to = 0;
  bool fromDateOnly = false, toDateOnly = false;
  if (!parseLocalTime(args[0], from, fromDateOnly)) {
    return usageError(ctx, "period", "\"" + args[0] + "\" is not a date: " + kUsage);
  }
  if (!parseLocalTime(args[1], to, toDateOnly)) {
    return usageError(ctx, "period", "\"" + args[1] + "\" is not a date: " + kUsage);
  }
  // The device takes the bounds in either order; a later bound given as a
  // date alone takes in the whole of that day.
  if (from > to) {
    std::swap(from, to);
    std::swap(fromDateOnly, toDateOnly);
  }
  if (toDateOnly) to = endOfDay(to);
  Bytes parameters;
  le::putU32(parameters, from);
  le::putU32(parameters, to);
  return report(ctx, "period", "report for " + localTime(from) + " to " + localTime(to),
                kPeriodReport, parameters);
}

int cycles(CliContext& ctx, const std::vector<std::string>& args) {
  uint64_t first = 0, last = 0;
  if (args.size() != 2 || !parseNumber(args[0], 1, 0xFFFF, first) ||
      !parseNumber(args[1], 1, 0xFFFF, last)) {
    return usageError(ctx, "cycles", "give the first and the last cycle number, 1 to 65535");
  }
  Bytes parameters;
  le::putU16(parameters, static_cast<uint16_t>(first));
  le::putU16(parameters, static_cast<uint16_t>(last));
  return report(ctx, "cycles",
                "report for cycles " + std::to_string(std::min(first, last)) + " to " +
                    std::to_string(std::max(first, last)),
                kCycleRangeReport, parameters);
}

int copy(CliContext& ctx, const std::vector<std::string>& args) {
  uint64_t number = 0;
  if (args.size() != 1 || !parseNumber(args[0], 1, 0xFFFFFFFF, number)) {
    return usageError(ctx, "copy", "give the number of a stored document");
  }
  Bytes parameters = authPrefix(ctx);
  le::putU32(parameters, static_cast<uint32_t>(number));
  Reply reply;
  if (!exchange(ctx, cmd::kDocumentCopy, parameters, reply)) return kExitLine;
  return showPrinted(ctx, reply, cmd::kDocumentCopy, "copy",
                     "copy of document " + std::to_string(number),
                     "no document with this number is stored");
}

// The control tape prints the cycle's receipts and cash documents one by
// one. When the printer fails after printing began the device answers the
// number of the last document it printed completely; printing again from
// the next number (a continuation, headed "(ПРОДОЛЖЕНИЕ)") gives the rest.
int controlTape(CliContext& ctx, const std::vector<std::string>& args) {
  uint64_t from = 0;
  if (args.size() == 2 && args[0] == "--from") {
    if (!parseNumber(args[1], 1, 0xFFFFFFFF, from)) {
      return usageError(ctx, "control-tape", "--from: give a document number");
    }
  } else if (!args.empty()) {
    return usageError(ctx, "control-tape", "[--from N] and nothing else");
  }
  Bytes parameters = authPrefix(ctx);
  if (from) le::putU32(parameters, static_cast<uint32_t>(from));
  Reply reply;
  if (!exchange(ctx, cmd::kControlTape, parameters, reply)) return kExitLine;
  const std::string what =
      from ? "control tape from document " + std::to_string(from) : "control tape";
  if (reply.code == 0 || reply.data.size() != 4) {
    return showPrinted(ctx, reply, cmd::kControlTape, "control-tape", what,
                       from ? "nothing to print: no receipt or cash document from document " +
                                  std::to_string(from) + " on"
                            : "nothing to print: the cycle has no receipt or cash document yet");
  }

  // Stopped after printing began: where, and how to print the rest.
  const uint32_t last = le::getU32(reply.data, 0);
  const uint64_t next = last ? uint64_t{last} + 1 : from;
  const std::string again = next ? "control-tape --from " + std::to_string(next) : "control-tape";
  std::string cause = reply.code == kPaperOut              ? "paper out"
                      : reply.code == kPrinterNotAnswering ? "printer not answering"
                                                           : "stopped";
  cause += last ? " after document " + std::to_string(last) : " before any document was printed";
  Fields f;
  f.number("command", cmd::kControlTape);
  f.number("lastPrinted", last);
  if (next) {
    f.number("continueFrom", next);
  } else {
    f.raw("continueFrom", "", "null");
  }
  if (ctx.json) {
    f.print(ctx, reply.code);
  } else {
    ctx.out << "control-tape: code " << unsigned(reply.code) << " (" << codeMeaning(reply.code)
            << "): " << cause << "; continue with: " << again << "\n";
  }
  return exitStatus(reply);
}

// ---- counter records --------------------------------------------------------

constexpr size_t kCountersSize = 406;
constexpr size_t kGrossTotalsSize = 238;
constexpr size_t kCounterBlockSize = 93;
constexpr size_t kGrossBlockSize = 53;
constexpr size_t kSections = 20;
constexpr size_t kSectionRecordSize = kSections * 8;
constexpr size_t kKinds = 4;
constexpr size_t kTaxes = 5;

// The receipt kinds in the order of their blocks and section records.
const char* const kKindKeys[kKinds] = {"sale", "purchase", "saleReturn", "purchaseReturn"};

void amountAt(Fields& f, const std::string& key, std::string_view d, size_t offset) {
  f.amount(key, static_cast<int64_t>(le::get<uint64_t>(d, offset)));
}

// The head shared by the counters and the archive totals: the cycle field,
// deposits, withdrawals and receipts.
void headFields(Fields& f, std::string_view d, const char* cycleKey) {
  f.number(cycleKey, le::getU16(d, 0));
  f.number("deposits", le::getU16(d, 2));
  amountAt(f, "depositSum", d, 6);
  f.number("withdrawals", le::getU16(d, 4));
  amountAt(f, "withdrawalSum", d, 14);
  f.number("receipts", le::getU32(d, 22));
}

// One kind's block: the kind byte, count, total, cash and cashless parts,
// and for a counters block the tax sums of tax numbers 1 to 5. The three
// reserved amounts are always zero; they are shown only when they are not.
Fields blockFields(std::string_view b, bool withTaxes) {
  Fields f;
  f.number("kind", static_cast<uint8_t>(b[0]));
  f.number("count", le::getU32(b, 1));
  amountAt(f, "total", b, 5);
  amountAt(f, "cash", b, 13);
  amountAt(f, "cashless", b, 21);
  const std::string_view reserved = b.substr(29, 24);
  if (reserved.find_first_not_of('\0') != std::string_view::npos) {
    f.text("reserved", toHexLower(reserved));
  }
  if (withTaxes) {
    for (size_t t = 1; t <= kTaxes; ++t)
      amountAt(f, "tax" + std::to_string(t), b, 53 + 8 * (t - 1));
  }
  return f;
}

void countersFields(Fields& f, std::string_view d, const char* cycleKey) {
  headFields(f, d, cycleKey);
  amountAt(f, "cashInDrawer", d, 26);
  for (size_t k = 0; k < kKinds; ++k) {
    f.group(kKindKeys[k],
            blockFields(d.substr(34 + k * kCounterBlockSize, kCounterBlockSize), true));
  }
}

void grossFields(Fields& f, std::string_view d) {
  headFields(f, d, "lastCycle");
  for (size_t k = 0; k < kKinds; ++k) {
    f.group(kKindKeys[k], blockFields(d.substr(26 + k * kGrossBlockSize, kGrossBlockSize), false));
  }
}

// The sections with a sum in any kind, each with its four sums.
void sectionFields(Fields& f, std::string_view d) {
  std::vector<std::pair<std::string, Fields>> used;
  for (size_t s = 0; s < kSections; ++s) {
    Fields section;
    bool any = false;
    section.jsonOnly("section", std::to_string(s + 1));
    for (size_t k = 0; k < kKinds; ++k) {
      const size_t offset = k * kSectionRecordSize + 8 * s;
      any = any || le::get<uint64_t>(d, offset) != 0;
      amountAt(section, kKindKeys[k], d, offset);
    }
    if (any) used.emplace_back("section" + std::to_string(s + 1), section);
  }
  if (used.empty()) {
    f.raw("sections", "(no section has a sum)", "[]");
  } else {
    f.list("sections", used);
  }
}

int counters(CliContext& ctx, const std::vector<std::string>& args) {
  struct Record {
    const char* name;
    uint8_t command;
    size_t size;
  };
  static const Record kRecords[] = {
      {"cycle", cmd::kCycleCounters, kCountersSize},
      {"since-registration", cmd::kTotalsSinceFiscalization, kCountersSize},
      {"archive", cmd::kArchiveTotals, kGrossTotalsSize},
      {"sections", cmd::kSectionTotals, kKinds * kSectionRecordSize},
  };
  const Record* record = nullptr;
  for (const Record& r : kRecords) {
    if (args.size() == 1 && args[0] == r.name) record = &r;
  }
  if (!record) {
    return usageError(ctx, "counters", "give cycle, since-registration, archive or sections");
  }
  Reply reply;
  if (!exchange(ctx, record->command, {}, reply)) return kExitLine;
  if (reply.code != 0) {
    Fields f;
    f.number("command", record->command);
    const std::string reason = reply.code == kArchiveUnusable
                                   ? "there is no archive (no SD card) or it cannot be read"
                                   : "";
    if (!reason.empty()) f.text("reason", reason);
    if (ctx.json) {
      f.print(ctx, reply.code);
    } else {
      ctx.out << "counters: code " << unsigned(reply.code) << " (" << codeMeaning(reply.code) << ")"
              << (reason.empty() ? "" : ": " + reason) << "\n";
    }
    return exitStatus(reply);
  }
  if (reply.data.size() != record->size) {
    ctx.err << "counters: the device answered " << reply.data.size() << " bytes instead of "
            << record->size << ": " << toHexLower(reply.data, ' ') << "\n";
    return kExitLine;
  }
  Fields f;
  switch (record->command) {
    case cmd::kCycleCounters:
      countersFields(f, reply.data, "cycle");
      break;
    case cmd::kTotalsSinceFiscalization:
      countersFields(f, reply.data, "cycles");
      break;
    case cmd::kArchiveTotals:
      grossFields(f, reply.data);
      break;
    default:
      sectionFields(f, reply.data);
      break;
  }
  f.print(ctx, 0);
  return 0;
}

}  // namespace

const std::vector<CliCommand>& reportCommands() {
  static const std::vector<CliCommand> commands = {
      {"x-report", "[--sections]", "print the cycle's totals, --sections by section too (177)",
       true, ownArguments(xReport)},
      {"totals", "", "print the totals since registration (177)", true, ownArguments(totals)},
      {"archive-totals", "", "print the totals of the whole archive (177)", true,
       ownArguments(archiveTotals)},
      {"period", "FROM TO", "print the totals of the cycles closed from date FROM to TO (177)",
       true, ownArguments(period)},
      {"cycles", "FIRST LAST", "print the totals of a range of closed cycles (177)", true,
       ownArguments(cycles)},
      {"copy", "N", "print a copy of stored document N (178)", true, ownArguments(copy)},
      {"control-tape", "[--from N]", "print the cycle's receipts and cash documents (58)", true,
       ownArguments(controlTape)},
      {"counters", "RECORD",
       "a counter record field by field: cycle, since-registration, archive, sections (54-57)",
       false, ownArguments(counters)},
  };
  return commands;
}

}  // namespace host
