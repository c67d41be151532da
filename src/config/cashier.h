// The operators of the device: 20 cashiers with a numeric password and a
// rights mask, kept in /nv/CASHIERS as 20 records of 263 bytes (cashier n at
// (n - 1) * 263):
//   0    1    number
//   1    2    rights, little-endian
//   3    4    password, little-endian (0: no password set)
//   7  256    name, CP866, NUL-padded; at most 255 bytes, byte 262 reads as 0
// Cashier 20 is the service cashier; it is created with the name "ЦТО", all
// rights and the factory password of the build.
//
// Locking: the cashier lock (private to cashier.cc) guards the process-wide
// cashier map, a shared pointer to a map from number to Cashier that
// authentication fills on demand and saving updates. Every table operation
// below holds the lock for its whole duration, file access included. The
// file stays the reference: readCashier reads the file, not the map. Used by
// the core thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

struct Cashier {
  static constexpr size_t kRecordSize = 263;
  static constexpr size_t kNameOffset = 7;
  static constexpr size_t kMaxName = 255;
  static constexpr uint8_t kCount = 20;
  static constexpr uint8_t kServiceNumber = 20;

  // Rights bits.
  static constexpr uint16_t kRightSales = 0x0001;     // sale and purchase receipts, documents
  static constexpr uint16_t kRightReports = 0x0002;   // reports and copies, documents
  static constexpr uint16_t kRightSettings = 0x0004;  // settings and the clock
  static constexpr uint16_t kRightFiscal = 0x0008;    // fiscalization, archive close
  static constexpr uint16_t kRightReturns = 0x0010;   // return receipts, documents
  static constexpr uint16_t kRightSerial = 0x0020;    // the factory number
  static constexpr uint16_t kRightTables = 0x0080;    // discounts and sections
  static constexpr uint16_t kRightCashiers = 0x0100;  // cashiers
  static constexpr uint16_t kServiceRights = 0x03FF;

  uint8_t number = 0;     // 1 to 20
  uint16_t rights = 0;    // mask of the bits above
  Bytes name;             // CP866, at most 255 bytes
  uint32_t password = 0;  // 0: no password set

  // Number 1 to 20, a password, some rights and a name.
  bool isValid() const;
  // Every bit of mask is in rights.
  bool hasRights(uint16_t mask) const { return (rights & mask) == mask; }
  bool isService() const { return number == kServiceNumber; }

  // The 263-byte record; a longer name is cut to 255 bytes.
  Bytes toRecord() const;
  // Fills the fields from a record; false when it is not exactly 263 bytes
  // (nothing changed) or its number is not 1 to 20 (fields filled anyway).
  bool fromRecord(std::string_view record);

  bool operator==(const Cashier&) const = default;
};

// The factory initial password of the service cashier, a setting of the
// build (OKTA_SERVICE_PASSWORD).
uint32_t factoryServicePassword();

// Start-up: creates /nv/CASHIERS when it does not exist (cashiers 1 to 19
// empty, cashier 20 the service cashier with the factory password) and
// empties the cashier map. The file is created whole or not at all; when it
// cannot be created no cashier can log in until the next start creates it.
// An existing file is never changed.
void loadCashiers();

// True when cashier `number` exists, `password` matches and the cashier is
// valid. `found` receives the cashier looked up even when this fails (all
// zero when none was found), because callers order their result codes by
// its rights. A cashier read from the file enters the map.
bool authenticate(uint8_t number, uint32_t password, Cashier& found);

// Reads the record of cashier `number` (1 to 20) from the file; its number
// byte is replaced by `number`. False unless a whole record was read. The
// map is neither used nor changed.
bool readCashier(uint8_t number, Cashier& out);

// Puts the record into the existing file, then the cashier into the map.
// The file is replaced whole (written under a temporary name, flushed and
// renamed), so it holds either the old record or the new one. False, with
// the file and the map as they were, when the number is not 1 to 20, the
// file is missing, unwritable or unreadable, or the new file did not become
// durable.
bool saveCashier(const Cashier& cashier);
