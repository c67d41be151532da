/*
 * Builds, stores and checks the factory record. encode writes the fields in declaration order
 * (little-endian numbers), and decode reads them back from fixed offsets. The check value is a
 * CRC-32 that ties the model code and serial text to a device key: seal stores it and then runs
 * isValid, and verify recomputes it and compares.
 */
#include "config/model_data.h"

#include <algorithm>

#include "encoding/cp866.h"
#include "encoding/crc.h"

namespace {

// The field's characters up to the first NUL.
template <size_t N>
std::string textUpToNul(const std::array<uint8_t, N>& field) {
  // With no NUL the whole field is taken, so a ten-digit serial yields all ten characters.
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

const Bytes& modelNameCp866() {
  // A function-local static is converted once, on the first call. The copy below needs the encoded
  // name to be at most kNameWidth bytes.
  static const Bytes name = toCp866("ОКТА-80-Ф");
  return name;
}

void setModelName(std::array<uint8_t, ModelData::kNameWidth>& field) {
  // Clearing first leaves NULs after the name, so modelNameText stops there.
  field.fill(0);
  const Bytes& name = modelNameCp866();
  std::copy(name.begin(), name.end(), field.begin());
}

}  // namespace

ModelData::ModelData() {
  setModelName(modelName);
}

Bytes ModelData::encode() const {
  Bytes out;
  out.reserve(kSize);
  // The fields take 2 + 10 + 32 = 44 bytes, so the check value lands at kCheckOffset and the total
  // is 48.
  le::putU16(out, modelCode);
  out.append(serialNumber.begin(), serialNumber.end());
  out.append(modelName.begin(), modelName.end());
  le::putU32(out, checkValue);
  return out;
}

bool ModelData::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return false;
  modelCode = le::getU16(bytes, 0);
  std::copy_n(bytes.begin() + kSerialOffset, kSerialWidth, serialNumber.begin());
  std::copy_n(bytes.begin() + kNameOffset, kNameWidth, modelName.begin());
  checkValue = le::getU32(bytes, kCheckOffset);
  return true;
}

std::string ModelData::serialText() const {
  return textUpToNul(serialNumber);
}

std::string ModelData::modelNameText() const {
  return textUpToNul(modelName);
}

bool ModelData::isValid() const {
  const std::string serial = serialText();
  if (serial.empty()) return false;
  if (!std::all_of(serial.begin(), serial.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return modelCode != 0 && !modelNameText().empty() && checkValue != 0 && checkValue != 0xFFFFFFFFu;
}

uint32_t ModelData::computeCheckValue(std::string_view deviceKey) const {
  // The decimal text of the code (0x8213 gives "33299") comes first, then the serial text and the
  // key, so changing either field changes the check value.
  Bytes input = std::to_string(modelCode);
  input += serialText();
  input += deviceKey;
  return crc32(input);
}

bool ModelData::seal(std::string_view deviceKey) {
  checkValue = computeCheckValue(deviceKey);
  return isValid();
}

bool ModelData::verify(std::string_view deviceKey) const {
  return checkValue == computeCheckValue(deviceKey);
}

bool ModelData::initFactoryData(std::string_view serial, std::string_view deviceKey) {
  modelCode = kModelCode;
  setModelName(modelName);
  // A serial longer than ten bytes is skipped entirely, so an empty serial field makes seal return
  // false.
  if (serial.size() <= kSerialWidth) std::copy(serial.begin(), serial.end(), serialNumber.begin());
  return seal(deviceKey);
}

bool ModelData::operator==(const ModelData& other) const {
  // Text forms are compared, so bytes after the first NUL do not affect equality.
  return modelCode == other.modelCode && modelNameText() == other.modelNameText() &&
         serialText() == other.serialText() && checkValue == other.checkValue;
}
