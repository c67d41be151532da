#include "sim/board.h"

#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

fs::path onBoard(const std::string& dir, std::string_view boardPath) {
  return fs::path(dir) / std::string(boardPath.substr(boardPath.starts_with('/') ? 1 : 0));
}

}  // namespace

bool prepareBoard(const std::string& dir, std::string& error) {
  std::error_code ec;
  const bool isNew = !fs::exists(fs::path(dir) / "dev", ec);
  for (const char* sub : {"nv", "mnt/sd", "dev"}) {
    fs::create_directories(fs::path(dir) / sub, ec);
    if (ec) {
      error = "cannot create " + (fs::path(dir) / sub).string() + ": " + ec.message();
      return false;
    }
  }
  const fs::path eeprom = onBoard(dir, paths::kEeprom);
  if (!fs::exists(eeprom, ec)) {
    fs::create_directories(eeprom.parent_path(), ec);
    std::ofstream out(eeprom, std::ios::binary);
    out << std::string(kEepromSize, '\xFF');
    if (!out) {
      error = "cannot create " + eeprom.string();
      return false;
    }
  }
  if (isNew) std::ofstream(onBoard(dir, paths::kSdPartition), std::ios::binary);
  return true;
}

}  // namespace sim
