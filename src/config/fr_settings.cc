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

// Reads byte 0 of the file into mode. False, mode untouched, when the file is
// missing, cannot be opened or holds the byte but does not give it: such a
// file says nothing about the setting, so the record keeps what it had
// rather than taking the 0 of a byte never read. An empty file is kept
// apart on purpose: it was read whole and holds no setting, which means the
// default 0, the value a fresh record has when there is no file; a saved
// value never leaves an empty file behind, so nothing is lost by it.
bool loadMode(uint8_t& mode) {
  platform::Env& board = platform::env();
  if (!board.exists(paths::kFrSettings)) return false;
  auto file = board.open(paths::kFrSettings, platform::OpenMode::Read);
  if (!file) return false;
  uint8_t byte = 0;
  if (file->readAt(0, &byte, 1) != 1 && file->size() != 0) return false;
  mode = byte;
  return true;
}

// Sets byte 0 of the file to mode, keeping any further bytes of an existing
// file; a missing file is created holding that byte alone. The file is
// rewritten whole under a temporary name and renamed into place, so a failed
// write or a power cut leaves the old file (or none), never a torn or empty
// one. False, the file as it was, when it exists but cannot be opened for
// writing or read whole, or the new file did not become durable.
bool storeMode(uint8_t mode) {
  platform::Env& board = platform::env();
  Bytes content;
  if (board.exists(paths::kFrSettings)) {
    auto file = board.open(paths::kFrSettings, platform::OpenMode::Update);
    if (!file) return false;
    content.resize(file->size());
    if (file->readAt(0, content.data(), content.size()) != content.size()) return false;
  }
  if (content.empty()) content.resize(1);
  content[0] = static_cast<char>(mode);
  return platform::writeWholeFile(paths::kFrSettings, content);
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
  // The file is written before the lock is taken; the cache changes only
  // once the new value is durable.
  if (!storeMode(roundingMode)) return false;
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
