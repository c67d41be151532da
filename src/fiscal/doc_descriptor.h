// The 64-byte index record of a stored document. The archive writes it into
// the index slot of the document's number (and into its fixed slots) and
// reads it back to find, re-create and count documents.
//
//   0  1  type              15  1  cashierNumber     32  6  reserved, 0
//   1  4  fdNumber          16  2  recordSize        38  2  headerCrc
//   5  4  dateTime          18  8  recordOffset      40 24  reserved, 0
//   9  2  cycleNumber       26  2  recordCrc
//  11  4  fiscalSign        28  4  regFdNumber
//
// Integers little-endian. Both CRCs are CRC-16/CCITT-FALSE: recordCrc over the
// document's own stored TLV, headerCrc over bytes 0 to 37 as finally stored.
// The reserved bytes are kept as read, so a descriptor read and written back
// is the same 64 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

struct DocDescriptor {
  static constexpr size_t kSize = 64;
  static constexpr size_t kHeaderCrcCovers = 38;  // bytes 0 to 37

  uint8_t type = 0;
  uint32_t fdNumber = 0;
  uint32_t dateTime = 0;
  uint16_t cycleNumber = 0;
  uint32_t fiscalSign = 0;
  uint8_t cashierNumber = 0;
  uint16_t recordSize = 0;
  uint64_t recordOffset = 0;
  uint16_t recordCrc = 0;
  uint32_t regFdNumber = 0;
  std::array<uint8_t, 6> reserved1{};  // 32
  uint16_t headerCrc = 0;
  std::array<uint8_t, 24> reserved2{};  // 40

  Bytes encode() const;
  // From exactly 64 bytes; false (record unchanged) otherwise.
  bool decode(std::string_view bytes);

  // CRC-16 of bytes 0 to 37 of encode().
  uint16_t computeHeaderCrc() const;
  // headerCrc := computeHeaderCrc(); after any change of bytes 0 to 37.
  void sealHeader() { headerCrc = computeHeaderCrc(); }
  bool headerCrcValid() const { return headerCrc == computeHeaderCrc(); }

  // A slot that was never written: number, cycle, record size and record
  // offset all 0.
  bool isEmpty() const {
    return fdNumber == 0 && cycleNumber == 0 && recordSize == 0 && recordOffset == 0;
  }

  bool operator==(const DocDescriptor&) const = default;
};
