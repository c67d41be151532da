// Named departments that receipt items are booked to and that the counters
// total separately: 20 sections kept in /nv/SECTIONS as 20 records of 128
// bytes (section n at (n - 1) * 128):
//   0    1    number (0 for a section whose name is empty)
//   1  126    name, CP866, NUL-padded
// 127    1    0
//
// Locking: the section lock (private to section.cc) guards the process-wide
// array of the 20 sections (index n - 1 holds section n), created by
// loadSections and freed by releaseSections. Every table operation below
// holds the lock for its whole duration, file access included. Used by the
// core thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"
#include "encoding/tlv.h"

struct Section {
  static constexpr size_t kRecordSize = 128;
  static constexpr size_t kMaxName = 126;
  static constexpr uint8_t kCount = 20;

  static constexpr uint16_t kTag = 11300;
  static constexpr uint16_t kTagNumber = 11301;
  static constexpr uint16_t kTagName = 11302;

  uint8_t number = 0;  // 1 to 20
  Bytes name;          // CP866, at most 126 bytes

  bool isValid() const { return number >= 1 && number <= kCount; }

  // The 128-byte record; a section without a name is 128 zero bytes.
  Bytes toRecord() const;
  // False when the data is not exactly 128 bytes (nothing changed) or the
  // number byte is not 1 to 20 (fields filled anyway).
  bool fromRecord(std::string_view record);

  // Container 11300 with the number (11301, one byte) and the name (11302,
  // only when not empty).
  Tlv toTlv() const;
  // Accepts only tag 11300; true when the number inside is 1 to 20.
  bool fromTlv(const Tlv& element);

  bool operator==(const Section&) const = default;
};

// Start-up: creates the array (sections 1 to 20 without names), then
// creates /nv/SECTIONS (20 records holding only their number, whole or not
// at all) when it does not exist, or takes every section's name from its
// record.
void loadSections();
// Frees the array when the core worker ends.
void releaseSections();

// Number 1 to 20: a copy of that section (without a name when the table was
// never loaded); true. Other numbers: false.
bool findSection(uint8_t number, Section& out);

// Number 1 to 20: puts the record into the existing file, which is replaced
// whole (written under a temporary name, flushed and renamed), then copies
// the section into the array. False, with the file and the array as they
// were, when the number is out of range, the file is missing, unwritable or
// unreadable, or the new file did not become durable.
bool saveSection(const Section& section);
