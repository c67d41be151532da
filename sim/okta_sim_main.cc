// okta-sim: runs the firmware on a simulated board. The firmware sees its
// usual device paths; the host talks to it through DIR/host.tty.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "link/process_entry.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "sim/board.h"
#include "sim/null_modem.h"
#include "sim/sim_env.h"
#include "sim/virtual_printer.h"

namespace {

void usage() {
  std::cerr << "usage: okta-sim [--board DIR] [-c | -d | -s]\n"
               "  --board DIR  the board directory (default ./board), kept between runs\n"
               "  -c, -d, -s   the firmware's service modes (erase and dump the EEPROM,\n"
               "               dump it, run the host link alone)\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "board";
  std::vector<char*> firmwareArgs = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--board" && i + 1 < argc) {
      dir = argv[++i];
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
  platform::setEnv(&board);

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
