// Line formats and print jobs: the exact printer bytes of rendered jobs.
#include "printing/print_job.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "printing/line_format.h"
#include "printing/paper_width.h"

namespace {

// Builds a format from paper width, font selector, attribute bits and spacing level, so a test
// never depends on the process-wide default width.
LineFormat format(uint16_t paperWidth, uint8_t font, uint8_t attributes, uint8_t spacing = 0) {
  LineFormat f;
  f.setPaperWidth(paperWidth);
  f.setFontSelector(font);
  f.setAttributes(attributes);
  f.setSpacing(spacing);
  return f;
}

// The expected 12-byte prefix: four three-byte printer commands for alignment, line spacing in
// dots, print mode and reverse, in that order.
std::string prefix(uint8_t align, uint8_t spacingDots, uint8_t mode, uint8_t reverse) {
  return std::string{'\x1B', '\x61', char(align), '\x1B', '\x33', char(spacingDots),
                     '\x1B', '\x21', char(mode),  '\x1D', '\x42', char(reverse)};
}

// Bytes 0..n-1 of a line of distinct-looking letters, spaces at the given
// positions.
std::string letters(size_t n, std::initializer_list<size_t> spaces = {}) {
  // Letters repeat every 26 positions, and each given position is overwritten with a space;
  // positions must be below n.
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  for (size_t p : spaces) s[p] = ' ';
  return s;
}

TEST(LineFormat, NewFormatTakesTheProcessWideDefaultWidthAndNothingElse) {
  EXPECT_EQ(LineFormat::defaultPaperWidth(), 60);
  // A fresh format holds only the width: its bits equal 60, with every other field zero.
  EXPECT_EQ(LineFormat().bits(), 60u);
  // The new default also changes paper::defaultWidth, and a format made afterwards is wide at 80.
  LineFormat::setDefaultPaperWidth(80);
  EXPECT_EQ(paper::defaultWidth(), 80);
  LineFormat f;
  EXPECT_EQ(f.paperWidth(), 80);
  EXPECT_TRUE(f.isWide());
  EXPECT_EQ(f.bits(), 80u);
}

TEST(LineFormat, SettersMaskTheirFieldsAndKeepTheOthers) {
  LineFormat f;
  // The font selector keeps 2 bits and the spacing 5 bits: 7 becomes 3 and 33 becomes 33 & 31 = 1.
  // Attributes keep the whole byte.
  f.setFontSelector(7);
  f.setSpacing(33);
  f.setAttributes(0xFF);
  EXPECT_EQ(f.fontSelector(), 3);
  EXPECT_EQ(f.spacing(), 1);
  EXPECT_EQ(f.attributes(), 0xFF);
  EXPECT_EQ(f.paperWidth(), 60);
  EXPECT_EQ(f.bits() & 0x00F00000u, 0u);  // bits 20..23 stay clear
  f.setAttributes(0x04);
  EXPECT_EQ(f.attributes(), 0x04);
  EXPECT_EQ(f.fontSelector(), 3);
}

struct ColumnsCase {
  uint16_t width;
  uint8_t font;
  uint8_t attributes;
  int columns;
};

class Columns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(Columns, FollowPaperFontAndSize) {
  const auto& p = GetParam();
  // Columns follow from width and font. At 80 (and already at 61), fonts 2 and 3 give 48 and fonts
  // 0 and 1 give 64. At 60 or 58, font 0 gives 44 and fonts 2 and 3 give 34. Attribute 0x40 halves
  // each count, for example 44 to 22 and 34 to 17.
  EXPECT_EQ(format(p.width, p.font, p.attributes).columns(), p.columns);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, Columns,
                         ::testing::Values(ColumnsCase{80, 2, 0, 48}, ColumnsCase{80, 3, 0, 48},
                                           ColumnsCase{80, 0, 0, 64}, ColumnsCase{80, 1, 0, 64},
                                           ColumnsCase{61, 2, 0, 48}, ColumnsCase{60, 2, 0, 34},
                                           ColumnsCase{60, 0, 0, 44}, ColumnsCase{58, 0, 0x40, 22},
                                           ColumnsCase{60, 3, 0x40, 17},
                                           ColumnsCase{80, 3, 0x40, 24},
                                           ColumnsCase{80, 0, 0x40, 32}));

struct SpacingCase {
  uint8_t spacing;
  uint8_t dots;
};

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, GivesTheEsc3Argument) {
  const auto& p = GetParam();
  const LineFormat f = format(60, 0, 0, p.spacing);
  // Spacing levels pair up: 0 and 1 give 1 dot, 2 and 3 give 71, 4 and 5 give 141, and 6 or more
  // (31 included) give 255.
  EXPECT_EQ(f.lineSpacingDots(), p.dots);
  EXPECT_EQ(f.commandPrefix(), prefix(0, p.dots, 0x01, 0));
}

INSTANTIATE_TEST_SUITE_P(Levels, Spacing,
                         ::testing::Values(SpacingCase{0, 1}, SpacingCase{1, 1}, SpacingCase{2, 71},
                                           SpacingCase{3, 71}, SpacingCase{4, 141},
                                           SpacingCase{5, 141}, SpacingCase{6, 255},
                                           SpacingCase{31, 255}));

struct PrefixCase {
  const char* name;
  uint16_t width;
  uint8_t font;
  uint8_t attributes;
  std::string expected;
};

class Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, SetsAlignmentModeAndReverse) {
  const auto& p = GetParam();
  // Comparing as spaced lower-case hex makes a failure show readable bytes instead of control
  // characters.
  EXPECT_EQ(toHexLower(format(p.width, p.font, p.attributes).commandPrefix(), ' '),
            toHexLower(p.expected, ' '));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Prefix,
    ::testing::Values(PrefixCase{"WideSmallCentred", 80, 0, 0x04, prefix(1, 1, 0x01, 0)},
                      PrefixCase{"WideRightWinsOverCentre", 80, 0, 0x06, prefix(2, 1, 0x01, 0)},
                      PrefixCase{"WideLeft", 80, 2, 0x01, prefix(0, 1, 0x00, 0)},
                      PrefixCase{"NarrowNeverAligns", 60, 0, 0x06, prefix(0, 1, 0x01, 0)},
                      PrefixCase{"LargeBoldDouble", 60, 3, 0x48, prefix(0, 1, 0x38, 0)},
                      PrefixCase{"SmallBold", 60, 1, 0x08, prefix(0, 1, 0x09, 0)},
                      PrefixCase{"ReverseAndIgnoredBits", 80, 2, 0xB0, prefix(0, 1, 0x00, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintJob, WidePaperLeavesAlignmentToThePrinter) {
  PrintJob job(format(80, 0, LineFormat::kCentred));
  job.addText("ABCD");
  // Wide paper aligns through the prefix, so the text is sent unpadded.
  EXPECT_EQ(job.render(false), prefix(1, 1, 0x01, 0) + "ABCD\n");
  // An over-long line is left for the printer to break.
  const std::string longLine = letters(70, {10, 40});
  // Seventy characters exceed the 64 wide columns, yet wrap returns them unchanged.
  EXPECT_EQ(job.wrap(longLine), longLine);
}

struct LayoutCase {
  const char* name;
  LineFormat format;
  std::string line;
  // The format, the input line and what wrap should return for it.
  std::string expected;  // what wrap makes of the line
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, WrapsTheLine) {
  const auto& p = GetParam();
  PrintJob job(p.format);
  EXPECT_EQ(job.wrap(p.line), p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Layout,
    ::testing::Values(
        LayoutCase{"NarrowCentred", format(60, 0, 0x04), "0123456789",
                   std::string(17, ' ') + "0123456789"},
        LayoutCase{"NarrowCentredOddGapRoundsDown", format(60, 0, 0x04), "012345678",
                   std::string(17, ' ') + "012345678"},
        LayoutCase{"NarrowRight", format(60, 2, 0x02), "0123456789",
                   std::string(24, ' ') + "0123456789"},
        LayoutCase{"NarrowLeftUnchanged", format(60, 0, 0x01), "0123456789", "0123456789"},
        LayoutCase{"FullLineUnchanged", format(60, 0, 0x04), letters(44), letters(44)},
        LayoutCase{"NoSpaceBreaksHard", format(60, 2, 0x40), letters(20),
                   letters(20).substr(0, 17) + "\n" + letters(20).substr(17)},
        LayoutCase{"TabPairFillsTheLine", format(60, 0, 0x04), "SUMM\t=123.45",
                   "SUMM" + std::string(33, ' ') + "=123.45"},
        LayoutCase{"TabPairOnWidePaper", format(80, 0, 0x00), "abcd\tef",
                   "abcd" + std::string(58, ' ') + "ef"},
        LayoutCase{"FurtherTabsBecomeSpaces", format(60, 0, 0x00), "a\tb\tc\td",
                   "a" + std::string(38, ' ') + "b c d"},
        LayoutCase{"LastSpaceBeforeTheWidth", format(60, 0, 0x00), letters(50, {10, 43}),
                   letters(50).substr(0, 10) + " " + letters(50).substr(11, 32) + "\n" +
                       letters(50).substr(44)},
        LayoutCase{
            "PiecesAreAlignedOneByOne", format(60, 0, 0x04), letters(50, {10, 43}),
            letters(50, {10}).substr(0, 43) + "\n" + std::string(19, ' ') + letters(50).substr(44)},
        // The first space lies exactly at the line width: broken hard there,
        // the space starts the next printed line, nothing is lost.
        LayoutCase{"FirstSpaceAtTheWidthBreaksHard", format(60, 0, 0x00), letters(50, {44, 47}),
                   letters(44) + "\n" + letters(50, {44, 47}).substr(44)},
        LayoutCase{"FirstSpaceBeyondTheWidthBreaksHard", format(60, 0, 0x00), letters(50, {46}),
                   letters(44) + "\n" + letters(50, {46}).substr(44)},
        LayoutCase{"TabbedLongLineSplitsAtTheTab", format(60, 0, 0x04),
                   letters(30) + "\t" + letters(20),
                   std::string(7, ' ') + letters(30) + "\n" + std::string(12, ' ') + letters(20)},
        LayoutCase{"TabbedLongLineWrapsEachPart", format(60, 3, 0x00), letters(40, {20}) + "\tz",
                   letters(40).substr(0, 20) + "\n" + letters(40).substr(21) + "\nz"},
        LayoutCase{
            "RestWithTabStillPairs", format(60, 0, 0x00), letters(45) + "\tab\tcd",
            letters(44) + "\n" + letters(45).substr(44) + "\nab" + std::string(40, ' ') + "cd"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every layout path keeps each byte of the text: only the tab or space a
// line is broken at turns into a line feed, and padding adds spaces.
TEST(PrintJob, WrapNeverLosesAByte) {
  // The fixed seed makes the 3000 random lines the same on every run. The four formats cover left,
  // centred and right layouts at several column counts.
  std::mt19937 random(866);
  const LineFormat formats[] = {format(60, 0, 0x01), format(60, 3, 0x44), format(60, 2, 0x02),
                                format(58, 0, 0x44)};
  for (int round = 0; round < 3000; ++round) {
    const LineFormat& f = formats[round % 4];
    std::string line;
    const size_t len = random() % 120;
    for (size_t i = 0; i < len; ++i) {
      const unsigned r = random() % 10;
      // About one character in ten is a space, and tabs appear only in every third round.
      line.push_back(r == 0 ? ' ' : r == 1 && round % 3 == 0 ? '\t' : char('A' + random() % 26));
    }
    PrintJob job(f);
    const std::string out = job.wrap(line);
    // Keeps only printable bytes, so padding, spaces, tabs and line feeds can change while the
    // text itself must not.
    auto ink = [](const std::string& s) {
      std::string k;
      for (char ch : s) {
        if (ch != ' ' && ch != '\t' && ch != '\n') k.push_back(ch);
      }
      return k;
    };
    ASSERT_EQ(ink(out), ink(line)) << "line '" << line << "'";
    size_t start = 0;
    for (;;) {
      size_t lf = out.find('\n', start);
      // With npos as the length, substr takes the rest of the output.
      std::string printed = out.substr(start, lf == std::string::npos ? lf : lf - start);
      ASSERT_LE(printed.size(), size_t(f.columns())) << "line '" << line << "'";
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
}

TEST(PrintJob, AddTextSplitsAtLineFeedsKeepingTheLastPiece) {
  PrintJob job(format(60, 0, 0x00));
  // Splitting at each line feed leaves an empty last piece after the trailing one, so three lines
  // are stored and render ends with two line feeds.
  job.addText("A\nB\n");
  ASSERT_EQ(job.lines().size(), 3u);
  EXPECT_EQ(job.lines()[0], "A");
  EXPECT_EQ(job.lines()[1], "B");
  EXPECT_EQ(job.lines()[2], "");
  EXPECT_EQ(job.render(false), prefix(0, 1, 0x01, 0) + "A\nB\n\n");
}

TEST(PrintJob, TextConstructorKeepsOneLine) {
  // Text given to the constructor stays one line with its line feed inside, and render prints it
  // unchanged.
  PrintJob job("A\nB", format(80, 0, 0x00));
  ASSERT_EQ(job.lines().size(), 1u);
  EXPECT_EQ(job.render(false), prefix(0, 1, 0x01, 0) + "A\nB\n");
}

TEST(PrintJob, RenderWithCutEndsWithFeedAndCut) {
  PrintJob job(format(60, 0, 0x00));
  job.addText("x");
  const std::string out = job.render(true);
  // The cut suffix is appended after the normal rendering: spacing set to 255 dots, one line feed,
  // then the cut command.
  EXPECT_EQ(out, prefix(0, 1, 0x01, 0) + "x\n" + "\x1B\x33\xFF\x0A\x1B\x69");
  EXPECT_EQ(job.render(false) + "\x1B\x33\xFF\x0A\x1B\x69", out);
}

TEST(PrintJob, EmptyJobRendersThePrefixOnly) {
  PrintJob job;
  EXPECT_TRUE(job.lines().empty());
  // An empty job still sends the prefix of a 60-wide default format: left alignment, 1 dot spacing
  // and mode 0x01.
  EXPECT_EQ(job.render(false), prefix(0, 1, 0x01, 0));
}

}  // namespace
