#include "config/eeprom.h"

#include <algorithm>
#include <memory>
#include <string>

#include "config/device_data.h"
#include "core/fr_status.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace eeprom {
namespace {

std::unique_ptr<platform::File> openEeprom() {
  return platform::env().open(paths::kEeprom, platform::OpenMode::Update);
}

bool readAt(uint64_t offset, Bytes& out, size_t n) {
  auto file = openEeprom();
  if (!file) return false;
  out.assign(n, '\0');
  return file->readAt(offset, out.data(), n) == n;
}

bool writeAt(uint64_t offset, const Bytes& bytes) {
  auto file = openEeprom();
  if (!file) return false;
  const bool written = file->writeAt(offset, bytes.data(), bytes.size()) == bytes.size();
  // The kernel's EEPROM file writes through to the chip; the flush is for
  // boards where it is an ordinary file, and only the byte count decides.
  file->flush();
  return written;
}

constexpr size_t kEraseChunk = 512;
constexpr size_t kDumpBlock = 64;

}  // namespace

bool readModelData(ModelData& out) {
  Bytes bytes;
  if (!readAt(kModelDataOffset, bytes, ModelData::kSize)) return false;
  // Only the name is cleaned: an erased name must read as empty text, while
  // the other fields are kept as they are so that isValid can refuse them.
  std::replace(bytes.begin() + ModelData::kNameOffset,
               bytes.begin() + ModelData::kNameOffset + ModelData::kNameWidth, '\xFF', '\0');
  return out.decode(bytes);
}

bool writeModelData(const ModelData& record) {
  return writeAt(kModelDataOffset, record.encode());
}

bool readRegData(RegData& out) {
  Bytes bytes;
  if (!readAt(kRegDataOffset, bytes, RegData::kSize)) return false;
  return out.decode(bytes);
}

bool writeRegData(const RegData& record) {
  return writeAt(kRegDataOffset, record.encode());
}

bool ensureDeviceKey() {
  auto file = openEeprom();
  if (!file) return false;
  Bytes key(kDeviceKeySize, '\0');
  if (file->readAt(kDeviceKeyOffset, key.data(), key.size()) != key.size()) return false;
  if (std::all_of(key.begin(), key.end(), [](char c) { return c == '\xFF'; })) {
    platform::env().randomBytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
  }
  // Written back also when it was there already, as the device always did.
  if (file->writeAt(kDeviceKeyOffset, key.data(), key.size()) != key.size()) return false;
  file->flush();
  if (file->readAt(kDeviceKeyOffset, key.data(), key.size()) != key.size()) return false;
  device_data::setDeviceKey(key);
  return true;
}

void loadDeviceData() {
  const bool keyLoaded = ensureDeviceKey();

  bool modelLoaded = false;
  ModelData model;
  if (readModelData(model)) {
    device_data::setModelData(model);
    modelLoaded = keyLoaded;
  }

  RegData reg;
  if (readRegData(reg)) {
    device_data::setRegData(reg);
    if (!modelLoaded) FrStatus::setBit(FrStatus::kDeviceDataError, true);
  } else {
    FrStatus::setBit(FrStatus::kDeviceDataError, true);
  }
}

void eraseEeprom() {
  {
    auto file = openEeprom();
    if (!file) return;
    const Bytes erased(kEraseChunk, '\xFF');
    for (uint64_t offset = 0; offset < kSize; offset += kEraseChunk) {
      file->writeAt(offset, erased.data(), erased.size());
      file->flush();
    }
  }
  dumpEeprom();
}

void dumpEeprom() {
  auto file = openEeprom();
  if (!file) return;
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint64_t offset = 0; offset < kSize; offset += kDumpBlock) {
    Bytes block(kDumpBlock, '\xFF');
    file->readAt(offset, block.data(), block.size());
    // Two blanks after every eight bytes (16 digits), the last group too.
    std::string line;
    line.reserve(kDumpBlock * 2 + 16);
    for (size_t i = 0; i < block.size(); ++i) {
      const auto b = static_cast<uint8_t>(block[i]);
      line.push_back(kDigits[b >> 4]);
      line.push_back(kDigits[b & 0x0F]);
      if (i % 8 == 7) line += "  ";
    }
    platform::logLine(line);
  }
}

}  // namespace eeprom
