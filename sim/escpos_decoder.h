// The simulated board's printer mechanism: turns the ESC/POS byte stream the
// firmware sends into lines of paper. Text is code page 866, shown as UTF-8;
// a line feed prints one line; alignment, font, bold, double size and reverse
// are kept as attributes of each printed line; a cut leaves a rule on the
// roll. Every command the firmware sends is understood; any other control
// byte or command is recorded as a diagnostic instead of being printed as
// text. The decoder is a plain object used by one thread; the stream may
// arrive in pieces of any size.
//
// The printer is told nothing about the paper it holds, so the decoder is
// configured with a paper width (80 mm by default, like the wide roll) and
// uses the firmware's own line widths for it: above 60 mm 48 characters in
// the large font A and 64 in the small font B, otherwise 34 and 44; half as
// many in double width; setPaperWidth loads other paper. Alignment is
// applied within that many characters, as the printer itself centres or
// right-aligns a line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class Align { Left, Centre, Right };

struct PaperLine {
  bool cut = false;  // a cut of the paper; of the other fields only `columns` counts
  std::string text;  // UTF-8, as the printer received it, without alignment padding
  Align align = Align::Left;
  bool smallFont = false;  // font B
  bool bold = false;
  bool doubleWidth = false;
  bool doubleHeight = false;
  bool reverse = false;
  bool underline = false;
  // Characters that fit one line in this font and size; for a cut, the
  // width of its rule.
  int columns = 0;

  // The line as the paper roll shows it: centred or right-aligned lines are
  // padded with spaces within `columns`; a cut is the cut rule.
  std::string laidOut() const;
  // The line with its attributes, e.g. "[centre bold double] text", for
  // golden files and test messages.
  std::string describe() const;
};

class EscPosDecoder {
 public:
  static constexpr int kDefaultPaperWidth = 80;  // millimetres
  // What the paper roll shows at a cut: a rule across the whole line of the
  // paper, the most characters a line of it takes (the small font's 44 on
  // narrow paper, 64 on wide), so that it is as wide as the receipt above it.
  static std::string cutRule(int columns);
  static int ruleColumns(int paperWidthMm);

  explicit EscPosDecoder(int paperWidthMm = kDefaultPaperWidth);

  // Decodes the next piece of the stream.
  void feed(std::string_view bytes);

  // Printed lines (and cuts) not taken yet, oldest first.
  const std::vector<PaperLine>& lines() const { return lines_; }
  std::vector<PaperLine> takeLines();
  // The laid-out text of the lines not taken yet, one line each.
  std::string paperText() const;

  // Unknown commands, stray control bytes and other oddities, oldest first.
  const std::vector<std::string>& diagnostics() const { return diagnostics_; }
  std::vector<std::string> takeDiagnostics();

  // Called for each status request GS r n, at its place in the stream (every
  // line before it has been printed). The decoder itself never answers.
  void setStatusQueryHandler(std::function<void(uint8_t n)> handler) {
    statusHandler_ = std::move(handler);
  }

  // The paper now loaded; the lines and cuts from here on use its widths.
  void setPaperWidth(int paperWidthMm) { paperWidthMm_ = paperWidthMm; }

  // The printer's current state.
  int paperWidth() const { return paperWidthMm_; }
  int columns() const;  // for the current font and size
  uint8_t codeTable() const { return codeTable_; }
  uint8_t lineSpacing() const { return lineSpacing_; }
  bool automaticStatus() const { return autoStatus_; }
  // Printable characters waiting for a line feed.
  size_t pendingCharacters() const { return line_.size(); }
  uint64_t statusQueries() const { return statusQueries_; }

 private:
  struct Mode {
    Align align = Align::Left;
    bool smallFont = false;
    bool bold = false;
    bool doubleWidth = false;
    bool doubleHeight = false;
    bool reverse = false;
    bool underline = false;
  };

  void printable(uint8_t b);
  void control(uint8_t b);
  // The full length of the command that starts `pending_`, 0 while more
  // bytes are needed to tell.
  size_t commandLength() const;
  void execute(std::string_view command);
  void printLine();
  void cut();
  void discardLine(const char* why);
  void reset();
  void diagnose(std::string text);

  int paperWidthMm_;
  Mode mode_;
  Mode lineMode_;  // the mode the current line started with
  uint8_t codeTable_ = 0;
  uint8_t lineSpacing_ = 30;
  bool autoStatus_ = false;
  std::string line_;     // code page 866 bytes of the line being filled
  std::string pending_;  // an incomplete command
  std::vector<PaperLine> lines_;
  std::vector<std::string> diagnostics_;
  uint64_t droppedDiagnostics_ = 0;
  uint64_t statusQueries_ = 0;
  std::function<void(uint8_t)> statusHandler_;
};

}  // namespace sim
