/*
 * Decodes an ESC/POS stream byte by byte. feed adds printable bytes to the current line, gathers
 * command bytes in pending_ until commandLength reports the command complete and then executes it,
 * and handles other control bytes at once. printLine turns the line's CP866 bytes into a PaperLine
 * styled with the mode the line started with (lineMode_), so a style change in mid-line does not
 * restyle text already on it. Unknown or odd input becomes a capped list of diagnostics instead of
 * text.
 */
#include "sim/escpos_decoder.h"

#include <cstdio>

#include "encoding/cp866.h"
#include "printing/escpos.h"

namespace sim {
namespace {

constexpr uint8_t kHt = 0x09;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kDc4 = 0x14;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kFs = 0x1C;
constexpr uint8_t kGs = 0x1D;
constexpr uint8_t kCodePage866 = 7;
// Once this many diagnostics wait untaken, further ones are only counted.
constexpr size_t kMaxDiagnostics = 1000;
constexpr int kTabStop = 8;  // the printer's default horizontal tab positions

std::string hexByte(uint8_t b) {
  char s[8];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}

std::string hexBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += hexByte(static_cast<uint8_t>(c));
  }
  return out;
}

// Counts characters by skipping UTF-8 continuation bytes, so a two-byte character counts once.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// E.g. 80 mm paper in font A with double width gives 48 / 2 = 24 columns; 58 mm in font B gives
// 44.
int columnsFor(int paperWidthMm, bool smallFont, bool doubleWidth) {
  const int c = paperWidthMm > 60 ? (smallFont ? 64 : 48) : (smallFont ? 44 : 34);
  return doubleWidth ? c / 2 : c;
}

}  // namespace

std::string PaperLine::laidOut() const {
  if (cut) return EscPosDecoder::cutRule(columns);
  if (text.empty()) return text;  // a blank line needs no padding
  const size_t len = utf8Length(text);
  const size_t c = columns > 0 ? static_cast<size_t>(columns) : 0;
  size_t pad = 0;
  // Padding counts characters, not bytes; e.g. a 5-character centred line in 48 columns gets (48 -
  // 5) / 2 = 21 spaces, and a line as long as columns or longer gets none.
  if (len < c) {
    if (align == Align::Centre) pad = (c - len) / 2;
    if (align == Align::Right) pad = c - len;
  }
  return std::string(pad, ' ') + text;
}

std::string PaperLine::describe() const {
  if (cut) return "[cut]";
  std::string tags = align == Align::Centre ? "centre" : align == Align::Right ? "right" : "left";
  if (smallFont) tags += " small";
  if (bold) tags += " bold";
  if (doubleWidth && doubleHeight) {
    tags += " double";
  } else if (doubleWidth) {
    tags += " double-width";
  } else if (doubleHeight) {
    tags += " double-height";
  }
  if (reverse) tags += " reverse";
  if (underline) tags += " underline";
  return "[" + tags + "] " + text;
}

EscPosDecoder::EscPosDecoder(int paperWidthMm) : paperWidthMm_(paperWidthMm) {}

std::string EscPosDecoder::cutRule(int columns) {
  constexpr std::string_view kLabel = " cut ";
  const size_t width = columns > 0 ? static_cast<size_t>(columns) : 0;
  // Too narrow for the label with a dash on each side: all dashes, e.g. 6 columns give six dashes.
  if (width < kLabel.size() + 2) return std::string(width, '-');
  // E.g. 48 columns: 21 dashes, the 5-character label, then 22 dashes.
  const size_t left = (width - kLabel.size()) / 2;
  return std::string(left, '-') + std::string(kLabel) +
         std::string(width - left - kLabel.size(), '-');
}

int EscPosDecoder::ruleColumns(int paperWidthMm) {
  // Font B without double width gives the most characters the paper takes in a line.
  return columnsFor(paperWidthMm, true, false);
}

int EscPosDecoder::columns() const {
  return columnsFor(paperWidthMm_, mode_.smallFont, mode_.doubleWidth);
}

std::vector<PaperLine> EscPosDecoder::takeLines() {
  std::vector<PaperLine> out;
  // The swap hands over the lines and leaves lines_ empty for the next ones.
  out.swap(lines_);
  return out;
}

std::string EscPosDecoder::paperText() const {
  std::string out;
  for (const PaperLine& line : lines_) {
    out += line.laidOut();
    out.push_back('\n');
  }
  return out;
}

std::vector<std::string> EscPosDecoder::takeDiagnostics() {
  std::vector<std::string> out;
  out.swap(diagnostics_);
  return out;
}

void EscPosDecoder::diagnose(std::string text) {
  // Garbage on the line must not fill the memory of a long-running board.
  if (diagnostics_.size() >= kMaxDiagnostics) {
    ++droppedDiagnostics_;
    return;
  }
  // The first diagnostic accepted after a run of drops says how many were lost; drops stop only
  // once takeDiagnostics empties the list.
  if (droppedDiagnostics_ > 0) {
    text = "(" + std::to_string(droppedDiagnostics_) + " diagnostics dropped) " + text;
    droppedDiagnostics_ = 0;
  }
  diagnostics_.push_back(std::move(text));
}

void EscPosDecoder::feed(std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // Inside a command every byte belongs to it, printable or not; the length is asked again after
    // each byte, so a command split over feed calls completes in a later call.
    if (!pending_.empty()) {
      pending_.push_back(ch);
      const size_t need = commandLength();
      // A need of 0 means more bytes are required before the length is known.
      if (need != 0 && pending_.size() >= need) {
        execute(pending_);
        pending_.clear();
      }
    } else if (b >= 0x20 && b != 0x7F) {
      printable(b);
    } else if (b == kEsc || b == kGs || b == kDle || b == kFs) {
      pending_.push_back(ch);
    } else {
      control(b);
    }
  }
}

void EscPosDecoder::printable(uint8_t b) {
  // A full line prints by itself, as the printer breaks an over-long line.
  if (line_.size() >=
      static_cast<size_t>(columnsFor(paperWidthMm_, lineMode_.smallFont, lineMode_.doubleWidth))) {
    printLine();
  }
  // The first character fixes the line's style; a later mode change waits for the next line.
  if (line_.empty()) lineMode_ = mode_;
  line_.push_back(static_cast<char>(b));
}

void EscPosDecoder::control(uint8_t b) {
  switch (b) {
    case kLf:
      printLine();
      return;
    case kHt: {
      // A tab on an empty line also fixes the line's style, as a first character would.
      if (line_.empty()) lineMode_ = mode_;
      const size_t c = static_cast<size_t>(
          columnsFor(paperWidthMm_, lineMode_.smallFont, lineMode_.doubleWidth));
      // Next stop after the current position: from 5 characters (5 / 8 + 1) * 8 = 8, so three
      // spaces; from 8 it is 16.
      const size_t next = (line_.size() / kTabStop + 1) * kTabStop;
      // A tab with no position left on the line is ignored, as by the printer.
      if (next < c) line_.append(next - line_.size(), ' ');
      return;
    }
    default:
      diagnose("control byte " + hexByte(b) + " ignored");
  }
}

size_t EscPosDecoder::commandLength() const {
  // pending_ is never empty here, since feed calls this only after appending to it.
  const auto first = static_cast<uint8_t>(pending_[0]);
  if (pending_.size() < 2) return 0;
  const auto second = static_cast<uint8_t>(pending_[1]);
  if (first == kEsc) {
    switch (second) {
      case '@':  // initialise
      case '2':  // default line spacing
      case 'i':  // cut
      case 'm':  // partial cut
        return 2;
      case 't':  // code table
      case 'a':  // justification
      case '3':  // line spacing
      case '!':  // print mode
      case 'E':  // emphasis
      case '-':  // underline
      case 'M':  // font
      case 'd':  // print and feed lines
      case 'J':  // print and feed dots
        return 3;
      default:
        return 2;
    }
  }
  if (first == kGs) {
    switch (second) {
      case 'B':  // reverse
      case 'r':  // status request
      case 'a':  // automatic status
      case 'd':  // the setting sent before every print (1D 64 00)
      case '!':  // character size
        return 3;
      case 'P':  // motion units
        return 4;
      case 'V':  // cut; the feed forms take one more byte
        if (pending_.size() < 3) return 0;
        // Function codes of 65 and above carry a feed byte, so GS V 66 n takes four bytes while GS
        // V 0 takes three.
        return static_cast<uint8_t>(pending_[2]) >= 65 ? 4 : 3;
      default:
        return 2;
    }
  }
  if (first == kDle) {
    if (second == kDc4) {
      if (pending_.size() < 3) return 0;
      switch (static_cast<uint8_t>(pending_[2])) {
        case 8:  // clear buffers
          // As long as the escpos clear-buffers sequence, so that execute can compare the whole of
          // it.
          return escpos::kClearBuffers.size();
        case 1:  // pulse
        case 2:  // power off
          return 5;
        default:
          return 3;
      }
    }
    if (second == 0x04 || second == 0x05) return 3;  // real-time status and request
    return 2;
  }
  // FS commands, and ESC or GS commands not listed, count as two bytes; any parameter bytes after
  // them are then read as text or control bytes.
  return 2;  // FS commands
}

void EscPosDecoder::execute(std::string_view command) {
  const auto first = static_cast<uint8_t>(command[0]);
  const auto second = static_cast<uint8_t>(command[1]);
  // Two-byte commands see n as 0.
  const uint8_t n = command.size() > 2 ? static_cast<uint8_t>(command[2]) : 0;
  if (first == kEsc) {
    switch (second) {
      case '@':
        reset();
        return;
      case '2':
        lineSpacing_ = 30;
        return;
      case '3':
        lineSpacing_ = n;
        return;
      case 't':
        codeTable_ = n;
        if (n != kCodePage866) {
          diagnose("code table " + std::to_string(n) + " selected; text is shown as code page 866");
        }
        return;
      case 'a':
        // 0..2 or their digits '0'..'2'.
        if (n <= 2 || (n >= '0' && n <= '2')) {
          // n % 48 maps both 0..2 and '0'..'2' onto the enum: '1' is 49, and 49 % 48 = 1, which is
          // Centre.
          mode_.align = static_cast<Align>(n % 48);
        } else {
          diagnose("ESC a " + hexByte(n) + ": no such alignment");
        }
        return;
      case '!':
        // Every bit read here both sets and clears its attribute; alignment and reverse are
        // untouched. E.g. n = 0x30 gives double width and height in font A.
        mode_.smallFont = n & 0x01;
        mode_.bold = n & 0x08;
        mode_.doubleHeight = n & 0x10;
        mode_.doubleWidth = n & 0x20;
        mode_.underline = n & 0x80;
        return;
      case 'E':
        mode_.bold = n & 1;
        return;
      case '-':
        // 0 and '0' turn underline off; any other value, such as 1, 2 or '1', turns it on.
        mode_.underline = n % 48 != 0;
        return;
      case 'M':
        mode_.smallFont = n % 48 == 1;
        return;
      case 'd':
        // Print what waits, then feed: n lines in all.
        if (n == 0) {
          if (!line_.empty()) printLine();
        } else {
          // Each printLine after the first prints an empty line: ESC d 3 after "abc" gives "abc"
          // and two blank lines.
          for (int i = 0; i < n; ++i) printLine();
        }
        return;
      case 'J':
        // A feed by dots adds no blank line; only waiting text is printed.
        if (!line_.empty()) printLine();
        return;
      case 'i':
      case 'm':
        cut();
        return;
      default:
        diagnose("unknown command ESC " + hexByte(second) + " ignored");
        return;
    }
  }
  if (first == kGs) {
    switch (second) {
      case 'B':
        mode_.reverse = n & 1;
        return;
      case 'r':
        ++statusQueries_;
        if (n != 1 && n != '1') diagnose("status request GS r " + hexByte(n));
        // Called after every earlier line is already in lines_, so the handler sees the stream up
        // to this point.
        if (statusHandler_) statusHandler_(n);
        return;
      case 'a':
        autoStatus_ = n != 0;
        if (autoStatus_) diagnose("automatic status requested; this printer sends none");
        return;
      case 'd':
        return;  // no visible effect
      case 'P':
        return;  // motion units do not change the text
      case '!':
        // Any magnification above one in the width bits (4–6) or the height bits (0–2) counts as
        // double.
        mode_.doubleWidth = (n & 0x70) != 0;
        mode_.doubleHeight = (n & 0x07) != 0;
        return;
      case 'V':
        cut();
        return;
      default:
        diagnose("unknown command GS " + hexByte(second) + " ignored");
        return;
    }
  }
  if (first == kDle && second == kDc4) {
    if (n == 8) {
      // Compared byte for byte with the defined sequence; other bytes still clear the line but add
      // a diagnostic.
      if (command != escpos::kClearBuffers) {
        diagnose("clear buffers with unusual data " + hexBytes(command));
      }
      discardLine("clear buffers");
      return;
    }
    diagnose("DLE DC4 function " + std::to_string(n) + " ignored: " + hexBytes(command));
    return;
  }
  if (first == kDle && (second == 0x04 || second == 0x05)) {
    diagnose("real-time command " + hexBytes(command) + " not answered");
    return;
  }
  diagnose("unknown command " + hexBytes(command) + " ignored");
}

void EscPosDecoder::printLine() {
  // A line printed empty takes the current mode, as it has no first character to fix one.
  if (line_.empty()) lineMode_ = mode_;
  PaperLine out;
  out.text = cp866ToUtf8(line_);
  out.align = lineMode_.align;
  out.smallFont = lineMode_.smallFont;
  out.bold = lineMode_.bold;
  out.doubleWidth = lineMode_.doubleWidth;
  out.doubleHeight = lineMode_.doubleHeight;
  out.reverse = lineMode_.reverse;
  out.underline = lineMode_.underline;
  // The columns follow the line's starting mode, not the current one.
  out.columns = columnsFor(paperWidthMm_, lineMode_.smallFont, lineMode_.doubleWidth);
  // Only a line holding a byte of 0x80 or above is diagnosed, once per line.
  if (codeTable_ != kCodePage866) {
    for (char c : line_) {
      if (static_cast<uint8_t>(c) >= 0x80) {
        diagnose("line printed with code table " + std::to_string(codeTable_) +
                 ", shown as code page 866: " + out.text);
        break;
      }
    }
  }
  lines_.push_back(std::move(out));
  line_.clear();
}

void EscPosDecoder::cut() {
  // Text still waiting for its line feed is printed before the paper is cut.
  if (!line_.empty()) printLine();
  PaperLine rule;
  rule.cut = true;
  // The rule's width ignores the font and size in force.
  rule.columns = ruleColumns(paperWidthMm_);
  lines_.push_back(std::move(rule));
}

void EscPosDecoder::discardLine(const char* why) {
  if (!line_.empty()) {
    diagnose(std::string(why) + " discarded unprinted text: " + cp866ToUtf8(line_));
    line_.clear();
  }
}

// ESC @ drops unprinted text, restores every style and sets code table 0; automatic status, paper
// width, counters and diagnostics stay.
void EscPosDecoder::reset() {
  discardLine("ESC @");
  mode_ = Mode{};
  codeTable_ = 0;
  lineSpacing_ = 30;
}

}  // namespace sim
