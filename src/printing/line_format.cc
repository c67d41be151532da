/*
 * Sets and reads the fields of the packed format word and derives the column count, the
 * line-spacing argument and the ESC/POS prefix from them.
 */
#include "printing/line_format.h"

#include "printing/paper_width.h"

LineFormat::LineFormat() : bits_(paper::defaultWidth()) {}

void LineFormat::setPaperWidth(uint16_t millimetres) {
  // Bits of millimetres above bit 12 are dropped: 8300 is stored as 8300 & 0x1FFF = 108.
  bits_ = (bits_ & ~0x1FFFu) | (millimetres & 0x1FFFu);
}

void LineFormat::setFontSelector(uint8_t value) {
  bits_ = (bits_ & ~(3u << 13)) | (static_cast<uint32_t>(value & 3) << 13);
}

void LineFormat::setSpacing(uint8_t value) {
  bits_ = (bits_ & ~(31u << 15)) | (static_cast<uint32_t>(value & 31) << 15);
}

void LineFormat::setAttributes(uint8_t attributes) {
  // Keeps the low 24 bits and replaces the top byte whole.
  bits_ = (bits_ & 0x00FFFFFFu) | (static_cast<uint32_t>(attributes) << 24);
}

int LineFormat::columns() const {
  // 80 mm paper, selector 2 (large font) and kDouble give 48 halved to 24 columns.
  int c = isWide() ? (isLargeFont() ? 48 : 64) : (isLargeFont() ? 34 : 44);
  return has(kDouble) ? c / 2 : c;
}

uint8_t LineFormat::lineSpacingDots() const {
  // Level 5 clears to 4 and gives 35*4+1 = 141; levels 2 and 3 give 71, levels 0 and 1 give 1, and
  // 6 and above give 255.
  const unsigned v = spacing() & ~1u;  // the lowest spacing bit has no effect
  if (v == 0) return 1;
  if (v <= 4) return static_cast<uint8_t>(35 * v + 1);  // 71 or 141
  return 255;
}

Bytes LineFormat::commandPrefix() const {
  uint8_t align = 0;
  // On narrow paper the lines arrive padded already; on wide paper the
  // printer aligns them itself.
  if (isWide()) {
    if (has(kRight)) {
      align = 2;
    } else if (has(kCentred)) {
      align = 1;
    }
  }
  uint8_t mode = 0;
  if (has(kDouble)) mode |= 0x30;
  if (has(kBold)) mode |= 0x08;
  // Bit 0 of ESC ! selects font B, the small one.
  if (!isLargeFont()) mode |= 0x01;

  Bytes out;
  out += "\x1B\x61";
  out.push_back(static_cast<char>(align));
  out += "\x1B\x33";
  out.push_back(static_cast<char>(lineSpacingDots()));
  out += "\x1B\x21";
  out.push_back(static_cast<char>(mode));
  out += "\x1D\x42";
  out.push_back(static_cast<char>(has(kReverse) ? 1 : 0));
  return out;
}

void LineFormat::setDefaultPaperWidth(uint8_t millimetres) {
  paper::setDefaultWidth(millimetres);
}

uint8_t LineFormat::defaultPaperWidth() {
  return paper::defaultWidth();
}
