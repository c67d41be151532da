// okta-sim: runs the firmware on a simulated board. The firmware sees its
// usual device paths; the host talks to it through DIR/host.tty. The board's
// files go through a FaultEnv, so that a run can lose its power or have a
// write fail at a chosen write.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "link/process_entry.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "sim/board.h"
#include "sim/fault_env.h"
#include "sim/null_modem.h"
#include "sim/sim_env.h"
#include "sim/virtual_printer.h"

namespace {

void usage() {
  std::cerr << "usage: okta-sim [--board DIR] [--cut-power-at-write N] [--fail-write N]\n"
               "                [-c | -d | -s]\n"
               "  --board DIR               the board directory (default ./board), kept\n"
               "                            between runs\n"
               "  --cut-power-at-write N    the power goes just before the N-th file write of\n"
               "                            this run: unflushed changes are lost and okta-sim\n"
               "                            ends with status 137\n"
               "  --fail-write N            the N-th file write of this run fails and changes\n"
               "                            nothing; the firmware goes on\n"
               "  -c, -d, -s                the firmware's service modes (erase and dump the\n"
               "                            EEPROM, dump it, run the host link alone)\n";
}

// A write number: decimal digits only, 0 meaning never.
bool parseWriteNumber(const char* text, uint64_t& out) {
  const std::string_view s(text);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  return error == std::errc() && end == s.data() + s.size();
}

// The board has gone dark: say where, and stop as a device without power
// stops, running no destructor and flushing nothing more.
void powerCut(uint64_t write, const std::string& boardPath) {
  const std::string line =
      "okta-sim: power cut at write " + std::to_string(write) + " (" + boardPath + ")\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(137);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "board";
  uint64_t cutAt = 0;
  uint64_t failAt = 0;
  std::vector<char*> firmwareArgs = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--board" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--cut-power-at-write" || a == "--fail-write") {
      uint64_t& n = a == "--fail-write" ? failAt : cutAt;
      if (i + 1 >= argc) {
        std::cerr << "okta-sim: " << a << " needs a write number\n";
        usage();
        return 2;
      }
      if (!parseWriteNumber(argv[++i], n)) {
        std::cerr << "okta-sim: " << a << " needs a write number, not '" << argv[i] << "'\n";
        usage();
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      firmwareArgs.push_back(argv[i]);
    }
  }
  dir = std::filesystem::absolute(dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  std::string error;
  if (!sim::prepareBoard(dir, error)) {
    std::cerr << "okta-sim: " << error << "\n";
    return 1;
  }
  static sim::SimEnv board(dir);
  static sim::FaultEnv faults(board);
  faults.setCutHandler(powerCut);
  faults.cutPowerAtWrite(cutAt);
  faults.failWrite(failAt);
  platform::setEnv(&faults);

  const bool serviceMode = firmwareArgs.size() > 1 && (std::string(firmwareArgs[1]) == "-c" ||
                                                       std::string(firmwareArgs[1]) == "-d");
  static sim::NullModem modem;
  if (!serviceMode) {
    if (!modem.ok() || !sim::replaceSymlink(modem.deviceSlave(), board.path(paths::kHostTty)) ||
        !sim::replaceSymlink(modem.hostSlave(), dir + "/host.tty")) {
      std::cerr << "okta-sim: cannot set up the host line\n";
      return 1;
    }
    modem.start();
    // The printer is listening before the firmware opens its line.
    static sim::VirtualPrinter printer(dir);
    if (!printer.start(error)) {
      std::cerr << "okta-sim: " << error << "\n";
      return 1;
    }
    std::cout << "okta-sim: board " << dir << "\n"
              << "okta-sim: host line " << dir << "/host.tty\n"
              << "okta-sim: paper roll " << printer.paperPath() << "\n"
              << std::flush;
  }
  return firmwareMain(static_cast<int>(firmwareArgs.size()), firmwareArgs.data());
}
