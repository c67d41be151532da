#include "encoding/crc.h"

Crc16Table::Crc16Table() {
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      v = static_cast<uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
    }
    tables_[0][i] = v;
  }
  // A zero byte more behind b: the CRC so far shifted through one byte.
  for (size_t k = 1; k < tables_.size(); ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t v = tables_[k - 1][i];
      tables_[k][i] = static_cast<uint16_t>(tables_[0][v >> 8] ^ (v << 8));
    }
  }
}

uint16_t Crc16Table::update(uint16_t crc, std::string_view bytes) const {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  const auto& t = tables_;
  // The CRC's two bytes meet the first two bytes of each step; the other
  // six go in as they are.
  for (; n >= 8; p += 8, n -= 8) {
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                                t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; ++p, --n) {
    crc = static_cast<uint16_t>(t[0][((crc >> 8) ^ *p) & 0xFF] ^ (crc << 8));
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
