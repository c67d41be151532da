#include "encoding/crc.h"

Crc16Table::Crc16Table() {
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      v = static_cast<uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    }
    table_[i] = v;
  }
}

uint16_t Crc16Table::update(uint16_t crc, std::string_view bytes) const {
  for (char c : bytes) {
    crc = static_cast<uint16_t>(table_[((crc >> 8) ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc << 8));
  }
  return crc;
}

uint16_t crc16(std::string_view bytes) {
  static const Crc16Table table;
  return table.compute(bytes);
}

namespace {

struct Crc32Table {
  uint32_t v[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};

}  // namespace

uint32_t crc32Update(uint32_t crc, std::string_view bytes) {
  static const Crc32Table table;
  for (char c : bytes) crc = table.v[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t crc32(std::string_view bytes) {
  return ~crc32Update(0xFFFFFFFFu, bytes);
}
