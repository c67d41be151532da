// The format shared by the lines of one print job, packed into one u32:
//
//   bits 0..12   paper width in millimetres (above 60: wide paper)
//   bits 13..14  font selector 0..3; bit 14 set chooses the large font A,
//                clear the small font B
//   bits 15..19  line spacing level 0..31 (its lowest bit has no effect)
//   bits 20..23  always 0
//   bits 24..31  attribute byte (kLeft, kRight, kCentred, kBold, kReverse,
//                kDouble; 0x10 and 0x80 are stored but change nothing)
//
// A new format takes the process-wide default paper width, every other bit
// 0. The default is 60 mm until the printer settings change it.
#pragma once

#include <cstdint>

#include "encoding/bytes.h"

class LineFormat {
 public:
  // Attribute byte.
  static constexpr uint8_t kLeft = 0x01;  // prints as no alignment bit
  static constexpr uint8_t kRight = 0x02;
  static constexpr uint8_t kCentred = 0x04;
  static constexpr uint8_t kBold = 0x08;
  static constexpr uint8_t kReverse = 0x20;  // white on black
  static constexpr uint8_t kDouble = 0x40;   // double width and height

  static constexpr uint16_t kWideAbove = 60;  // millimetres

  LineFormat();

  uint32_t bits() const { return bits_; }

  uint16_t paperWidth() const { return static_cast<uint16_t>(bits_ & 0x1FFF); }
  void setPaperWidth(uint16_t millimetres);
  uint8_t fontSelector() const { return static_cast<uint8_t>(bits_ >> 13 & 3); }
  void setFontSelector(uint8_t value);  // value AND 3
  uint8_t spacing() const { return static_cast<uint8_t>(bits_ >> 15 & 31); }
  void setSpacing(uint8_t value);  // value AND 31
  uint8_t attributes() const { return static_cast<uint8_t>(bits_ >> 24); }
  void setAttributes(uint8_t attributes);  // replaces the whole byte

  bool isWide() const { return paperWidth() > kWideAbove; }
  bool isLargeFont() const { return (bits_ & (1u << 14)) != 0; }
  bool has(uint8_t attribute) const { return (attributes() & attribute) != 0; }

  // Characters per printed line: 48 / 64 on wide paper (font A / B), 34 / 44
  // on narrow paper, halved with double size.
  int columns() const;

  // The ESC/POS commands that put the printer into this format: alignment
  // (ESC a), line spacing (ESC 3), print mode (ESC !), reverse (GS B).
  Bytes commandPrefix() const;
  // The ESC 3 argument for this format's spacing level.
  uint8_t lineSpacingDots() const;

  // The process-wide paper width of new formats.
  static void setDefaultPaperWidth(uint8_t millimetres);
  static uint8_t defaultPaperWidth();

  bool operator==(const LineFormat&) const = default;

 private:
  uint32_t bits_;
};
