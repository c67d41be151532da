// The board's EEPROM (4096 bytes, 0xFF where never written): the model data
// at offset 0, the registration data at 48 and the device key at 4080. Each
// operation opens the EEPROM file for update (it is never created), does its
// work and closes it again; a missing file makes every operation fail.
//
// Only the core thread (start-up, the factory number command, the archive
// commit) and the service modes, which run before any thread, touch the
// EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/model_data.h"
#include "config/reg_data.h"

namespace eeprom {

inline constexpr size_t kSize = 4096;
inline constexpr uint64_t kModelDataOffset = 0;
inline constexpr uint64_t kRegDataOffset = 48;
inline constexpr uint64_t kDeviceKeyOffset = 4080;
inline constexpr size_t kDeviceKeySize = 16;

// Reads the 48 bytes of the model data; 0xFF bytes of the model name become
// 0, so an erased EEPROM gives an empty name. True when all 48 were read.
bool readModelData(ModelData& out);
// Writes and flushes the 48 bytes; true when all 48 were written.
bool writeModelData(const ModelData& record);
// Reads the 968 bytes of the registration data; true when all were read.
bool readRegData(RegData& out);
// Writes and flushes the 968 bytes; true when all 968 were written.
bool writeRegData(const RegData& record);

// Reads the device key; creates one from the system's random source when
// all 16 bytes are 0xFF; writes it back, reads it again and hands it to the
// device data. False (and the device data's key untouched) on any short
// read or write.
bool ensureDeviceKey();

// Start-up: the device key, then the current model data and registration
// data from the EEPROM. Nothing is validated; a failure sets the device
// data error status bit and leaves the record concerned at its default.
void loadDeviceData();

// Service mode "-c": 0xFF over the whole EEPROM, then dumpEeprom.
void eraseEeprom();
// Service mode "-d": the whole EEPROM as 64 diagnostic lines of 64 bytes.
void dumpEeprom();

}  // namespace eeprom
