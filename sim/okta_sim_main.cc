// okta-sim: runs the firmware on a simulated board. The firmware sees its
// usual device paths; the host talks to it through DIR/host.tty. The board's
// files go through a FaultEnv, so that a run can lose its power at a chosen
// write (keeping none, all, some or a torn part of the unflushed writes), or
// have a chosen write, flush or file open fail. When okta-sim ends, by a
// signal, a power cut or the firmware's return, it prints the run's counts on
// standard error as `okta-sim: W writes, F flushes`, so that a client can aim
// a cut or a failure at a write or flush it saw.
//
// With the device panel (--http) okta-sim is a bench: the firmware runs in
// a child process, the device, whose power the panel cuts at a write and
// switches on again on the same board (sim/power_supply.h), while okta-sim
// keeps the host line, the printer and the panel. A cut (the panel's or
// --cut-power-at-write's, the latter at the first power-on only) then
// leaves the device off and okta-sim running; the device prints its cut and
// counts, okta-sim `okta-sim: device off (...)`.
// With --record FILE it writes the conversation on the host line, the board
// clock at each request and the paper for okta-host replay (sim/recorder.h);
// --clock, --hold-clock, --random-seed and --card-size set the board as a
// replay asks.
//
// One okta-sim runs a board at a time (the lock DIR/okta-sim.pid, see
// sim/board.h), and DIR/host.tty exists only while it runs: it is removed
// when okta-sim ends, so that a host program never writes into a pty that
// the system has since given to another program.
//
// Exit status: 0 after SIGINT (Ctrl-C is how a bench switches the simulated
// device off, and `make run` then ends without an error), 128 + the signal
// after SIGTERM or SIGHUP, 137 after a --cut-power-at-write power cut, 1 when
// the board cannot be run (in use, cannot be made), 2 for a usage error; the
// service modes return the firmware's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/frame_trace.h"
#include "link/process_entry.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "printing/paper_width.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "sim/null_modem.h"
#include "sim/panel.h"
#include "sim/power_supply.h"
#include "sim/recorder.h"
#include "sim/sim_env.h"
#include "sim/tcp_line.h"
#include "sim/trace_ring.h"
#include "sim/virtual_printer.h"

namespace {

constexpr int kUsageError = 2;

// A write number: decimal digits only, 0 meaning never.
bool parseWriteNumber(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  return error == std::errc() && end == s.data() + s.size();
}

// A file and how many of its next opens fail: "/nv/STORAGE.INT:2".
bool parseFailOpen(const std::string& s, std::string& path, uint64_t& count) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || s[0] != '/') return false;
  path = s.substr(0, colon);
  return parseWriteNumber(s.substr(colon + 1), count) && count > 0;
}

// The board whose counts are printed at the end; set before any handler
// that prints them is installed.
const sim::FaultEnv* countedBoard = nullptr;

// "okta-sim: 123 writes, 45 flushes" on standard error. Only
// async-signal-safe calls: the stop and power-cut handlers print it too.
void printCounts() {
  if (countedBoard == nullptr) return;
  char line[96];
  size_t n = 0;
  auto put = [&](const char* text) {
    while (*text != '\0' && n < sizeof line) line[n++] = *text++;
  };
  auto putNumber = [&](uint64_t value) {
    char digits[20];
    size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (k > 0 && n < sizeof line) line[n++] = digits[--k];
  };
  put("okta-sim: ");
  putNumber(countedBoard->writes());
  put(" writes, ");
  putNumber(countedBoard->flushes());
  put(" flushes\n");
  (void)!::write(STDERR_FILENO, line, n);
}

// With the panel, the device runs in a process of its own, started by the
// power supply's; a stop signal ends them first (the supply passes it on to
// the device), so that the device prints its counts.
std::atomic<const sim::PowerSupply*> benchPower{nullptr};

// What the stop handler removes, prepared before the handler is installed:
// the handler may only make async-signal-safe calls, so it cannot build a
// path. Empty while there is nothing to remove.
std::array<char, 4096> hostTtyToRemove{};

// SIGINT, SIGTERM and SIGHUP end okta-sim here, on whatever thread the
// signal lands: the firmware's core loop never returns, and nothing of its
// state needs saving (its files are as durable as a power cut leaves them).
extern "C" void onStopSignal(int signal) {
  if (const sim::PowerSupply* power = benchPower.load(); power != nullptr) {
    if (const pid_t supply = power->supplyPid(); supply > 0) {
      ::kill(supply, signal);
      ::waitpid(supply, nullptr, 0);
    }
  }
  if (hostTtyToRemove[0] != '\0') ::unlink(hostTtyToRemove.data());
  printCounts();
  ::_exit(signal == SIGINT ? 0 : 128 + signal);
}

void removeHostTty() {
  if (hostTtyToRemove[0] != '\0') ::unlink(hostTtyToRemove.data());
}

// The board has gone dark: its host line goes with the power, as a real
// device's does; say where, and stop as a device without power stops,
// running no destructor and flushing nothing more.
void powerCut(uint64_t write, const std::string& boardPath) {
  removeHostTty();
  const std::string line =
      "okta-sim: power cut at write " + std::to_string(write) + " (" + boardPath + ")\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  printCounts();
  ::_exit(137);
}

// SIGINT and SIGHUP stay ignored when okta-sim was started with them
// ignored (in the background, under nohup), as the shell meant.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (signal != SIGTERM && ::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signal, &action, nullptr);
  }
}

// A board time: seconds since 1970, or "YYYY-MM-DD HH:MM:SS" local time.
bool parseBoardTime(const std::string& text, uint32_t& out) {
  uint64_t seconds = 0;
  if (parseWriteNumber(text, seconds)) {
    if (seconds > 0xFFFFFFFF) return false;
    out = static_cast<uint32_t>(seconds);
    return true;
  }
  tm local{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  if (end == nullptr || *end != '\0') return false;
  local.tm_isdst = -1;
  const time_t t = ::mktime(&local);
  if (t < 0 || t > 0xFFFFFFFF) return false;
  out = static_cast<uint32_t>(t);
  return true;
}

// An option's check of a HOST:PORT address: the parser's own message.
CLI::Validator addressCheck(bool (*parse)(std::string_view, std::string&, int&, std::string&)) {
  return CLI::Validator(
      [parse](std::string& text) {
        std::string host;
        std::string error;
        int port = 0;
        return parse(text, host, port, error) ? std::string() : error;
      },
      "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "board";
  std::string cutAtText = "0";
  std::string failAtText = "0";
  std::string failFlushText = "0";
  std::string onCutText = "keep-none";
  std::vector<std::string> failOpenTexts;
  bool trace = false;
  std::string traceFile;
  std::string httpAddress;
  std::string tcpAddress;
  std::string recordFile;
  std::string seedText;
  std::string clockText;
  bool holdClock = false;
  std::string cardSizeText;

  CLI::App app{"okta-sim: runs the device's firmware on a simulated board", "okta-sim"};
  app.allow_extras();
  app.add_option("--board", dir, "the board directory (default ./board), kept between runs")
      ->type_name("DIR");
  const CLI::Validator writeNumber(
      [](std::string& text) {
        uint64_t n = 0;
        return parseWriteNumber(text, n)
                   ? std::string()
                   : "needs a write number (decimal, 0 for never), not '" + text + "'";
      },
      "");
  app.add_option("--cut-power-at-write", cutAtText,
                 "the power goes just before the N-th file write of this run: unflushed "
                 "changes are lost (or what --on-cut keeps) and okta-sim ends with status 137")
      ->check(writeNumber)
      ->type_name("N");
  app.add_option("--fail-write", failAtText,
                 "the N-th file write of this run fails and changes nothing; the firmware "
                 "goes on")
      ->check(writeNumber)
      ->type_name("N");
  app.add_option("--fail-flush", failFlushText,
                 "the N-th flush of this run fails and makes nothing durable; the firmware "
                 "goes on")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint64_t n = 0;
            return parseWriteNumber(text, n)
                       ? std::string()
                       : "needs a flush number (decimal, 0 for never), not '" + text + "'";
          },
          ""))
      ->type_name("N");
  app.add_option("--on-cut", onCutText,
                 "what a --cut-power-at-write cut keeps of the unflushed writes: keep-none "
                 "(default), keep-all, random:SEED (each kept or not, the same for the same "
                 "seed) or torn:BYTES (each cut to its first BYTES bytes)")
      ->check(CLI::Validator(
          [](std::string& text) {
            sim::FaultEnv::OnCut keep;
            std::string error;
            sim::FaultEnv::parseOnCut(text, keep, error);
            return error;
          },
          ""))
      ->type_name("MODE");
  app.add_option("--fail-open", failOpenTexts,
                 "the next COUNT opens of the board file PATH (such as /nv/STORAGE.INT) fail; "
                 "may be given for several files")
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string path;
            uint64_t count = 0;
            return parseFailOpen(text, path, count)
                       ? std::string()
                       : "needs PATH:COUNT (a board path and a count of 1 or more), not '" + text +
                             "'";
          },
          ""))
      ->allow_extra_args(false)  // one file an option; the firmware's words stay its own
      ->type_name("PATH:COUNT");
  auto* traceOption =
      app.add_flag("--trace", trace, "print every frame of the host line on standard error");
  app.add_option("--trace-file", traceFile, "append the frame trace to file F instead")
      ->type_name("F")
      ->excludes(traceOption);
  app.add_option("--tcp", tcpAddress,
                 "serve the host line over TCP as well on HOST:PORT, one client at a time "
                 "(127.0.0.1:PORT for this machine only; another address exposes the device "
                 "to that network; PORT 0 picks a free port)")
      ->type_name("ADDR")
      ->check(addressCheck(sim::parseTcpAddress));
  app.add_option("--record", recordFile,
                 "write the conversation on the host line to FILE (frames, the board clock "
                 "at each request, printer and card changes, the paper): okta-host replay "
                 "FILE plays it again; needs a new board, and the clock steps at each request")
      ->type_name("FILE");
  app.add_option("--random-seed", seedText,
                 "the board's random source (a new board's device key) draws from a "
                 "generator seeded with N (a recording picks and writes one)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint64_t n = 0;
            return parseWriteNumber(text, n) ? std::string()
                                             : "needs a decimal number, not '" + text + "'";
          },
          ""));
  app.add_option("--clock", clockText,
                 "set the board clock to TIME at power-on: seconds since 1970 or "
                 "'YYYY-MM-DD HH:MM:SS' (local time); kept in DIR/rtc like a set clock")
      ->type_name("TIME")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint32_t t = 0;
            return parseBoardTime(text, t)
                       ? std::string()
                       : "needs seconds since 1970 or 'YYYY-MM-DD HH:MM:SS', not '" + text + "'";
          },
          ""));
  app.add_option("--card-size", cardSizeText,
                 "the SD card holds BYTES: its free space is that less its files, the same "
                 "in every run (default: the PC disk's free space; a recording uses "
                 "4294967296)")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint64_t n = 0;
            return parseWriteNumber(text, n) && n > 0
                       ? std::string()
                       : "needs a number of bytes, not '" + text + "'";
          },
          ""));
  app.add_flag("--hold-clock", holdClock,
               "the board clock stands still until something sets it (the firmware, the "
               "panel, DIR/rtc); a replay sets it before each request");
  app.add_option("--http", httpAddress,
                 "serve the device panel on 127.0.0.1:PORT or localhost:PORT (this machine "
                 "only; PORT 0 picks a free port)")
      ->type_name("ADDR")
      ->check(addressCheck(sim::panel_input::parseAddress));
  app.footer(
      "Other arguments go to the firmware; the first of them chooses its mode:\n"
      "  -c    erase the EEPROM, then dump it\n"
      "  -d    dump the EEPROM\n"
      "  -s    run the host link alone\n"
      "  anything else (or nothing) runs the device.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "okta-sim: " << e.what() << "\n(okta-sim --help lists the options)\n";
    return kUsageError;
  }
  // The panel's bench runs the firmware in a process of its own, whose
  // clock a request arriving here does not move: a recording's or a
  // replay's clock needs the firmware in this process.
  if (!httpAddress.empty() && (!recordFile.empty() || holdClock)) {
    std::cerr << "okta-sim: --record and --hold-clock do not go with --http (the panel's "
                 "device runs in a process of its own); leave --http out\n";
    return kUsageError;
  }
  uint64_t cutAt = 0;
  uint64_t failAt = 0;
  uint64_t failFlushAt = 0;
  parseWriteNumber(cutAtText, cutAt);
  parseWriteNumber(failAtText, failAt);
  parseWriteNumber(failFlushText, failFlushAt);
  sim::FaultEnv::OnCut onCut;
  std::string onCutError;
  sim::FaultEnv::parseOnCut(onCutText, onCut, onCutError);
  // The firmware sees its own arguments in the order given.
  std::vector<std::string> rest = app.remaining();
  std::vector<char*> firmwareArgs = {argv[0]};
  for (std::string& a : rest) firmwareArgs.push_back(a.data());
  firmwareArgs.push_back(nullptr);
  const int firmwareArgc = static_cast<int>(firmwareArgs.size()) - 1;

  dir = std::filesystem::absolute(dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string hostTty = dir + "/host.tty";
  if (hostTty.size() >= hostTtyToRemove.size()) {
    std::cerr << "okta-sim: the board path is too long: " << dir << "\n";
    return 1;
  }

  // Before anything on the board is touched: a second okta-sim would take
  // host.tty over and leave the first one unreachable.
  std::string error;
  long busyPid = 0;
  if (sim::lockBoard(dir, error, busyPid) < 0) {
    std::cerr << "okta-sim: " << error << "\n";
    return 1;
  }
  // A recording plays again on a new board, so it starts on one: the
  // device key and everything stored come from this run alone.
  if (!recordFile.empty() && std::filesystem::exists(std::filesystem::path(dir) / "dev")) {
    std::cerr << "okta-sim: --record needs a new board, and " << dir
              << " has been run before: give a new --board\n";
    return 1;
  }
  if (!sim::prepareBoard(dir, error)) {
    std::cerr << "okta-sim: " << error << "\n";
    return 1;
  }
  static sim::SimEnv board(dir);
  uint64_t seed = 0;
  if (!seedText.empty()) {
    parseWriteNumber(seedText, seed);
  } else if (!recordFile.empty()) {
    seed = std::random_device{}() & 0xFFFFFFFF;
  }
  if (!seedText.empty() || !recordFile.empty()) board.seedRandom(seed);
  uint64_t cardSize = 0;
  if (!cardSizeText.empty()) {
    parseWriteNumber(cardSizeText, cardSize);
  } else if (!recordFile.empty()) {
    cardSize = sim::Recorder::kCardSize;
  }
  board.setCardSize(cardSize);
  if (!clockText.empty()) {
    uint32_t t = 0;
    parseBoardTime(clockText, t);
    board.setClockOffset(static_cast<int64_t>(t) - static_cast<int64_t>(::time(nullptr)));
  }
  if (holdClock) {
    board.holdClock(board.now());
  } else if (!recordFile.empty()) {
    board.stepClockAtRequests();
  }
  static sim::FaultEnv faults(board);
  faults.setCutHandler(powerCut);
  faults.setOnCut(onCut);
  faults.cutPowerAtWrite(cutAt);
  faults.failWrite(failAt);
  faults.failFlush(failFlushAt);
  for (const std::string& text : failOpenTexts) {
    std::string path;
    uint64_t count = 0;
    parseFailOpen(text, path, count);
    faults.failOpen(path, count);
  }
  countedBoard = &faults;
  platform::setEnv(&faults);

  const bool serviceMode = firmwareArgc > 1 && (rest[0] == "-c" || rest[0] == "-d");
  static sim::NullModem modem;
  static std::ofstream traceOut;
  static std::unique_ptr<host::FrameTrace> frameTrace;
  // With the panel (--http), okta-sim is a bench: the device runs in a
  // process of its own whose power the panel cuts and switches on again.
  const bool bench = !serviceMode && !httpAddress.empty();
  static std::unique_ptr<sim::TraceRing> traceRing;
  static std::unique_ptr<std::ostream> traceRingOut;
  if (!serviceMode) {
    std::ostream* traceTo = nullptr;
    if (!traceFile.empty()) {
      traceOut.open(traceFile, std::ios::app);
      if (!traceOut) {
        std::cerr << "okta-sim: cannot open the trace file " << traceFile << ": "
                  << std::strerror(errno) << "\n";
        return 1;
      }
      traceTo = &traceOut;
    } else if (trace) {
      traceTo = &std::cerr;
    }
    if (bench) {
      // The panel shows the newest frames; --trace gets them as well.
      traceRing = std::make_unique<sim::TraceRing>(traceTo);
      traceRingOut = std::make_unique<std::ostream>(traceRing.get());
      frameTrace = std::make_unique<host::FrameTrace>(*traceRingOut);
    } else if (traceTo != nullptr) {
      frameTrace = std::make_unique<host::FrameTrace>(*traceTo);
    }
    // The handlers go in before host.tty exists, so that no ending leaves it
    // behind; one left by a killed okta-sim is replaced below.
    std::memcpy(hostTtyToRemove.data(), hostTty.c_str(), hostTty.size() + 1);
    installStopHandlers();
    static std::unique_ptr<sim::PowerSupply> power;
    if (bench) {
      // The device's power (sim/power_supply.h): its supply's process is
      // forked now, while okta-sim has no other thread.
      power = std::make_unique<sim::PowerSupply>(board, faults, [firmwareArgc, &firmwareArgs] {
        return firmwareMain(firmwareArgc, firmwareArgs.data());
      });
      power->onDeviceStart([](uint64_t powerOn) {
        hostTtyToRemove[0] = '\0';  // the line is the bench's, not the device's
        benchPower = nullptr;
        installStopHandlers();
        // The faults asked for on the command line are the first power-on's.
        if (powerOn > 1) faults.restorePower();
      });
      power->onDeviceCut([](uint64_t write, const std::string& boardPath) {
        const std::string line =
            "okta-sim: power cut at write " + std::to_string(write) + " (" + boardPath + ")\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        printCounts();
      });
      // Frames sent before the start is over wait in the line; this line
      // says the device reads them now.
      board.onServed([] { std::cout << "okta-sim: ready" << std::endl; });
      if (!power->start(error)) {
        std::cerr << "okta-sim: " << error << "\n";
        return 1;
      }
      countedBoard = nullptr;  // the device counts its own
      benchPower = power.get();
    }
    if (!modem.ok() || !sim::replaceSymlink(modem.deviceSlave(), board.path(paths::kHostTty)) ||
        !sim::replaceSymlink(modem.hostSlave(), hostTty)) {
      std::cerr << "okta-sim: cannot set up the host line\n";
      removeHostTty();
      return 1;
    }
    if (frameTrace) modem.setTrace(frameTrace.get());
    // The printer is listening before the firmware opens its line.
    static sim::VirtualPrinter printer(dir);
    static std::unique_ptr<sim::Recorder> recorder;
    if (!recordFile.empty()) {
      recorder = std::make_unique<sim::Recorder>(board, [] { return printer.state(); });
      if (!recorder->open(recordFile, seed, cardSize, error)) {
        std::cerr << "okta-sim: " << error << "\n";
        removeHostTty();
        return 1;
      }
      printer.onPrinted([](const std::vector<sim::PaperLine>& lines) { recorder->printed(lines); });
    }
    // The board's clock moves (or is set by a replay) as a request arrives.
    modem.setTaps(
        [](std::string_view bytes) {
          board.hostBytesArriving();
          if (recorder) recorder->hostToDevice(bytes);
        },
        [](std::string_view bytes) {
          if (recorder) recorder->deviceToHost(bytes);
        });
    modem.start();
    // The roll is the paper the device is set up for, so that the rule at a
    // cut is as wide as the receipt above it.
    printer.followPaperWidth([] {
      // On the bench the device's settings live in the device's process.
      if (const sim::PowerSupply* supply = benchPower.load(); supply != nullptr) {
        if (const int width = supply->shown().paperWidth; width > 0) return width;
      }
      return static_cast<int>(paper::defaultWidth());
    });
    if (!printer.start(error)) {
      std::cerr << "okta-sim: " << error << "\n";
      removeHostTty();
      return 1;
    }
    std::cout << "okta-sim: board " << dir << "\n"
              << "okta-sim: host line " << hostTty << "\n"
              << "okta-sim: paper roll " << printer.paperPath() << "\n";
    if (!tcpAddress.empty()) {
      static sim::TcpLine tcp(hostTty);
      std::string listening;
      if (!tcp.start(tcpAddress, listening, error)) {
        std::cerr << "okta-sim: " << error << "\n";
        removeHostTty();
        return 1;
      }
      std::cout << "okta-sim: tcp line " << listening << "\n";
    }
    if (bench) {
      // The device panel (--http): started here, once the printer runs and
      // before the firmware, and announced with the lines above as
      // "okta-sim: panel http://...". The panel belongs to sim/panel.h, the
      // device's power to sim/power_supply.h.
      static sim::Panel panel(dir, printer, board, *power, *traceRing);
      std::string url;
      if (!panel.start(httpAddress, url, error)) {
        std::cerr << "okta-sim: " << error << "\n";
        removeHostTty();
        return 1;
      }
      std::cout << "okta-sim: panel " << url << "\n";
      power->onSwitchingOn([] { modem.setDeviceOn(true); });
      power->onOff([](const std::string& how) {
        modem.setDeviceOn(false);
        std::cout << "okta-sim: device off (" << how << ")" << std::endl;
      });
      std::cout << std::flush;
      if (!power->switchOn(error)) {
        std::cerr << "okta-sim: " << error << "\n";
        removeHostTty();
        return 1;
      }
      // The bench runs until a stop signal ends it.
      for (;;) ::pause();
    }
    // Frames sent before the start is over wait in the line; this line
    // says the device reads them now.
    board.onServed([] { std::cout << "okta-sim: ready" << std::endl; });
    std::cout << std::flush;
  }
  const int status = firmwareMain(firmwareArgc, firmwareArgs.data());
  removeHostTty();
  printCounts();
  return status;
}
