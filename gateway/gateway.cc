/*
 * Serves the gateway's HTTP requests by talking to the fiscal device over client_. Each public
 * request holds turn_ for its whole run, and ask opens the line lazily and gives every request a
 * fresh id. A fiscal document goes through documentLocked: first the idempotency store, then any
 * document left in flight, then sendOnce. sendOnce records a pending entry (base number and
 * counters) before opening, adding and closing the document. When the line drops, resolvePending
 * compares a new status and counter Snapshot, and the archive where one is configured, with that
 * pending entry to decide whether the interrupted document was stored.
 */
#include "gateway/gateway.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "host/archive_inspect.h"
#include "host/cli.h"
#include "host/cli_fields.h"
#include "host/command_codes.h"
#include "host/link_names.h"

namespace gateway {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace cmd = host::cmd;

// Device reply codes: 53 and 54 lead sendOnce to retry the open once, and 37 carrying exactly two
// bytes names the missing tag in refused.
constexpr uint8_t kPrinterNotAnswering = 53;
constexpr uint8_t kPaperOut = 54;
constexpr uint8_t kMissingData = 37;

// A bit of the status word; when it is set, snapshot goes on to read the cycle counters.
constexpr uint16_t kCycleOpenBit = 0x0008;
// The status fields are read from the last 21 bytes of the reply. The counters reply is exactly
// 406 bytes: 34 bytes of header, then four blocks of 93 bytes (34 + 4 × 93 = 406), one for each
// receipt kind.
constexpr size_t kStatusSize = 21;  // after the factory number
constexpr size_t kCountersSize = 406;
constexpr size_t kCounterBlockSize = 93;
constexpr int kKinds = 4;

// The archive's document types of what the gateway makes.
uint8_t documentType(uint8_t openCommand) {
  // resolve compares this type with the archive descriptor's type. Every open command not listed,
  // cash out among them, maps to 6.
  switch (openCommand) {
    case cmd::kOpenReceipt:
      return 3;
    case cmd::kOpenCycleOpen:
      return 7;
    case cmd::kOpenCycleClose:
      return 2;
    case cmd::kOpenCashIn:
      return 5;
    default:
      return 6;
  }
}

// The members of an okta-host --json answer, as one JSON object.
ordered_json fieldsJson(host::Client& client, const host::Fields& f, uint8_t code,
                        std::optional<uint32_t> id) {
  // The fields are printed as JSON into a string stream, as the command-line client would print
  // them, and then parsed back so that every answer has the same shape as that output.
  std::ostringstream out, err;
  host::CliContext ctx{client, out, err};
  ctx.json = true;
  ctx.replyId = id;
  f.print(ctx, code);
  return ordered_json::parse(out.str());
}

}  // namespace

// What the device says of itself before and after a document: the status
// report and, while a cycle is open, its counters.
struct Gateway::Snapshot {
  uint32_t last = 0;  // the last stored document's number
  uint32_t lastTime = 0;
  uint16_t cycle = 0;
  uint16_t bits = 0;
  uint8_t openType = 0;  // the open document's type, 0 for none
  uint16_t cycleReceipts = 0;
  // This flag tells resolve whether counters can be compared at all. Cycle open and cycle close
  // are told apart by whether it was set before the document.
  bool counters = false;  // the counters below were read (a cycle is open)
  uint16_t deposits = 0, withdrawals = 0;
  int64_t depositSum = 0, withdrawalSum = 0, cashInDrawer = 0;
  uint32_t count[kKinds]{};
  int64_t total[kKinds]{};

  // Only some members are kept (lastTime, openType, cycleReceipts and cashInDrawer are left out),
  // so a Snapshot rebuilt by fromJson has those at zero. resolve reads them only from the new
  // snapshot.
  json toJson() const {
    json j = {{"last", last},
              {"cycle", cycle},
              {"bits", bits},
              {"counters", counters},
              {"deposits", deposits},
              {"withdrawals", withdrawals},
              {"depositSum", depositSum},
              {"withdrawalSum", withdrawalSum}};
    j["count"] = std::vector<uint32_t>(count, count + kKinds);
    j["total"] = std::vector<int64_t>(total, total + kKinds);
    return j;
  }
  // at() throws on a missing member; resolve catches that and treats the before-snapshot as having
  // no counters.
  static Snapshot fromJson(const json& j) {
    Snapshot s;
    s.last = j.at("last").get<uint32_t>();
    s.cycle = j.at("cycle").get<uint16_t>();
    s.bits = j.at("bits").get<uint16_t>();
    s.counters = j.at("counters").get<bool>();
    s.deposits = j.at("deposits").get<uint16_t>();
    s.withdrawals = j.at("withdrawals").get<uint16_t>();
    s.depositSum = j.at("depositSum").get<int64_t>();
    s.withdrawalSum = j.at("withdrawalSum").get<int64_t>();
    for (int k = 0; k < kKinds; ++k) {
      s.count[k] = j.at("count").at(k).get<uint32_t>();
      s.total[k] = j.at("total").at(k).get<int64_t>();
    }
    return s;
  }
};

Gateway::Gateway(Options options, std::ostream& log)
    : options_(std::move(options)), log_(log), nextId_(std::random_device{}() | 1) {
  client_.setLog(nullptr);
}

Gateway::~Gateway() = default;

bool Gateway::start(std::string& why) {
  return store_.open(options_.state, why);
}

// ---- the line ------------------------------------------------------------------

bool Gateway::ask(uint8_t command, const Bytes& parameters, host::Reply& reply) {
  // The line is opened lazily, on the first ask and again after any failure has closed it.
  if (!client_.isOpen()) {
    std::ostringstream out, err;
    host::CliContext ctx{client_, out, err};
    ctx.port = options_.port;
    if (!host::openLine(ctx)) return false;
  }
  // Zero is skipped when the counter wraps, so no request is ever sent with id 0.
  if (++nextId_ == 0) ++nextId_;
  if (client_.request(command, nextId_, parameters, reply, options_.timeoutMs)) return true;
  // The line is gone or the device is silent: open it afresh next time (a
  // simulated board switched on again has a new pty behind host.tty).
  client_.close();
  return false;
}

std::optional<Gateway::Snapshot> Gateway::snapshot() {
  host::Reply reply;
  // Any failure, a nonzero code, or a reply shorter than 21 bytes gives no snapshot. A 29-byte
  // reply is read from offset 8; within those bytes bits sit at 0, cycle at 4, last at 6, lastTime
  // at 10, cycleReceipts at 14 and openType at 16.
  if (!ask(cmd::kStatusReport, {}, reply) || reply.code != 0 || reply.data.size() < kStatusSize) {
    return std::nullopt;
  }
  const std::string_view s = std::string_view(reply.data).substr(reply.data.size() - kStatusSize);
  Snapshot snap;
  snap.bits = le::getU16(s, 0);
  snap.cycle = le::getU16(s, 4);
  snap.last = le::getU32(s, 6);
  snap.lastTime = le::getU32(s, 10);
  snap.cycleReceipts = le::getU16(s, 14);
  snap.openType = static_cast<uint8_t>(s[16]);
  // With no cycle open, counters stays false and no second request is made.
  if (!(snap.bits & kCycleOpenBit)) return snap;
  // Once a cycle is open the counters are required: a failed or wrongly sized counters reply
  // discards the whole snapshot, status included.
  if (!ask(cmd::kCycleCounters, {}, reply) || reply.code != 0 ||
      reply.data.size() != kCountersSize) {
    return std::nullopt;
  }
  const std::string_view d = reply.data;
  snap.counters = true;
  snap.deposits = le::getU16(d, 2);
  snap.withdrawals = le::getU16(d, 4);
  snap.depositSum = le::get<int64_t>(d, 6);
  snap.withdrawalSum = le::get<int64_t>(d, 14);
  snap.cashInDrawer = le::get<int64_t>(d, 26);
  for (int k = 0; k < kKinds; ++k) {
    // Kind k's block starts at 34 + 93k; for k = 3 that is 313, and the block ends exactly at 406.
    // Within a block the count is at offset 1 and the total at offset 5.
    const std::string_view block = d.substr(34 + k * kCounterBlockSize, kCounterBlockSize);
    snap.count[k] = le::getU32(block, 1);
    snap.total[k] = le::get<int64_t>(block, 5);
  }
  return snap;
}

void Gateway::cancelOpen() {
  host::Reply reply;
  // The reply is ignored; callers go on whatever the device answered.
  ask(cmd::kCancelDocument, {}, reply);
}

struct Gateway::Archived {
  uint8_t type = 0;
  uint32_t fiscalSign = 0;
  std::optional<int64_t> kind, total, cash;
};

std::optional<Gateway::Archived> Gateway::archived(uint32_t number) {
  // Without an archive, or when it cannot be opened or shown as JSON, there is no Archived, and
  // resolve then relies on the counters alone.
  if (options_.archive.empty()) return std::nullopt;
  std::string why;
  auto source = host::archive_inspect::Inspection::open(options_.archive, why);
  if (!source) return std::nullopt;
  std::ostringstream out, err;
  // The exit code is ignored; only output that parses to an object holding both a descriptor and a
  // record counts.
  host::archive_inspect::showDocument(*source, number, out, err, true);
  const json doc = json::parse(out.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("descriptor") || !doc.contains("record")) {
    return std::nullopt;
  }
  Archived a;
  a.type = doc["descriptor"].value("type", uint8_t{0});
  a.fiscalSign = doc["descriptor"].value("fiscalSign", 0u);
  // Only elements with an integer value under the three tags below are kept; a later element with
  // the same tag overwrites an earlier one.
  for (const json& element : doc["record"].value("elements", json::array())) {
    if (!element.contains("value") || !element["value"].is_number_integer()) continue;
    const int64_t value = element["value"].get<int64_t>();
    switch (element.value("tag", 0)) {
      case 11054:  // receipt kind
        a.kind = value;
        break;
      case 11020:  // total
        a.total = value;
        break;
      case 11031:  // cash (a cash in or out's whole amount)
        a.cash = value;
        break;
      default:
        break;
    }
  }
  return a;
}

// ---- answers -------------------------------------------------------------------

Answer Gateway::lineLost(const std::string& what) {
  // 503 with null code and id: nothing came back from the device, and state explains what is
  // known.
  return {503, ordered_json{{"code", nullptr},
                            {"meaning", "no answer from the device"},
                            {"id", nullptr},
                            {"state", what}}};
}

Answer Gateway::refused(const host::Reply& reply, const std::string& step, bool cancelled) {
  host::Fields f;
  f.text("step", step);
  // Code 37 with exactly two bytes is reported as the missing tag number. Any other non-empty data
  // is passed on as lowercase hex.
  if (reply.code == kMissingData && reply.data.size() == 2) {
    f.number("missingTag", le::getU16(reply.data, 0));
  } else if (!reply.data.empty()) {
    f.text("data", toHexLower(reply.data));
  }
  f.flag("cancelled", cancelled);
  return {422, fieldsJson(client_, f, reply.code,
                          reply.hasId ? std::optional<uint32_t>(reply.id) : std::nullopt)};
}

// ---- requests ------------------------------------------------------------------

Answer Gateway::status() {
  return hostCommand("status", {}, 0, 0);
}

Answer Gateway::hostCommand(const std::string& name, const std::vector<std::string>& args,
                            uint8_t cashier, uint32_t password,
                            const std::vector<std::string>& fields) {
  // The turn is held for the whole command. The pending document is then given one try (no
  // waiting) to be settled; the answer of that try is discarded.
  std::lock_guard<TicketLock> turn(turn_);
  Answer pending;
  resolvePending(pending, false);
  const host::CliCommand* command = nullptr;
  // Both command groups are searched, and a later match with the same name wins.
  for (const auto* group : {&host::deviceCommands(), &host::reportCommands()}) {
    for (const auto& c : *group) {
      if (c.name == name) command = &c;
    }
  }
  if (!command) return {500, {{"error", "no command " + name}}};
  CLI::App app;
  CLI::App* sub = app.add_subcommand(name);
  const host::CliRun run = command->declare(*sub);
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  // CLI11's vector overload of parse takes its arguments from the back, so the command name has to
  // end up last.
  std::reverse(argv.begin(), argv.end());
  try {
    app.parse(argv);
  } catch (const CLI::ParseError& e) {
    return {400, {{"error", e.what()}}};
  }
  std::ostringstream out, err;
  host::CliContext ctx{client_, out, err};
  ctx.json = true;
  ctx.port = options_.port;
  ctx.timeoutMs = options_.timeoutMs;
  ctx.cashier = cashier;
  ctx.password = password;
  ctx.command = name;
  if (++nextId_ == 0) ++nextId_;
  ctx.id = nextId_;
  const int exit = run(ctx);
  // On a line failure the client is closed so that the next ask reopens it. The last line of
  // stderr, if any, becomes the state text.
  if (exit == host::kExitLine) {
    client_.close();
    std::string what = err.str();
    if (!what.empty() && what.back() == '\n') what.pop_back();
    return lineLost(what.empty() ? "no reply from the device" : what);
  }
  if (exit == host::kExitUsage) {
    // okta-host quotes the value it refuses: name the field it came from.
    std::string what = err.str();
    if (!what.empty() && what.back() == '\n') what.pop_back();
    // The "name: " prefix is dropped. Then the field whose argument appears quoted in the message
    // is named: with args {"5","9"}, fields {"first","last"} and a message containing "\"9\"", the
    // field is last.
    if (what.rfind(name + ": ", 0) == 0) what = what.substr(name.size() + 2);
    for (size_t i = 0; i < args.size() && i < fields.size(); ++i) {
      if (what.find("\"" + args[i] + "\"") != std::string::npos) {
        return {400, {{"error", "\"" + fields[i] + "\": " + what}, {"field", fields[i]}}};
      }
    }
    return {400, {{"error", what}}};
  }
  ordered_json body = ordered_json::parse(out.str(), nullptr, false);
  if (body.is_discarded()) {
    return {502, {{"error", "the device answered what okta-host cannot read"}}};
  }
  // The status also says when a document left in the middle is still
  // unresolved: the gateway sends no fiscal document until it is.
  if (const auto pending = store_.pending(); pending && name == "status") {
    body["pending"] = {{"endpoint", pending->value("endpoint", "")},
                       {"document", pending->value("base", 0u) + 1},
                       {"lastSeen", pending->value("base", 0u)}};
  }
  // Any exit other than line, usage or success still produced JSON and is answered as 422.
  return {exit == host::kExitOk ? 200 : 422, body};
}

Answer Gateway::archiveDocument(uint32_t number) {
  // This is checked before taking the turn, so a gateway without an archive answers at once.
  if (options_.archive.empty()) {
    return {404, {{"error", "the gateway reads no archive (start it with --archive BOARD)"}}};
  }
  std::lock_guard<TicketLock> turn(turn_);
  std::string why;
  auto source = host::archive_inspect::Inspection::open(options_.archive, why);
  if (!source) return {503, {{"error", "the archive cannot be opened: " + why}}};
  std::ostringstream out, err;
  const int exit = host::archive_inspect::showDocument(*source, number, out, err, true);
  const ordered_json body = ordered_json::parse(out.str(), nullptr, false);
  if (body.is_discarded()) {
    std::string what = err.str();
    if (!what.empty() && what.back() == '\n') what.pop_back();
    return {404, {{"error", what}}};
  }
  return {exit == host::archive_inspect::kExitOk ? 200 : 422, body};
}

Answer Gateway::document(const DocumentRequest& request, const std::string& key,
                         const std::string& fingerprint) {
  std::lock_guard<TicketLock> turn(turn_);
  return documentLocked(request, key, fingerprint);
}

Answer Gateway::documentLocked(const DocumentRequest& request, const std::string& key,
                               const std::string& fingerprint) {
  // Built once here and returned both for a stored outcome and for a pending entry whose key
  // matches but whose fingerprint does not.
  const Answer conflict{409,
                        {{"error",
                          "the Idempotency-Key was used with another request: give each "
                          "document a key of its own"}}};
  if (!key.empty()) {
    // A stored outcome for this key is replayed with its saved status and body, and the third
    // member set to true, provided the fingerprints match; nothing is sent to the device.
    if (const auto outcome = store_.find(key)) {
      if (outcome->fingerprint != fingerprint) return conflict;
      return {outcome->status, outcome->answer, true};
    }
    // The key has a file that cannot be read back, so the outcome is unknown; sending again could
    // print the document twice.
    if (store_.exists(key)) {
      return {500,
              {{"error",
                "the outcome of this Idempotency-Key cannot be read in the state "
                "folder: nothing was sent"}}};
    }
  }
  // Likewise for an unreadable pending entry: a document may be in flight, so nothing is sent.
  if (!store_.pending() && store_.pendingExists()) {
    return {500,
            {{"error",
              "the document in flight (pending.json in the state folder) cannot "
              "be read: nothing was sent"}}};
  }
  Answer answer;
  // A pending entry from an earlier request is settled first, waiting for the device. If it was
  // stored under this same key, its recovered answer is this request's answer. If its fate is
  // unknown, sending stops. Otherwise (not stored, or stored under another key) the new document
  // goes ahead.
  if (const auto pending = store_.pending()) {
    const std::string pendingKey = pending->value("key", "");
    if (!key.empty() && pendingKey == key && pending->value("fingerprint", "") != fingerprint) {
      return conflict;
    }
    const Resolution r = resolvePending(answer, true);
    if (r == Resolution::kStored && !key.empty() && pendingKey == key) return answer;
    if (r == Resolution::kCannotTell || r == Resolution::kNoDevice) return answer;
  }
  // Sent at most twice: once, and once more when the device stopped
  // answering and, back again, shows that the first was not stored.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string why;
    // Stored: the outcome is saved under the key before the pending entry is cleared. Save and
    // clear failures are only logged, and the answer is returned all the same.
    switch (sendOnce(request, key, fingerprint, answer)) {
      case Sent::kStored:
        if (!key.empty() && !store_.save(key, {fingerprint, answer.status, answer.body}, why)) {
          log_ << "okta-gateway: " << why << "\n";
        }
        if (!store_.clearPending(why)) log_ << "okta-gateway: " << why << "\n";
        return answer;
      case Sent::kRefused:
        // Nothing was stored: the outcome is not kept, so that the POS may
        // send the document again with its key once the cause is gone
        // (paper put in, the cycle opened).
        if (!store_.clearPending(why)) log_ << "okta-gateway: " << why << "\n";
        return answer;
      case Sent::kLineLost:
        break;
    }
    // No pending entry means sendOnce failed before writing one (the first snapshot failed), so
    // nothing reached the device.
    if (!store_.pending()) return answer;  // lost before anything was sent
    // Only a definite kNotStored allows the second attempt. Two line losses, each confirmed as not
    // stored, end in the 503 below.
    const Resolution r = resolvePending(answer, true);
    if (r != Resolution::kNotStored) return answer;
  }
  answer = lineLost(
      "the device stopped answering twice in the middle of this document; it was "
      "not stored: send it again");
  return answer;
}

Gateway::Sent Gateway::sendOnce(const DocumentRequest& request, const std::string& key,
                                const std::string& fingerprint, Answer& out) {
  // The before-snapshot supplies base (the last stored number) and the counters that resolve later
  // compares against.
  const std::optional<Snapshot> before = snapshot();
  if (!before) {
    out = lineLost("the device does not answer; nothing was sent");
    return Sent::kLineLost;
  }
  // The gateway owns the line and resolved its own pending document: a
  // document open now was left by a run that wrote nothing down before it.
  if (before->openType != 0) cancelOpen();

  // The pending entry is written before any command goes out, so an interruption anywhere after
  // this point can be settled. total stays null for cycle documents and holds the amount for cash
  // documents.
  json pending = {{"key", key},
                  {"fingerprint", fingerprint},
                  {"endpoint", request.endpoint},
                  {"openCommand", request.openCommand},
                  {"kind", request.kind},
                  {"base", before->last},
                  {"before", before->toJson()},
                  {"cash", 0},
                  {"total", nullptr}};
  if (request.openCommand == cmd::kOpenCashIn || request.openCommand == cmd::kOpenCashOut) {
    pending["total"] = request.amount;
  }
  std::string why;
  if (!store_.setPending(pending, why)) {
    out = {500, {{"error", why}}};
    return Sent::kRefused;
  }

  // auth is the cashier byte followed by the little-endian 32-bit password. openData is the
  // receipt kind byte (receipts only), then a length byte and the cashier name when there is one.
  Bytes auth(1, static_cast<char>(request.cashier));
  le::putU32(auth, request.password);
  Bytes openData;
  if (request.openCommand == cmd::kOpenReceipt) openData += static_cast<char>(request.kind);
  if (!request.cashierName.empty()) {
    openData += static_cast<char>(request.cashierName.size());
    openData += request.cashierName;
  }
  host::Reply reply;
  const auto lost = [&](const std::string& step) {
    out = lineLost("the device stopped answering at the " + step + " of the document");
    return Sent::kLineLost;
  };
  if (!ask(request.openCommand, auth + openData, reply)) return lost("open");
  // The device answers with the printer state it saw last; one poll brings
  // it up to date after paper was put in (as okta-host does).
  if (reply.code == kPrinterNotAnswering || reply.code == kPaperOut) {
    // The open is retried once, and only after the printer status poll answered 0. If the poll
    // fails, reply still holds the first refusal and is reported below; a failed retry counts as a
    // lost line.
    host::Reply printer;
    if (ask(cmd::kPrinterStatus, {}, printer) && printer.code == 0 &&
        !ask(request.openCommand, auth + openData, reply)) {
      return lost("open");
    }
  }
  if (reply.code != 0) {
    out = refused(reply, "open", false);
    return Sent::kRefused;
  }
  // refuse reports the refusal being handled, and cancelled is true only when the cancel command
  // answered 0.
  const auto refuse = [&](const std::string& step) {
    const host::Reply refusal = reply;
    host::Reply cancel;
    const bool cancelled = ask(cmd::kCancelDocument, {}, cancel) && cancel.code == 0;
    out = refused(refusal, step, cancelled);
    return Sent::kRefused;
  };
  for (const auto& element : request.elements) {
    // Each element is sent as its encoded TLV. The element's what text names the step in a
    // lost-line or refused answer.
    if (!ask(cmd::kAddDocumentData, element.tlv.encode(), reply)) return lost(element.what);
    if (reply.code != 0) return refuse(element.what);
  }

  Bytes closeData;
  int64_t total = request.amount;
  int64_t card = request.card;
  if (request.openCommand == cmd::kOpenReceipt) {
    // The total as the device summed it (discounts and rounding included):
    // what the archive's counters will show, and what card pays.
    if (!ask(cmd::kDocumentState, {}, reply)) return lost("state");
    if (reply.code != 0) return refuse("state");
    // The state reply must be exactly 14 bytes, with the device's total at offset 6. Any other
    // size cancels the open receipt.
    if (reply.data.size() != 14) {
      cancelOpen();
      out = {502,
             {{"error", "the device answered a receipt state it should not: " +
                            toHexLower(reply.data) + "; the receipt was cancelled"}}};
      return Sent::kRefused;
    }
    total = le::get<int64_t>(reply.data, 6);
    // With card = "total", a total of 1000 and cash of 300 give a card payment of 700; cash of
    // 1000 or more gives a card payment of 0.
    if (request.cardTotal) card = total > request.cash ? total - request.cash : 0;
    // Neither cash nor card: the device takes the total in cash exactly.
    le::put<int64_t>(closeData, request.cash);
    le::put<int64_t>(closeData, card);
    // The device total and the amount paid (cash + card) are written down before the close, so
    // resolve can compare counters and work out the change.
    pending["total"] = total;
    pending["cash"] = request.cash + card;
    if (!store_.setPending(pending, why)) {
      out = {500, {{"error", why}}};
      cancelOpen();
      return Sent::kRefused;
    }
  } else if (request.openCommand == cmd::kOpenCashIn || request.openCommand == cmd::kOpenCashOut) {
    le::put<int64_t>(closeData, request.amount);
  }
  // The close command is the open command plus one; cycle documents close with empty data.
  if (!ask(request.openCommand + 1, closeData, reply)) return lost("close");
  if (reply.code != 0) return refuse("close");
  // stored_ counts successful closes. When it reaches dieAfterStore the process ends at once,
  // leaving the pending entry for the next run to settle.
  if (++stored_ == options_.dieAfterStore) ::_exit(137);

  // The close reply: document number, fiscal sign, time; the cycle; then
  // for a receipt its number, total and change, for cash the drawer.
  const std::string_view d = reply.data;
  // Expected close reply sizes: 12 bytes by default, 14 for cycle documents, 22 for cash and 32
  // for receipts. A size mismatch is still kStored, because the close succeeded; the 502 answer is
  // then what gets saved.
  size_t expected = 12;
  if (request.openCommand == cmd::kOpenCycleOpen || request.openCommand == cmd::kOpenCycleClose)
    expected = 14;
  if (request.openCommand == cmd::kOpenCashIn || request.openCommand == cmd::kOpenCashOut)
    expected = 22;
  if (request.openCommand == cmd::kOpenReceipt) expected = 32;
  if (d.size() != expected) {
    out = {502, {{"error", "the device answered a close reply it should not: " + toHexLower(d)}}};
    return Sent::kStored;
  }
  host::Fields f;
  f.number("document", le::getU32(d, 0));
  f.sign("fiscalSign", le::getU32(d, 4));
  f.time("dateTime", le::getU32(d, 8));
  // Every kind except the 12-byte default carries the cycle number at offset 12.
  if (expected > 12) f.number("cycle", le::getU16(d, 12));
  if (expected == 22) f.amount("cashInDrawer", le::get<int64_t>(d, 14));
  if (expected == 32) {
    f.number("receipt", le::getU16(d, 14));
    f.amount("total", le::get<int64_t>(d, 16));
    f.amount("change", le::get<int64_t>(d, 24));
  }
  out = {200,
         fieldsJson(client_, f, 0, reply.hasId ? std::optional<uint32_t>(reply.id) : std::nullopt)};
  return Sent::kStored;
}

// ---- the document left in the middle ------------------------------------------

Gateway::Resolution Gateway::resolvePending(Answer& out, bool wait) {
  // With no pending entry there is nothing to settle, and callers carry on as if it was not
  // stored.
  const auto pending = store_.pending();
  if (!pending) return Resolution::kNotStored;
  // With wait, resolve is retried every 200 ms until recoveryWaitMs has passed, for as long as the
  // device does not answer. Without wait it is tried once.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(wait ? options_.recoveryWaitMs : 0);
  Resolution r = resolve(*pending, out);
  while (r == Resolution::kNoDevice && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = resolve(*pending, out);
  }
  // If the outcome cannot be written down, the result is reported as kCannotTell with a 500, so no
  // new document is sent.
  if (!finishPending(*pending, r, out)) {
    out = {500, {{"error", "the state folder cannot be written"}}};
    return Resolution::kCannotTell;
  }
  log_ << "okta-gateway: document after " << pending->value("base", 0u) << " ("
       << pending->value("endpoint", "") << ") "
       << (r == Resolution::kStored      ? "was stored"
           : r == Resolution::kNotStored ? "was not stored"
           : r == Resolution::kNoDevice  ? "is unknown: the device does not answer"
                                         : "is unknown: the device cannot tell")
       << "\n";
  return r;
}

bool Gateway::finishPending(const json& pending, Resolution resolution, const Answer& answer) {
  std::string why;
  bool ok = true;
  const std::string key = pending.value("key", "");
  // The outcome is saved only for a stored document with a key. kNoDevice and kCannotTell keep the
  // pending entry, which blocks further documents.
  if (resolution == Resolution::kStored && !key.empty()) {
    ok = store_.save(key, {pending.value("fingerprint", ""), answer.status, answer.body}, why);
  }
  if (resolution == Resolution::kStored || resolution == Resolution::kNotStored) {
    // clearPending is called first so it runs even when the save above failed.
    ok = store_.clearPending(why) && ok;
  }
  if (!ok) log_ << "okta-gateway: " << why << "\n";
  return ok;
}

Gateway::Resolution Gateway::resolve(const json& pending, Answer& out) {
  const uint32_t base = pending.value("base", 0u);
  const auto openCommand = pending.value("openCommand", uint8_t{0});
  const ordered_json state = {
      {"endpoint", pending.value("endpoint", "")}, {"document", base + 1}, {"lastSeen", base}};
  const std::optional<Snapshot> after = snapshot();
  if (!after) {
    out = lineLost("the device does not answer; whether document " + std::to_string(base + 1) +
                   " was stored is not known yet: send the request again with its "
                   "Idempotency-Key");
    out.body["pending"] = state;
    return Resolution::kNoDevice;
  }
  // No new document since base: the interrupted one was not stored. A document still open on the
  // device is cancelled so the next open can start.
  if (after->last == base) {
    if (after->openType != 0) cancelOpen();
    return Resolution::kNotStored;
  }
  Snapshot before;
  try {
    // A before-snapshot that cannot be read counts as having no counters, so no counter-based
    // document can match below.
    before = Snapshot::fromJson(pending.at("before"));
  } catch (const json::exception&) {
    before.counters = false;
  }
  const json total = pending.value("total", json());
  bool matches = false;
  const int kind = pending.value("kind", 0);
  // Counters are compared only when exactly one document followed base and the cycle-open state is
  // unchanged. For example, before count 4 and total 1000 for the kind, and after count 5 and
  // total 2500 with a pending total of 1500, is a match.
  if (after->last == base + 1 && before.counters == after->counters) {
    switch (openCommand) {
      case cmd::kOpenReceipt:
        matches = after->counters && total.is_number_integer() && kind < kKinds &&
                  after->count[kind] == before.count[kind] + 1 &&
                  after->total[kind] == before.total[kind] + total.get<int64_t>();
        break;
      case cmd::kOpenCashIn:
        matches = after->counters && after->deposits == before.deposits + 1 &&
                  after->depositSum == before.depositSum + total.get<int64_t>();
        break;
      case cmd::kOpenCashOut:
        matches = after->counters && after->withdrawals == before.withdrawals + 1 &&
                  after->withdrawalSum == before.withdrawalSum + total.get<int64_t>();
        break;
      default:
        break;
    }
  }
  // A cycle open matches when there were no counters before and the open bit is now set. A cycle
  // close matches when there were counters before, the bit is now clear, and the cycle number is
  // unchanged.
  if (after->last == base + 1) {
    if (openCommand == cmd::kOpenCycleOpen) {
      matches = !before.counters && (after->bits & kCycleOpenBit);
    } else if (openCommand == cmd::kOpenCycleClose) {
      matches = before.counters && !(after->bits & kCycleOpenBit) && after->cycle == before.cycle;
    }
  }
  // Anything else, including more than one new document after base, cannot be settled here and
  // keeps the pending entry.
  if (!matches) {
    out = {503, ordered_json{
                    {"code", nullptr},
                    {"meaning", "the device cannot tell"},
                    {"id", nullptr},
                    {"state", "the device's last document is " + std::to_string(after->last) +
                                  ", and document " + std::to_string(base + 1) +
                                  " does not match the interrupted one by its kind and total: the "
                                  "gateway cannot tell whether that was stored and sends no fiscal "
                                  "document until someone looks (okta-archive list on the card)"},
                    {"lastDocument", after->last},
                    {"pending", state}}};
    return Resolution::kCannotTell;
  }

  // The device's counters say document base + 1 is the interrupted one;
  // where the archive can be read, its record must say so too.
  const uint32_t number = base + 1;
  // Where the archive can be read, the document's type and its kind, total or cash amount must
  // agree as well.
  const std::optional<Archived> stored = archived(number);
  if (stored) {
    const uint8_t type = documentType(openCommand);
    bool same = stored->type == type;
    if (openCommand == cmd::kOpenReceipt) {
      same = same && stored->kind == kind && stored->total == total.get<int64_t>();
    } else if (openCommand == cmd::kOpenCashIn || openCommand == cmd::kOpenCashOut) {
      same = same && stored->cash == total.get<int64_t>();
    }
    if (!same) {
      out = {503, ordered_json{{"code", nullptr},
                               {"meaning", "the device cannot tell"},
                               {"id", nullptr},
                               {"state",
                                "the device's counters moved by the interrupted document, "
                                "but the archive's document " +
                                    std::to_string(number) +
                                    " is another one: the gateway sends no fiscal document "
                                    "until someone looks"},
                               {"lastDocument", after->last},
                               {"pending", state}}};
      return Resolution::kCannotTell;
    }
  }
  // The answer is rebuilt from the new snapshot, since the close reply was lost. The fiscal sign
  // is null without an archive, and dateTime is the last document's time.
  host::Fields f;
  f.number("document", number);
  if (stored) {
    f.sign("fiscalSign", stored->fiscalSign);
  } else {
    f.raw("fiscalSign", "", "null");
  }
  f.time("dateTime", after->lastTime);
  if (openCommand != cmd::kOpenReceipt && openCommand != cmd::kOpenCashIn &&
      openCommand != cmd::kOpenCashOut) {
    f.number("cycle", after->cycle);
  } else if (openCommand == cmd::kOpenReceipt) {
    const int64_t t = total.get<int64_t>();
    const int64_t paid = pending.value("cash", int64_t{0});
    f.number("cycle", after->cycle);
    f.number("receipt", after->cycleReceipts);
    f.amount("total", t);
    // Change comes from the recorded payment: paid 1500 against a total of 1000 gives 500; paying
    // exactly or less gives 0.
    f.amount("change", paid > t ? paid - t : 0);
  } else {
    f.number("cycle", after->cycle);
    f.amount("cashInDrawer", after->cashInDrawer);
  }
  f.flag("recovered", true);
  out = {200, fieldsJson(client_, f, 0, std::nullopt)};
  return Resolution::kStored;
}

}  // namespace gateway
