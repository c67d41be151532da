// Named discounts applied to receipt items: 20 entries, each a fixed sum or
// a percentage, kept in /nv/DISCOUNTS as 20 records of 141 bytes (discount n
// at (n - 1) * 141):
//   0    1    number
//   1    4    type, little-endian: 0 fixed sum, 1 percentage, 2 not set
//   5    8    value, little-endian two's complement: kopecks (type 0) or
//             hundredths of a percent (type 1); 1050 is 10.50 or 10.50 %
//  13  128    name, CP866, NUL-padded; at most 127 bytes, byte 140 reads as 0
//
// Locking: the discount lock (private to discount.cc) guards the
// process-wide discount map, a shared pointer to a map from number to the
// valid discounts of the file. Every table operation below holds the lock
// for its whole duration, file access included. Used by the core thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/decimal.h"

struct Discount {
  static constexpr size_t kRecordSize = 141;
  static constexpr size_t kNameOffset = 13;
  static constexpr size_t kMaxName = 127;
  static constexpr uint8_t kCount = 20;

  static constexpr uint32_t kTypeSum = 0;
  static constexpr uint32_t kTypePercent = 1;
  static constexpr uint32_t kTypeNotSet = 2;

  uint8_t number = 0;           // 1 to 20
  uint32_t type = kTypeNotSet;  // kTypeSum, kTypePercent or kTypeNotSet
  int64_t value = 0;            // kopecks or hundredths of a percent
  Bytes name;                   // CP866, at most 127 bytes, may be empty

  // Type 0 or 1 with a value above 0.
  bool isValid() const { return (type == kTypeSum || type == kTypePercent) && value > 0; }

  // The 141-byte record; a longer name is cut to 127 bytes.
  Bytes toRecord() const;
  // False when the data is not exactly 141 bytes (nothing changed) or the
  // number is not 1 to 20 (fields filled anyway).
  bool fromRecord(std::string_view record);

  // The discount on an item amount: 0 (with the amount's divisor) when the
  // amount or the value is not above 0; a percentage keeps the amount's
  // divisor and rounds half to even; a fixed sum is the value in kopecks
  // whatever the amount, even above it.
  Decimal amountFor(Decimal amount) const;
  // The printed title, CP866: the name, or "СКИДКА" ("СКИДКА 10.50%" for a
  // percentage) when it has none; empty for an invalid discount.
  Bytes title() const;

  bool operator==(const Discount&) const = default;
};

// Start-up: empties the map, then creates /nv/DISCOUNTS (20 empty records,
// whole or not at all) when it does not exist, or puts every valid discount
// of the file into the map under the number of its record.
void loadDiscounts();

// Number 1 to 20: the discount of the map, or an empty one (type 2, value 0,
// no name) with that number; true. Other numbers: false.
bool findDiscount(uint8_t number, Discount& out);

// Number 1 to 20: puts the record into the existing file, which is replaced
// whole (written under a temporary name, flushed and renamed), then drops
// the entry from the map and enters the discount when it is valid. False,
// with the file and the map as they were, when the number is out of range,
// the file is missing, unwritable or unreadable, or the new file did not
// become durable.
bool saveDiscount(const Discount& discount);
