/*
 * Writes and reads the fixed 64-byte index record of a stored document as little-endian fields at
 * fixed offsets, and computes the CRC-16 that seals its first 38 bytes. encode and decode are
 * exact inverses: the reserved bytes go out as they came in, so a decoded record encodes back to
 * the same bytes. computeHeaderCrc works on a fresh encode(), so it always reflects the fields as
 * they stand.
 */
#include "fiscal/doc_descriptor.h"

#include <cstring>

#include "encoding/crc.h"

namespace {

// Offsets of the stored layout.
constexpr size_t kType = 0;
// Each offset is the previous one plus that field's width, with no gaps; kRecordOffset at 18 is
// followed 8 bytes later by kRecordCrc at 26.
constexpr size_t kFdNumber = 1;
constexpr size_t kDateTime = 5;
constexpr size_t kCycleNumber = 9;
constexpr size_t kFiscalSign = 11;
constexpr size_t kCashierNumber = 15;
constexpr size_t kRecordSize = 16;
constexpr size_t kRecordOffset = 18;
constexpr size_t kRecordCrc = 26;
constexpr size_t kRegFdNumber = 28;
constexpr size_t kReserved1 = 32;
constexpr size_t kHeaderCrc = 38;
constexpr size_t kReserved2 = 40;

}  // namespace

Bytes DocDescriptor::encode() const {
  // The whole 64 bytes are allocated up front; every byte is then written by a field or a reserved
  // array.
  Bytes out(kSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  p[kType] = type;
  le::store<uint32_t>(p + kFdNumber, fdNumber);
  le::store<uint32_t>(p + kDateTime, dateTime);
  le::store<uint16_t>(p + kCycleNumber, cycleNumber);
  le::store<uint32_t>(p + kFiscalSign, fiscalSign);
  p[kCashierNumber] = cashierNumber;
  le::store<uint16_t>(p + kRecordSize, recordSize);
  le::store<uint64_t>(p + kRecordOffset, recordOffset);
  le::store<uint16_t>(p + kRecordCrc, recordCrc);
  le::store<uint32_t>(p + kRegFdNumber, regFdNumber);
  // The reserved arrays are written byte by byte from what decode kept, not zeroed.
  for (size_t i = 0; i < reserved1.size(); ++i) p[kReserved1 + i] = reserved1[i];
  le::store<uint16_t>(p + kHeaderCrc, headerCrc);
  for (size_t i = 0; i < reserved2.size(); ++i) p[kReserved2 + i] = reserved2[i];
  return out;
}

bool DocDescriptor::decode(std::string_view bytes) {
  // Any other length leaves every field as it was, so a failed decode cannot half-fill the record.
  if (bytes.size() != kSize) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  type = p[kType];
  fdNumber = le::load<uint32_t>(p + kFdNumber);
  dateTime = le::load<uint32_t>(p + kDateTime);
  cycleNumber = le::load<uint16_t>(p + kCycleNumber);
  fiscalSign = le::load<uint32_t>(p + kFiscalSign);
  cashierNumber = p[kCashierNumber];
  recordSize = le::load<uint16_t>(p + kRecordSize);
  recordOffset = le::load<uint64_t>(p + kRecordOffset);
  recordCrc = le::load<uint16_t>(p + kRecordCrc);
  regFdNumber = le::load<uint32_t>(p + kRegFdNumber);
  std::memcpy(reserved1.data(), p + kReserved1, reserved1.size());
  headerCrc = le::load<uint16_t>(p + kHeaderCrc);
  std::memcpy(reserved2.data(), p + kReserved2, reserved2.size());
  return true;
}

uint16_t DocDescriptor::computeHeaderCrc() const {
  // headerCrc itself lies at offset 38, just past the covered range, so the sum does not depend on
  // the stored CRC.
  const Bytes bytes = encode();
  return crc16(std::string_view(bytes).substr(0, kHeaderCrcCovers));
}
