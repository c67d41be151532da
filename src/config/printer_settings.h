// The printer settings kept in /nv/PRINTER_SETTINGS: the paper width, which
// sets the characters per printed line, and a mask of print options. There
// is no cache: every user constructs a fresh object, which reads the file.
// Used by the core thread only; no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

class PrinterSettings {
 public:
  static constexpr uint8_t kPaperWidthParameter = 1;
  static constexpr uint8_t kPrintOptionsParameter = 2;
  // Bit 0 of printOptions: the layout of receipt item lines.
  static constexpr uint32_t kItemLayoutOption = 0x00000001;

  // Millimetres; above 60 the printer uses the wide line lengths.
  uint8_t paperWidth = 60;
  uint32_t printOptions = 0;

  // Defaults, then whatever the file holds. A missing file and one that
  // cannot be opened or read keep both defaults; a file that ends before the
  // options keeps their default.
  PrinterSettings();

  // Writes width and options at the start of the file (further bytes kept).
  // The file is replaced whole, or created holding these five bytes alone
  // when it was missing, under a temporary name that is flushed and renamed.
  // False, with the file as it was, when the new file could not be made
  // durable; the caller reports the settings as not stored.
  bool save() const;

  // 1: one byte paperWidth; 2: four bytes printOptions little-endian;
  // anything else: empty.
  Bytes get(uint8_t parameter) const;
  // False without a value byte or for an unknown parameter. A new paper
  // width becomes the default width of new print lines at once.
  bool set(uint8_t parameter, std::string_view value);
  // True when every bit of mask is set in printOptions.
  bool hasOption(uint32_t mask) const { return (printOptions & mask) == mask; }
};
