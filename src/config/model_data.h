// The factory data of the device: model code, factory serial number and
// model name, with a check value that binds them to this device's key. The
// record is stored as the first 48 bytes of the EEPROM; the host reads its
// first 44 bytes (command 0x31), the greeting prints it, and every document
// carries a copy.
//
// A ModelData is a plain value; the process-wide current record lives in the
// device data (device_data.h) under the device data lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/bytes.h"

struct ModelData {
  static constexpr size_t kSize = 48;
  // What the host reads: everything but the check value.
  static constexpr size_t kPublicSize = 44;
  static constexpr uint16_t kModelCode = 0x8213;  // 33299
  static constexpr size_t kSerialWidth = 10;
  static constexpr size_t kNameWidth = 32;
  // Offsets in the stored layout.
  static constexpr size_t kSerialOffset = 2;
  static constexpr size_t kNameOffset = 12;
  static constexpr size_t kCheckOffset = 44;

  uint16_t modelCode = kModelCode;
  // ASCII digits, NUL-padded; ten digits leave no terminator.
  std::array<uint8_t, kSerialWidth> serialNumber{};
  // CP866 text, NUL-padded.
  std::array<uint8_t, kNameWidth> modelName{};
  uint32_t checkValue = 0;

  // The default record: model code 0x8213, no serial number, the model
  // name "ОКТА-80-Ф", check value 0.
  ModelData();

  // The 48 stored bytes, little-endian.
  Bytes encode() const;
  // From exactly 48 stored bytes, taken as they are; false (record
  // unchanged) for any other length.
  bool decode(std::string_view bytes);

  // The serial number up to its first NUL, at most 10 characters.
  std::string serialText() const;
  // The model name up to its first NUL, at most 32 characters (CP866).
  std::string modelNameText() const;

  // A factory number is set: the serial text is non-empty and all digits,
  // the model code and the name are set, and the check value is neither 0
  // nor all ones.
  bool isValid() const;
  // The CRC-32 over the decimal model code, the serial text and the key.
  uint32_t computeCheckValue(std::string_view deviceKey) const;
  // Stores the check value for this key; then isValid.
  bool seal(std::string_view deviceKey);
  // The stored check value is the one this key gives.
  bool verify(std::string_view deviceKey) const;

  // Makes this the record of this device with this factory number: model
  // code and name set afresh, the serial's bytes copied over the start of
  // its field (the rest of the field is left as it is; a serial longer
  // than the field is not copied at all), then sealed. Returns isValid.
  bool initFactoryData(std::string_view serial, std::string_view deviceKey);

  // Model code, name text, serial text and check value equal.
  bool operator==(const ModelData& other) const;
};
