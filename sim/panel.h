// The device panel: a small web server inside okta-sim that shows the paper
// roll as it prints, the device status, the newest frames of the host line
// and the fiscal archive, and offers the controls a bench changes by hand
// (the printer's state, the SD card, the board clock, the device's power).
// It binds to the loopback interface only and serves one page whose code
// comes from okta-sim itself; the page polls GET /api/state, reads GET
// /api/archive (the documents, newest first, and the archive's verdict) and
// GET /api/copy?number=N (a document as its copy would print), and changes
// the board with POST /api/printer, /api/card, /api/clock and /api/power
// (JSON bodies).
//
// Requests that name another host, come from another origin or carry
// anything but the exact fields a control takes are refused, so that neither
// a web page elsewhere nor a typo can change the board.
//
// Threads: start() runs the server on its own thread (with the server's pool
// of request threads). Requests read the paper through the printer's
// printedSince, the device status and power through the power supply
// (sim/power_supply.h), the frames through the trace ring, the archive in a
// process of its own (sim/archive_view.h); they write only the board's
// printer file, card file and clock, and switch the power.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

class PowerSupply;
class SimEnv;
class TraceRing;
class VirtualPrinter;

// The checks of everything a request brings in.
namespace panel_input {

// Where the server may listen: "127.0.0.1:PORT" or "localhost:PORT", PORT
// 0 (any free port) to 65535. False with a message otherwise.
bool parseAddress(std::string_view address, std::string& host, int& port, std::string& error);

// Whether a request's Host header names this machine: 127.0.0.1 or
// localhost, with any port (a tunnel may forward another one). A name that
// merely resolves to 127.0.0.1 is refused, so that a page elsewhere cannot
// reach the panel by pointing its own name at this machine.
bool loopbackHost(std::string_view hostHeader);

// The bodies of the controls, each a JSON object with exactly one field:
// {"state": "ok" | "near-end" | "out" | "off"}
std::optional<std::string> printerState(std::string_view body, std::string& error);
// {"card": "in" | "out"}; true for in.
std::optional<bool> cardInserted(std::string_view body, std::string& error);
// {"power": "cut" | "on"}: cut at the device's next write, or switch it on.
std::optional<std::string> powerAction(std::string_view body, std::string& error);
// {"time": N}, the board time in seconds since 1970 (UTC), a whole number
// from kEarliestTime to kLatestTime.
std::optional<uint32_t> boardTime(std::string_view body, std::string& error);
inline constexpr uint32_t kEarliestTime = 946684800;  // 2000-01-01 00:00:00 UTC
inline constexpr uint32_t kLatestTime = 4102444799;   // 2099-12-31 23:59:59 UTC

}  // namespace panel_input

class Panel {
 public:
  // The panel of the board in boardDir, whose paper comes from printer,
  // whose clock and card live in env, whose device runs on power and whose
  // host line's frames trace keeps. All outlive the panel.
  Panel(std::string boardDir, const VirtualPrinter& printer, SimEnv& env, PowerSupply& power,
        const TraceRing& trace);
  ~Panel();  // stops the server
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Starts serving on address (see panel_input::parseAddress) and returns
  // the page's address, e.g. "http://127.0.0.1:40123/". False with a
  // message when the address is refused or cannot be bound. Once only.
  bool start(const std::string& address, std::string& url, std::string& error);
  void stop();

 private:
  struct Server;

  // What GET /api/state answers: the paper lines from number fromLine on,
  // the frames from number fromFrame on, the device status and power, the
  // controls' states.
  std::string stateJson(uint64_t fromLine, uint64_t fromFrame) const;
  // The controls' changes of the board, their input already checked.
  bool setPrinter(const std::string& state, std::string& error);
  bool setCard(bool inserted, std::string& error);
  void setClock(uint32_t boardTime);

  std::string dir_;
  const VirtualPrinter& printer_;
  SimEnv& env_;
  PowerSupply& power_;
  const TraceRing& trace_;
  const std::string run_;  // tells the page that okta-sim was started again
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace sim
