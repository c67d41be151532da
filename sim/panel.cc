#include "sim/panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fr_status.h"
#include "fiscal/base_document.h"
#include "host/link_names.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "sim/archive_view.h"
#include "sim/panel_page.h"
#include "sim/power_supply.h"
#include "sim/sim_env.h"
#include "sim/trace_ring.h"
#include "sim/virtual_printer.h"

namespace sim {
namespace {

using nlohmann::json;

// The whole number in text, digits only (no sign, no spaces).
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  // Only digits are allowed before from_chars runs, so "-1", "+1", " 1" and "" are all refused
  // whatever T is.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow reports result_out_of_range, so "4294967296" read as uint32_t gives nullopt rather
  // than a wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The one field a control's body carries: the body must be a JSON object
// with exactly that field.
std::optional<json> onlyField(std::string_view body, const char* name, std::string& error) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, so a typo in
  // a body becomes a 400 with a message.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = std::string("the body must be a JSON object {\"") + name + "\": ...}";
    return std::nullopt;
  }
  // Extra fields are refused, not ignored: {"state":"ok","x":1} has size 2 and fails, and so does
  // {"State":"ok"}, which lacks the exact key.
  if (doc.size() != 1 || !doc.contains(name)) {
    error = std::string("the body must hold the field \"") + name + "\" and nothing else";
    return std::nullopt;
  }
  return doc[name];
}

// Replaces the file whole, so that the printer never reads half a state.
bool replaceFile(const std::string& path, const std::string& text, std::string& error) {
  // The temporary sits beside the target so that rename stays on one file system and swaps the
  // file in one step; a reader sees the old text or the new one, never part of either.
  const std::string temp = path + ".panel";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as failure, because the whole text must go out in this one write call.
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The descriptor is closed even after a failed write so it never leaks, and a failing close also
  // fails the result.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  // On any failure the temporary is removed, so no stale ".panel" file stays beside the target.
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

// One status bit shown on the page: mask picks it out of the status bits, key becomes the page's
// data-flag value, name is its label, and kind is the class the stylesheet colours when the flag
// is set.
struct Flag {
  uint16_t mask;
  const char* key;
  const char* name;
  const char* kind;  // "good" when set is how it should be, "bad" for a fault, "info" otherwise
};

// The order here is the order of the chips on the page, and each entry is reported as set or not
// set in every state answer.
constexpr Flag kFlags[] = {
    {FrStatus::kSdCardPresent, "card", "SD card present", "good"},
    {FrStatus::kRegistered, "registered", "registered", "info"},
    {FrStatus::kForeignArchive, "foreign-archive", "foreign archive", "bad"},
    {FrStatus::kCycleOpen, "cycle-open", "cycle open", "info"},
    {FrStatus::kArchiveUsable, "archive-usable", "archive usable", "good"},
    {FrStatus::kArchiveClosed, "archive-closed", "archive closed", "info"},
    {FrStatus::kDeviceDataError, "device-data-error", "device data error", "bad"},
    {FrStatus::kPrinterNotAnswering, "printer-not-answering", "printer not answering", "bad"},
    {FrStatus::kPaperNearEnd, "paper-near-end", "paper near end", "bad"},
    {FrStatus::kPaperOut, "paper-out", "paper out", "bad"},
};

// The open document's type; the device reports 0 while none is open.
const char* documentName(uint8_t type) {
  return type == 0 ? "none" : host::documentTypeName(type);
}

std::string timeText(uint32_t t) {
  // Zero becomes empty text so that the page shows nothing instead of the epoch; any other time is
  // local time as day.month.year hours:minutes:seconds.
  return t == 0 ? "" : platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S");
}

// The same object answers POST /api/power and sits under "power" in the state, so the page reads
// both the same way.
json powerJson(const PowerSupply& power) {
  return {{"on", power.on()},
          {"cutArmed", power.cutArmed()},
          {"powerOns", power.powerOns()},
          {"lastOff", power.lastOff()}};
}

json traceJson(const TraceRing::Since& since) {
  json entries = json::array();
  for (const TraceEntry& e : since.entries) {
    json j = {{"number", e.number}, {"time", e.time}, {"toDevice", e.toDevice},
              {"kind", e.kind},     {"what", e.what}, {"line", e.line}};
    // A negative code marks an entry with no command or result code; such an entry carries neither
    // code nor name, and the page shows its what text instead.
    if (e.code >= 0) {
      j["code"] = e.code;
      j["name"] = e.name;
    }
    // The round trip and the command a reply answers are sent only when present, and the page
    // treats their absence as empty cells.
    if (e.rttMs) j["rttMs"] = *e.rttMs;
    if (!e.forCommand.empty()) j["for"] = e.forCommand;
    entries.push_back(std::move(j));
  }
  // next is the frame number the page passes as trace= on its next poll, so each frame reaches it
  // once.
  return {{"next", since.next}, {"entries", entries}};
}

// Lines sent in one answer; the page asks again at once for the rest.
constexpr size_t kLinesPerAnswer = 1000;

// Font A characters that fit a line of this paper (the printer's own widths).
int paperColumns(int paperWidthMm) {
  // Paper wider than 60 mm gets the wide layout: 80 gives 48 columns, 58 gives 34.
  return paperWidthMm > 60 ? 48 : 34;
}

// error_handler_t::replace turns invalid UTF-8 bytes into U+FFFD; without it dump would throw, and
// the request would end in the 500 handler.
std::string dumpJson(const json& body) {
  // Board paths need not be UTF-8; JSON must be.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  // no-store keeps the browser from answering a poll from its cache with stale paper or state.
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  answer(res, status, dumpJson({{"error", why}}));
}

// A page elsewhere must not reach the board: a name that resolves to
// 127.0.0.1 but is not ours (DNS rebinding) and a post from another origin
// are refused. A post must also say it is JSON, which a plain cross-site form
// cannot. Bodies are small, errors are JSON too.
void guard(httplib::Server& http) {
  // Bodies over 4096 bytes get a 413, which the error handler below turns into a JSON message.
  http.set_payload_max_length(4096);
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"}});
  // This runs before any route is matched, so the page files are guarded as well as the API.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string hostHeader = req.get_header_value("Host");
    if (!panel_input::loopbackHost(hostHeader)) {
      refuse(res, 403, "unknown host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      const std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && origin != "http://" + hostHeader) {
        refuse(res, 403, "requests from another origin are refused");
        return httplib::Server::HandlerResponse::Handled;
      }
      const std::string type = req.get_header_value("Content-Type");
      // Accepts "application/json" exactly or followed by parameters such as ";charset=utf-8";
      // "application/jsonx" fails both tests.
      if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        refuse(res, 415, "the body must be JSON (Content-Type: application/json)");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled hands the request on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Any exception that escapes a handler becomes a JSON 500 with no detail.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { refuse(res, 500, "internal error"); });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A body that is already set means refuse has answered; only httplib's own errors, such as an
    // unknown path or an oversized body, get a message here.
    if (!res.body.empty()) return;
    refuse(res, res.status,
           res.status == 404   ? "not found"
           : res.status == 413 ? "the request is too large"
                               : "the request is refused");
  });
}

// The page, its style and its script; the browser is told to load nothing
// from anywhere else.
void servePage(httplib::Server& http) {
  // Builds one handler per static file; the views refer to namespace constants, so capturing the
  // view is enough.
  auto page = [](std::string_view content, const char* type) {
    return [content, type](const httplib::Request&, httplib::Response& res) {
      // Scripts, styles and fetches may come from this origin only, which blocks inline script;
      // the page therefore loads /panel.js and /panel.css as separate files.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; "
                     "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'");
      // no-cache lets the browser keep the files but makes it revalidate them, so a rebuilt page
      // is picked up on reload.
      res.set_header("Cache-Control", "no-cache");
      res.set_content(content.data(), content.size(), type);
    };
  };
  http.Get("/", page(panel_page::kHtml, "text/html; charset=utf-8"));
  http.Get("/panel.css", page(panel_page::kCss, "text/css; charset=utf-8"));
  http.Get("/panel.js", page(panel_page::kJs, "text/javascript; charset=utf-8"));
  // An empty 204 answers the browser's automatic icon request instead of a 404.
  http.Get("/favicon.ico",
           [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

}  // namespace

namespace panel_input {

bool parseAddress(std::string_view address, std::string& host, int& port, std::string& error) {
  // The last colon splits the name from the port, so "localhost:8080" gives "localhost" and
  // "8080"; with no colon the name is empty and is refused.
  const size_t colon = address.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? "" : address.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") {
    error = "the panel listens on this machine only: give 127.0.0.1:PORT or localhost:PORT, not '" +
            std::string(address) + "'";
    return false;
  }
  const auto number = parseNumber<unsigned>(address.substr(colon + 1));
  // More than five digits are refused even with leading zeros: "000080" fails, while "00080" gives
  // 80.
  if (!number || *number > 65535 || address.size() - colon - 1 > 5) {
    error = "the panel's port must be a number from 0 (any free port) to 65535, not '" +
            std::string(address.substr(colon + 1)) + "'";
    return false;
  }
  host = std::string(name);
  port = static_cast<int>(*number);
  return true;
}

bool loopbackHost(std::string_view hostHeader) {
  const size_t colon = hostHeader.rfind(':');
  // With no colon, substr(0, npos) is the whole header, so a bare "localhost" is accepted with no
  // port.
  const std::string_view name = hostHeader.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = hostHeader.substr(colon + 1);
  // A port that is not all digits maps to 65536 and fails, and so does any port of six or more
  // characters.
  return port.size() <= 5 && parseNumber<unsigned>(port).value_or(65536) <= 65535;
}

std::optional<std::string> printerState(std::string_view body, std::string& error) {
  const auto value = onlyField(body, "state", error);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // Only these four strings ever reach the printer's state file; any other type or value falls
    // through to the error.
    if (s == "ok" || s == "near-end" || s == "out" || s == "off") return s;
  }
  error = "the printer state must be \"ok\", \"near-end\", \"out\" or \"off\"";
  return std::nullopt;
}

std::optional<bool> cardInserted(std::string_view body, std::string& error) {
  const auto value = onlyField(body, "card", error);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    // The JSON value is compared with the literal, so "IN" or true are refused.
    if (*value == "in") return true;
    if (*value == "out") return false;
  }
  error = "the card must be \"in\" or \"out\"";
  return std::nullopt;
}

std::optional<uint32_t> boardTime(std::string_view body, std::string& error) {
  const auto value = onlyField(body, "time", error);
  if (!value) return std::nullopt;
  // Only non-negative integers pass, because -1 and 1.5 are not unsigned in the JSON model;
  // 946684799 is refused as one second below kEarliestTime.
  if (value->is_number_unsigned()) {
    const uint64_t t = value->get<uint64_t>();
    if (t >= kEarliestTime && t <= kLatestTime) return static_cast<uint32_t>(t);
  }
  error = "the time must be a whole number of seconds since 1970 from " +
          std::to_string(kEarliestTime) + " (2000-01-01) to " + std::to_string(kLatestTime) +
          " (2099-12-31)";
  return std::nullopt;
}

std::optional<std::string> powerAction(std::string_view body, std::string& error) {
  const auto value = onlyField(body, "power", error);
  if (!value) return std::nullopt;
  if (value->is_string() && (*value == "cut" || *value == "on")) return value->get<std::string>();
  error = "the power must be \"cut\" (at the device's next write) or \"on\"";
  return std::nullopt;
}

}  // namespace panel_input

// Owns the HTTP server and the two locks its handlers take; it lives behind a unique_ptr, so the
// addresses the handlers keep stay fixed.
struct Panel::Server {
  httplib::Server http;
  std::mutex controlMutex;  // one control changes the board at a time
  std::mutex archiveMutex;  // one reader of the archive at a time
};

// run_ joins the process id with the system clock's tick count, so a new process yields a new
// value and the page clears its roll when it sees one.
Panel::Panel(std::string boardDir, const VirtualPrinter& printer, SimEnv& env, PowerSupply& power,
             const TraceRing& trace)
    : dir_(std::move(boardDir)),
      printer_(printer),
      env_(env),
      power_(power),
      trace_(trace),
      run_(std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count())) {}

Panel::~Panel() {
  stop();
}

// Stopping first makes listen_after_bind return so that join can finish; on a second call the
// thread is no longer joinable and the join is skipped.
void Panel::stop() {
  if (server_) server_->http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Panel::stateJson(uint64_t fromLine, uint64_t fromFrame) const {
  // At most kLinesPerAnswer lines come back from fromLine on; printed.first can lie beyond
  // fromLine when older lines are no longer kept, and the page shows that as a gap.
  const VirtualPrinter::Printed printed = printer_.printedSince(fromLine, kLinesPerAnswer);
  json lines = json::array();
  for (const PaperLine& line : printed.lines) lines.push_back(archive_view::paperLineJson(line));

  // The status records as the device last showed them (kept while it is off).
  const PowerSupply::Shown shown = power_.shown();
  // The raw records are copied into the FrStatus views, whose bits() is the status word tested
  // against each flag's mask.
  FrStatus::StatusStruct st;
  st.raw = shown.status;
  FrStatus::CycleStatus cs;
  cs.raw = shown.cycle;
  json flags = json::array();
  for (const Flag& f : kFlags) {
    flags.push_back(
        {{"key", f.key}, {"name", f.name}, {"kind", f.kind}, {"on", (st.bits() & f.mask) != 0}});
  }
  // The time is read once so that clock.board and clock.boardText agree.
  const uint32_t now = env_.now();
  const json body = {
      {"run", run_},
      {"board", dir_},
      {"ready", power_.on() && shown.served},
      {"power", powerJson(power_)},
      {"paperWidth", printer_.paperWidth()},
      {"paperColumns", paperColumns(printer_.paperWidth())},
      {"printer", printer_.state()},
      {"card", env_.exists(paths::kSdPartition)},
      {"clock", {{"board", now}, {"boardText", timeText(now)}, {"offset", env_.clockOffset()}}},
      {"device",
       {{"bits", st.bits()},
        {"flags", flags},
        {"cycle", st.cycleNumber()},
        {"cycleOpen", (st.bits() & FrStatus::kCycleOpen) != 0},
        {"cycleOpened", timeText(cs.cycleOpenTime())},
        {"cycleClosed", timeText(cs.cycleCloseTime())},
        {"cycleReceipts", st.cycleReceipts()},
        {"lastDocument", st.lastDocNumber()},
        {"lastDocumentTime", timeText(st.lastDocTime())},
        {"openDocument", st.openDocType()},
        {"openDocumentName", documentName(st.openDocType())},
        {"freeSpace", st.freeSpace()},
        {"registrations", st.fiscalizationCount()},
        {"registrationLimit", st.fiscalizationLimit()},
        {"cash", cs.cash()}}},
      {"paper", {{"first", printed.first}, {"next", printed.next}, {"lines", lines}}},
      {"trace", traceJson(trace_.since(fromFrame))},
  };
  return dumpJson(body);
}

bool Panel::setPrinter(const std::string& state, std::string& error) {
  // The newline-terminated word replaces the printer's state file in a single rename.
  return replaceFile(printer_.statePath(), state + "\n", error);
}

bool Panel::setCard(bool inserted, std::string& error) {
  // The card's presence is its partition's device file, as on the board.
  const std::string path = env_.path(paths::kSdPartition);
  if (inserted) {
    // There is no O_TRUNC, so inserting a card that is already in keeps the existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // ENOENT counts as success, so removing a card that is already out succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = "cannot remove " + path + ": " + std::strerror(errno);
  return false;
}

void Panel::setClock(uint32_t boardTime) {
  // Stores the difference from the host clock: asking for time(nullptr) + 3600 gives an offset of
  // 3600, and the board clock then runs an hour ahead.
  env_.setClockOffset(static_cast<int64_t>(boardTime) - static_cast<int64_t>(::time(nullptr)));
}

bool Panel::start(const std::string& address, std::string& url, std::string& error) {
  // start works once only: a second call fails without touching the running server.
  if (server_) {
    error = "the panel is running already";
    return false;
  }
  std::string host;
  int port = 0;
  if (!panel_input::parseAddress(address, host, port, error)) return false;

  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  // Loopback only, whatever name was given: "localhost" could resolve to
  // another interface on a misconfigured machine.
  if (port == 0) {
    // Port 0 lets the system choose; the chosen port is returned and goes into the URL.
    port = http.bind_to_any_port("127.0.0.1");
    if (port < 0) {
      error = "the panel cannot listen on 127.0.0.1: " + std::string(std::strerror(errno));
      return false;
    }
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    error = "the panel cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
            std::strerror(errno);
    return false;
  }
  guard(http);
  servePage(http);

  // Both query numbers are optional and default to 0, which asks for everything still kept; any
  // value that is not all digits is a 400.
  http.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t from = 0;
    if (req.has_param("paper")) {
      const auto n = parseNumber<uint64_t>(req.get_param_value("paper"));
      if (!n) return refuse(res, 400, "paper must be a line number");
      from = *n;
    }
    uint64_t fromFrame = 0;
    if (req.has_param("trace")) {
      const auto n = parseNumber<uint64_t>(req.get_param_value("trace"));
      if (!n) return refuse(res, 400, "trace must be a frame number");
      fromFrame = *n;
    }
    answer(res, 200, stateJson(from, fromFrame));
  });
  // Each control: the body checked first, then one change at a time.
  std::mutex& changing = server->controlMutex;
  // The body is checked before the lock, so a malformed request never waits behind a change; the
  // mutex reference points into the Server that server_ keeps alive.
  http.Post("/api/printer", [this, &changing](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto state = panel_input::printerState(req.body, error);
    if (!state) return refuse(res, 400, error);
    std::lock_guard<std::mutex> lock(changing);
    if (!setPrinter(*state, error)) return refuse(res, 500, error);
    answer(res, 200, dumpJson({{"printer", *state}}));
  });
  http.Post("/api/card", [this, &changing](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto inserted = panel_input::cardInserted(req.body, error);
    if (!inserted) return refuse(res, 400, error);
    std::lock_guard<std::mutex> lock(changing);
    if (!setCard(*inserted, error)) return refuse(res, 500, error);
    answer(res, 200, dumpJson({{"card", *inserted ? "in" : "out"}}));
  });
  http.Post("/api/clock", [this, &changing](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto t = panel_input::boardTime(req.body, error);
    if (!t) return refuse(res, 400, error);
    std::lock_guard<std::mutex> lock(changing);
    setClock(*t);
    // Answers with the board time read after the change, together with the resulting offset.
    answer(res, 200, dumpJson({{"board", env_.now()}, {"offset", env_.clockOffset()}}));
  });

  // The archive and a copy: each read in a process of its own, one at a time.
  std::mutex& reading = server->archiveMutex;
  // The archive lock is separate from the control lock, so a slow archive read does not hold back
  // the controls.
  http.Get("/api/archive", [this, &reading](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(reading);
    const json body = archive_view::documents(dir_);
    // An error field means the archive could not be read, which is answered as 503.
    answer(res, body.contains("error") ? 503 : 200, dumpJson(body));
  });
  http.Get("/api/copy", [this, &reading](const httplib::Request& req, httplib::Response& res) {
    const auto number = parseNumber<uint32_t>(req.get_param_value("number"));
    // A missing number parameter reads as empty text, so it is refused just as 0 is.
    if (!number || *number == 0) return refuse(res, 400, "number must be a document number");
    std::lock_guard<std::mutex> lock(reading);
    // The device's own paper width sets the copy's layout once the device has shown one; before
    // that, the printer's width is used.
    const int width = power_.shown().paperWidth;
    const json body = archive_view::copy(dir_, *number, width > 0 ? width : printer_.paperWidth());
    answer(res, body.contains("error") ? 404 : 200, dumpJson(body));
  });
  http.Post("/api/power", [this, &changing](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto action = panel_input::powerAction(req.body, error);
    if (!action) return refuse(res, 400, error);
    std::lock_guard<std::mutex> lock(changing);
    if (*action == "cut") {
      // Answers 409 when the device is off and there is nothing to cut; switchOn fills in error
      // itself.
      if (!power_.cutAtNextWrite()) return refuse(res, 409, "the device is off");
    } else if (!power_.switchOn(error)) {
      return refuse(res, 409, error);
    }
    answer(res, 200, dumpJson(powerJson(power_)));
  });

  // The raw pointer keeps the thread's lambda independent of the move into server_, while the
  // Server object itself stays where it is.
  Server* s = server.get();
  server_ = std::move(server);
  // Handlers run on httplib's request threads, so the state reads and the controls overlap, except
  // where the two locks order them.
  thread_ = std::thread([s] { s->http.listen_after_bind(); });
  // stop() only ends a server that is running: wait until it is.
  for (int i = 0; i < 5000 && !s->http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  url = "http://" + host + ":" + std::to_string(port) + "/";
  return true;
}

}  // namespace sim
