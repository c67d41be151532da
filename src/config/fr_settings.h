// The fiscal settings kept in /nv/FR_SETTINGS: today one byte, the rounding
// mode that Decimal uses when it drops digits. The file is not created at
// start; a missing file means the defaults.
//
// Locking: the settings lock (private to fr_settings.cc) guards the
// process-wide cache, a shared record that is empty until the first read, and
// serialises the loads and stores that fill it. A FrSettings object itself is
// a plain value owned by its user.
#pragma once

#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

class FrSettings {
 public:
  // 1: half to even; any other value: half up.
  uint8_t roundingMode = 0;

  // Parameter number of roundingMode in the configuration commands.
  static constexpr uint8_t kRoundingModeParameter = 1;

  // A copy of the cached record; the first call loads the file (defaults when
  // it is missing) and fills the cache.
  static FrSettings current();
  // The cached rounding mode, loading the file on the first call.
  static uint8_t currentRoundingMode();
  // Makes Decimal read its rounding mode from currentRoundingMode at every
  // rescaling. Called once by the process entry before anything rescales.
  static void installRoundingSource();

  // Loads the file into this record and caches a copy. A missing file, one
  // that cannot be opened and one whose byte cannot be read leave the record
  // as it is; an empty file reads as 0.
  void reload();
  // Sets byte 0 of the file (further bytes kept), then caches a copy. The
  // file is replaced whole, or created holding this byte alone when it was
  // missing, under a temporary name that is flushed and renamed. False, with
  // the file and the cache as they were, when the new file could not be
  // made durable; the caller reports the value as not stored.
  bool save() const;

  // The value bytes of a parameter; empty for an unknown parameter.
  Bytes get(uint8_t parameter) const;
  // Sets a parameter from its value bytes; false for an unknown parameter or
  // no value byte. Values are not range-checked.
  bool set(uint8_t parameter, std::string_view value);
};
