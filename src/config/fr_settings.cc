#include "config/fr_settings.h"

#include <memory>
#include <mutex>

#include "encoding/rounding.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace {

struct Cache {
  std::mutex mutex;  // the settings lock: guards record and the loads filling it
  std::shared_ptr<const FrSettings> record;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Reads byte 0 of the file into mode; false (mode untouched) when the file is
// missing or cannot be opened. An empty file reads as 0.
bool loadMode(uint8_t& mode) {
  platform::Env& board = platform::env();
  if (!board.exists(paths::kFrSettings)) return false;
  auto file = board.open(paths::kFrSettings, platform::OpenMode::Read);
  if (!file) return false;
  uint8_t byte = 0;
  file->readAt(0, &byte, 1);
  mode = byte;
  return true;
}

}  // namespace

FrSettings FrSettings::current() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.record) {
    FrSettings loaded;
    loadMode(loaded.roundingMode);
    c.record = std::make_shared<const FrSettings>(loaded);
  }
  return *c.record;
}

uint8_t FrSettings::currentRoundingMode() {
  return current().roundingMode;
}

void FrSettings::installRoundingSource() {
  rounding::setModeSource(&FrSettings::currentRoundingMode);
}

void FrSettings::reload() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  loadMode(roundingMode);
  c.record = std::make_shared<const FrSettings>(*this);
}

bool FrSettings::save() const {
  {
    platform::Env& board = platform::env();
    const platform::OpenMode mode =
        board.exists(paths::kFrSettings) ? platform::OpenMode::Update : platform::OpenMode::Create;
    auto file = board.open(paths::kFrSettings, mode);
    if (!file) return false;
    if (file->writeAt(0, &roundingMode, 1) != 1) return false;
    file->flush();
  }  // closed before the cache changes
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.record = std::make_shared<const FrSettings>(*this);
  return true;
}

Bytes FrSettings::get(uint8_t parameter) const {
  if (parameter == kRoundingModeParameter) return Bytes(1, static_cast<char>(roundingMode));
  return {};
}

bool FrSettings::set(uint8_t parameter, std::string_view value) {
  if (parameter != kRoundingModeParameter || value.empty()) return false;
  roundingMode = static_cast<uint8_t>(value[0]);
  return true;
}
