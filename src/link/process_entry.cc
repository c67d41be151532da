#include "link/process_entry.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "config/eeprom.h"
#include "config/fr_settings.h"
#include "core/core_worker.h"
#include "link/host_link.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace {

[[noreturn]] void runNormal() {
  std::srand(platform::env().now());
  CoreWorker core;
  core.start();
  // A failure to start the thread throws and ends the process.
  std::thread([] {
    HostLink link{std::string(paths::kHostTty)};
    link.run();
  }).detach();
  core.run();
}

int runLinkOnly() {
  HostLink link{std::string(paths::kHostTty)};
  link.run();
  return 0;
}

}  // namespace

int firmwareMain(int argc, char** argv) {
  // Only the first argument counts, compared as a whole; anything unknown
  // runs the device normally.
  const std::string mode = argc > 1 ? argv[1] : "";
  // Amounts round as the fiscal settings say, read afresh at every rescaling.
  FrSettings::installRoundingSource();
  if (mode == "-s") return runLinkOnly();
  // The EEPROM service modes work on the file alone and never start the device.
  if (mode == "-c") {
    eeprom::eraseEeprom();
    return 0;
  }
  if (mode == "-d") {
    eeprom::dumpEeprom();
    return 0;
  }
  runNormal();
}
