// One of the five tax entries of the registration data: a kind, a rate and
// a printed name, fixed at fiscalization. Receipt items name an entry by its
// tax number (1 to 5); the entry computes the tax of the item's sum.
//
// The entry is its 32-byte stored form, held as is:
//   bytes 0-1   u16 little-endian: bits 0-13 the rate in hundredths of a
//               percent (2000 is 20.00 %), bits 14-15 the kind
//   bytes 2-31  the name, CP866, NUL-padded
// Kinds: 0 the tax is the amount itself (no amount shown), 1 the tax
// contained in the amount, 2 the tax added to the amount, 3 not set.
//
// A plain value; no lock. Copies are byte-for-byte copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"

class TaxEntry {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kNameOffset = 2;
  static constexpr size_t kNameSize = 30;
  static constexpr uint16_t kMaxRate = 9999;
  static constexpr size_t kEntries = 5;

  static constexpr uint8_t kKindAmount = 0;    // the tax is the amount itself
  static constexpr uint8_t kKindIncluded = 1;  // contained in the amount
  static constexpr uint8_t kKindAdded = 2;     // added to the amount
  static constexpr uint8_t kKindNotSet = 3;

  // The container tag of entry i (0 to 4) is kTagFirst + i.
  static constexpr uint16_t kTagFirst = 13105;
  static constexpr uint16_t kTagLast = 13109;
  static constexpr uint16_t kTagKind = 13102;
  static constexpr uint16_t kTagRate = 13103;
  static constexpr uint16_t kTagName = 13104;
  static constexpr uint16_t kTagAmount = 11102;

  // The empty entry: all 32 bytes 0 (kind 0, rate 0, no name).
  TaxEntry() = default;

  // The entry from its stored form. Byte 31 is set to 0, so a name read back
  // has at most 29 bytes; fewer than 32 bytes read as if NUL-padded.
  static TaxEntry fromStored(std::string_view stored);
  // Kind 3, rate 0, no name: the value a fresh registration record holds.
  static TaxEntry notSet();

  // The 32 stored bytes.
  Bytes stored() const { return Bytes(raw_.begin(), raw_.end()); }
  const std::array<uint8_t, kSize>& raw() const { return raw_; }

  uint16_t rate() const { return word() & 0x3FFF; }
  uint8_t kind() const { return static_cast<uint8_t>(word() >> 14); }
  // Rate in percent with two decimals: 20.00 for 2000.
  Decimal rateDecimal() const { return Decimal(100, static_cast<int64_t>(rate())); }
  // The low 14 bits of value; the kind stays.
  void setRate(uint16_t value);
  // The low 2 bits of value; the rate stays.
  void setKind(uint8_t value);
  // A name of 1 to 30 bytes is stored NUL-padded; any other length leaves
  // the name empty. False in that case.
  bool setName(std::string_view name);
  // The name bytes up to the first NUL (all 30 when byte 31 is not 0).
  std::string_view nameText() const;

  // Rate at most 9999, kind not 3, name not empty.
  bool isValid() const;
  // Kind not 0 and rate not 0: only such entries print and store an amount.
  bool showsAmount() const { return kind() != kKindAmount && rate() != 0; }

  // The tax of amount A, with A's divisor: 0 for an invalid entry or A not
  // above 0; A itself for rate 0 or kind 0; kind 1 the contained tax with a
  // coefficient rounded to 4 digits; kind 2 the added tax.
  Decimal taxOf(Decimal amount) const;

  // CP866: the name, or "НАЛОГ " and the rate ("НАЛОГ 20.00%") when the entry
  // has none; empty when the rate is above 9999 or the kind is 3.
  Bytes printedName() const;

  // The container kTagFirst + index holding kind, rate and name; an index
  // above 4 gives an empty element (tag 0).
  Tlv toTlv(size_t index) const;
  // The same followed by the amount's mantissa (kopecks, shortest unsigned
  // form): a receipt's tax sum for this entry.
  Tlv toTlvWithAmount(size_t index, Decimal amount) const;

  // Reads an entry from its container. The entry first becomes kind 3, rate
  // 0, no name; a missing kind or rate element leaves those. False for a tag
  // outside 13105-13109, a value that does not parse completely or holds no
  // element, or an element other than kind, rate and name.
  bool fromTlv(const Tlv& element, size_t& index);
  // As fromTlv, also accepting the amount element (divisor 100; 0 when
  // absent).
  bool fromTlvWithAmount(const Tlv& element, size_t& index, Decimal& amount);

  bool operator==(const TaxEntry&) const = default;

 private:
  uint16_t word() const { return le::load<uint16_t>(&raw_[0]); }
  void setWord(uint16_t w) { le::store<uint16_t>(&raw_[0], w); }
  bool readTlv(const Tlv& element, size_t& index, Decimal* amount);

  std::array<uint8_t, kSize> raw_{};
};
