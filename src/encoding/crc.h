// The two checksums of the device: CRC-16/CCITT-FALSE over frames and index
// descriptors, and the standard (zlib) CRC-32 for transaction ids, check
// values and fiscal signs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// CRC-16, polynomial 0x1021, MSB first, initial value 0xFFFF, no reflection,
// no final complement. The tables are built by the constructor, one set per
// owner: eight bytes are taken at a step (slice-by-8), the tail a byte at a
// time.
class Crc16Table {
 public:
  Crc16Table();
  uint16_t update(uint16_t crc, std::string_view bytes) const;
  uint16_t compute(std::string_view bytes) const { return update(0xFFFF, bytes); }

 private:
  // tables_[k][b]: what byte b followed by k zero bytes adds to the CRC.
  std::array<std::array<uint16_t, 256>, 8> tables_;
};

// One-shot CRC-16 with a shared table.
uint16_t crc16(std::string_view bytes);

// Standard CRC-32: reflected polynomial 0xEDB88320, initial all ones, final complement.
uint32_t crc32(std::string_view bytes);
uint32_t crc32Update(uint32_t crc, std::string_view bytes);  // start and end with ~crc
