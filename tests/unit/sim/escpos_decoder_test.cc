// The simulated printer's decoder: what the firmware sends becomes paper.
#include "sim/escpos_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/cp866.h"
#include "printing/escpos.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace {

using sim::Align;
using sim::EscPosDecoder;
using sim::PaperLine;

// The three setting commands, in the order the stream sends them; firmwareStream sends this group
// twice, once on each side of the automatic-status command.
std::string settings() {
  return std::string(escpos::kSettingFeed) + std::string(escpos::kSettingMotionUnits) +
         std::string(escpos::kSettingCodePage);
}

// What PrinterPort::initialize and PrinterPort::print send around a job.
std::string firmwareStream(const PrintJob& job, bool cut) {
  // The stream has exactly two status queries, one after the reset and one after the job, which is
  // why the tests below count 2 from both the handler and statusQueries().
  return std::string(escpos::kClearBuffers) + std::string(escpos::kReset) +
         std::string(escpos::kStatusQuery) + settings() + std::string(escpos::kDisableAutoStatus) +
         settings() + job.render(cut) + std::string(escpos::kStatusQuery);
}

// The rules at a cut, written out: 44 characters on narrow paper, 64 on wide.
const std::string kNarrowRule = std::string(19, '-') + " cut " + std::string(20, '-');
// Each rule is the word " cut " between dashes, with the odd dash on the right: 19 + 5 + 20 = 44
// and 29 + 5 + 30 = 64.
const std::string kWideRule = std::string(29, '-') + " cut " + std::string(30, '-');

// Maps each printed line to its describe() text, so a whole page is checked in one vector
// comparison that prints readably on failure.
std::vector<std::string> described(const std::vector<PaperLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.describe());
  return out;
}

// Centred double text on 80 mm paper gets 24 columns; the tab in the second line is spread by the
// job so that 4 + 14 + 6 = 24 fills the line.
TEST(EscPosDecoder, FirmwareStreamPrintsItsLinesWithoutDiagnostics) {
  LineFormat format;
  format.setPaperWidth(80);
  format.setFontSelector(3);
  format.setAttributes(LineFormat::kCentred | LineFormat::kBold | LineFormat::kDouble);
  PrintJob job(format);
  job.addText(toCp866("ВНИМАНИЕ!\nИТОГ\t=12.00"));

  EscPosDecoder decoder;
  int queries = 0;
  decoder.setStatusQueryHandler([&](uint8_t n) {
    EXPECT_EQ(n, 1);
    ++queries;
  });
  decoder.feed(firmwareStream(job, true));

  EXPECT_EQ(queries, 2);
  // The streamed message is evaluated only when the expectation fails, so front() is reached only
  // on a non-empty list.
  EXPECT_TRUE(decoder.diagnostics().empty()) << decoder.diagnostics().front();
  EXPECT_EQ(described(decoder.lines()),
            (std::vector<std::string>{"[centre bold double] ВНИМАНИЕ!",
                                      "[centre bold double] ИТОГ" + std::string(14, ' ') + "=12.00",
                                      "[centre bold double] ", "[cut]"}));
  ASSERT_EQ(decoder.lines()[0].columns, 24);
  // Centring 9 characters in 24 columns leaves 15 spaces; 7 go before the text and the odd one
  // after it.
  EXPECT_EQ(decoder.lines()[0].laidOut(), std::string(7, ' ') + "ВНИМАНИЕ!");
  EXPECT_EQ(decoder.codeTable(), 7);
  EXPECT_FALSE(decoder.automaticStatus());
  EXPECT_EQ(decoder.lineSpacing(), 255);
  // Nothing typed after the last line ending is left waiting.
  EXPECT_EQ(decoder.pendingCharacters(), 0u);
  EXPECT_EQ(decoder.paperText(), std::string(7, ' ') + "ВНИМАНИЕ!\n" + "ИТОГ" +
                                     std::string(14, ' ') + "=12.00\n\n" + kWideRule + "\n");
}

// Pieces of one byte split every multi-byte command and every CP866 character across feed calls,
// so the decoder must carry partial commands from one call to the next.
TEST(EscPosDecoder, PiecesOfAnySizeDecodeAlike) {
  LineFormat format;
  format.setAttributes(LineFormat::kRight | LineFormat::kReverse);
  PrintJob job(format);
  job.addText(toCp866("Сумма 1\nСумма 2 длиннее, чем строка в сорок четыре символа"));
  const std::string stream = firmwareStream(job, true);

  EscPosDecoder whole;
  whole.feed(stream);
  // No handler is set here, so the count comes from statusQueries() alone.
  for (size_t piece : {1u, 2u, 3u, 7u}) {
    EscPosDecoder split;
    for (size_t i = 0; i < stream.size(); i += piece) split.feed(stream.substr(i, piece));
    EXPECT_EQ(described(split.lines()), described(whole.lines())) << "pieces of " << piece;
    EXPECT_EQ(split.statusQueries(), 2u);
    EXPECT_TRUE(split.diagnostics().empty());
  }
}

// name becomes the test's name through the lambda at the end of the instantiation; columns is the
// line width expected on the default 80 mm paper.
struct ModeCase {
  const char* name;
  std::string commands;
  std::string description;  // of the line "ab" printed after the commands
  int columns;
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, BecomeLineAttributes) {
  EscPosDecoder decoder;  // 80 mm
  decoder.feed(GetParam().commands + "ab\n");
  ASSERT_EQ(decoder.lines().size(), 1u);
  EXPECT_EQ(decoder.lines()[0].describe(), GetParam().description);
  EXPECT_EQ(decoder.lines()[0].columns, GetParam().columns);
  EXPECT_TRUE(decoder.diagnostics().empty());
}

// On 80 mm paper the normal font gives 48 columns and the small font 64; double width halves
// either one, to 24 or 32, while double height alone keeps 48.
INSTANTIATE_TEST_SUITE_P(
    Commands, Modes,
    ::testing::Values(
        ModeCase{"Defaults", "", "[left] ab", 48},
        ModeCase{"SmallFont", "\x1B!\x01", "[left small] ab", 64},
        ModeCase{"SmallDouble", "\x1B!\x31", "[left small double] ab", 32},
        ModeCase{"BoldUnderline", "\x1B!\x88", "[left bold underline] ab", 48},
        ModeCase{"WideOnly", "\x1B!\x20", "[left double-width] ab", 24},
        ModeCase{"TallOnly", "\x1B!\x10", "[left double-height] ab", 48},
        ModeCase{"Centre", "\x1B\x61\x01", "[centre] ab", 48},
        ModeCase{"RightDigit", "\x1B\x61\x32", "[right] ab", 48},
        ModeCase{"Reverse", std::string("\x1D\x42\x01", 3), "[left reverse] ab", 48},
        ModeCase{"ReverseOff", std::string("\x1D\x42\x01\x1D\x42\x00", 6), "[left] ab", 48},
        ModeCase{"ResetClearsModes", "\x1B!\x39\x1B\x61\x02\x1B@", "[left] ab", 48},
        ModeCase{"EmphasisAndFontCommands", "\x1B\x45\x01\x1BM\x01", "[left small bold] ab", 64},
        ModeCase{"CharacterSize", std::string("\x1D!\x11", 3), "[left double] ab", 24}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscPosDecoder, NarrowPaperUsesTheNarrowLineWidths) {
  EscPosDecoder decoder(58);
  // The literal is split after each escape because a following hex digit such as a, b, c or d
  // would otherwise be read as part of the \x escape.
  decoder.feed(
      "\x1B\x61\x01"
      "abcd\n\x1B!\x01"
      "abcd\n");
  ASSERT_EQ(decoder.lines().size(), 2u);
  // On 58 mm paper the normal font gives 34 columns: (34 - 4) / 2 = 15 spaces before "abcd".
  EXPECT_EQ(decoder.lines()[0].columns, 34);
  EXPECT_EQ(decoder.lines()[0].laidOut(), std::string(15, ' ') + "abcd");
  // The alignment set before the font change still applies: (44 - 4) / 2 = 20 in the small font's
  // 44 columns.
  EXPECT_EQ(decoder.lines()[1].columns, 44);
  EXPECT_EQ(decoder.lines()[1].laidOut(), std::string(20, ' ') + "abcd");
}

TEST(EscPosDecoder, RightAlignedLineEndsAtTheLastColumn) {
  EscPosDecoder decoder;
  decoder.feed(
      "\x1B\x61\x02"
      "xyz\n");
  // 48 columns minus 3 characters leaves 45 spaces.
  EXPECT_EQ(decoder.lines()[0].laidOut(), std::string(45, ' ') + "xyz");
}

TEST(EscPosDecoder, OverlongLineBreaksAtTheLineWidth) {
  EscPosDecoder decoder;
  // 70 characters in the small font's 64 columns: 64 fill the first line and the last 6 start a
  // new one.
  decoder.feed("\x1B!\x01" + std::string(64, 'a') + "bbbbbb\n");
  ASSERT_EQ(decoder.lines().size(), 2u);
  EXPECT_EQ(decoder.lines()[0].text, std::string(64, 'a'));
  EXPECT_EQ(decoder.lines()[1].text, "bbbbbb");
}

TEST(EscPosDecoder, TabsAdvanceToTheNextEighthColumn) {
  EscPosDecoder decoder;
  decoder.feed("ab\tc\t\n" + std::string(45, 'x') + "\ty\n");
  ASSERT_EQ(decoder.lines().size(), 2u);
  // "ab" pads to column 8 with 6 spaces, and "c" pads to column 16 with 7 spaces.
  EXPECT_EQ(decoder.lines()[0].text, "ab      c       ");
  // After 45 characters the next stop would be column 48, the end of the line, so the tab adds
  // nothing.
  EXPECT_EQ(decoder.lines()[1].text, std::string(45, 'x') + "y");  // no tab stop left
}

TEST(EscPosDecoder, CutPrintsWaitingTextFirst) {
  EscPosDecoder decoder;
  decoder.feed(
      "end\x1Bi"
      "\x1B"
      "m");
  // Both cut commands cut, and the unterminated "end" becomes a line before the first cut.
  EXPECT_EQ(described(decoder.lines()), (std::vector<std::string>{"[left] end", "[cut]", "[cut]"}));
  EXPECT_EQ(decoder.paperText(), "end\n" + kWideRule + "\n" + kWideRule + "\n");
}

// The rule spans the widest line the firmware prints on the paper loaded
// (the small font's), whatever paper that is, and follows a change of paper.
TEST(EscPosDecoder, CutRuleIsAsWideAsThePapersLine) {
  struct Case {
    int paperWidth;
    // The reference is to the namespace-level rules, which outlive the loop.
    const std::string& rule;
  };
  for (const Case& c : {Case{58, kNarrowRule}, Case{60, kNarrowRule}, Case{80, kWideRule}}) {
    SCOPED_TRACE(c.paperWidth);
    LineFormat format;
    format.setPaperWidth(static_cast<uint16_t>(c.paperWidth));
    format.setFontSelector(1);
    PrintJob job(format);
    // A full line of the small font, so the rule's width can be checked against a real printed
    // line.
    job.addText(std::string(static_cast<size_t>(format.columns()), 'x'));
    EscPosDecoder decoder(c.paperWidth);
    decoder.feed(job.render(true));
    ASSERT_GE(decoder.lines().size(), 2u);
    const PaperLine& cut = decoder.lines().back();
    ASSERT_TRUE(cut.cut);
    EXPECT_EQ(cut.columns, format.columns());
    EXPECT_EQ(cut.laidOut(), c.rule);
    EXPECT_EQ(cut.laidOut().size(), decoder.lines()[0].laidOut().size());
  }

  EscPosDecoder decoder(60);
  decoder.feed("\x1Bi");
  decoder.setPaperWidth(80);
  decoder.feed("\x1Bi");
  EXPECT_EQ(decoder.paperWidth(), 80);
  // Changing the paper affects only later cuts; the rule already on the paper stays narrow.
  EXPECT_EQ(decoder.paperText(), kNarrowRule + "\n" + kWideRule + "\n");
}

TEST(EscPosDecoder, StatusRequestSeesEverythingPrintedBeforeIt) {
  EscPosDecoder decoder;
  std::vector<size_t> seen;
  // The handler records how many lines existed when the query was decoded: 1 after "one", then 3
  // after "two" and "three".
  decoder.setStatusQueryHandler([&](uint8_t) { seen.push_back(decoder.lines().size()); });
  decoder.feed("one\n\x1Dr\x01two\nthree\n\x1Dr\x01");
  EXPECT_EQ(seen, (std::vector<size_t>{1, 3}));
}

TEST(EscPosDecoder, ClearBuffersAndResetDropUnprintedText) {
  EscPosDecoder decoder;
  // Unterminated text before the clear-buffers command and before ESC @ is dropped, and each drop
  // is reported with its text.
  decoder.feed("lost" + std::string(escpos::kClearBuffers) + "gone\x1B@kept\n");
  ASSERT_EQ(decoder.lines().size(), 1u);
  EXPECT_EQ(decoder.lines()[0].text, "kept");
  ASSERT_EQ(decoder.diagnostics().size(), 2u);
  EXPECT_NE(decoder.diagnostics()[0].find("lost"), std::string::npos);
  EXPECT_NE(decoder.diagnostics()[1].find("gone"), std::string::npos);
}

struct StrayCase {
  const char* name;
  std::string bytes;
  // Only a substring is matched, so the rest of the message may change freely.
  std::string diagnostic;  // part of the one diagnostic expected
};

class Stray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(Stray, IsReportedNotPrinted) {
  EscPosDecoder decoder;
  // The whole stray sequence, including its argument bytes, must be skipped, so "a" and "b" join
  // into one line.
  decoder.feed("a" + GetParam().bytes + "b\n");
  ASSERT_EQ(decoder.lines().size(), 1u);
  EXPECT_EQ(decoder.lines()[0].text, "ab");
  ASSERT_EQ(decoder.diagnostics().size(), 1u);
  EXPECT_NE(decoder.diagnostics()[0].find(GetParam().diagnostic), std::string::npos)
      << decoder.diagnostics()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Stray,
    ::testing::Values(StrayCase{"Bell", "\x07", "control byte 07"},
                      StrayCase{"CarriageReturn", "\r", "control byte 0D"},
                      StrayCase{"Nul", std::string(1, '\0'), "control byte 00"},
                      StrayCase{"Delete", "\x7F", "control byte 7F"},
                      StrayCase{"UnknownEsc", "\x1Bz", "ESC 7A"},
                      StrayCase{"UnknownGs", "\x1D\x7E", "GS 7E"},
                      StrayCase{"Fs", "\x1C\x2E", "1C 2E"},
                      StrayCase{"RealTimeStatus", "\x10\x04\x01", "not answered"},
                      StrayCase{"OtherDleDc4", "\x10\x14\x02\x01\x08", "function 2"},
                      StrayCase{"AutomaticStatus", "\x1D\x61\x01", "automatic status"},
                      StrayCase{"BadAlignment", "\x1B\x61\x05", "no such alignment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscPosDecoder, OtherCodeTableIsReportedWhenItMatters) {
  EscPosDecoder decoder;
  // The explicit length 9 keeps the 0x00 argument, which ends the C string.
  decoder.feed(std::string("\x1Bt\x00plain\n", 9));
  EXPECT_EQ(decoder.diagnostics().size(), 1u);  // the selection itself
  // Plain ASCII raised no further diagnostic, but CP866 letters under the other table do; the line
  // is still decoded as CP866.
  decoder.feed(toCp866("ДА\n"));
  ASSERT_EQ(decoder.diagnostics().size(), 2u);
  EXPECT_NE(decoder.diagnostics()[1].find("ДА"), std::string::npos);
  EXPECT_EQ(decoder.lines()[1].text, "ДА");
}

TEST(EscPosDecoder, TakingLinesAndDiagnosticsEmptiesThem) {
  EscPosDecoder decoder;
  decoder.feed("a\n\x07");
  // Taking moves the lists out, so each line or diagnostic is handed over once.
  EXPECT_EQ(decoder.takeLines().size(), 1u);
  EXPECT_EQ(decoder.takeDiagnostics().size(), 1u);
  EXPECT_TRUE(decoder.lines().empty());
  EXPECT_TRUE(decoder.diagnostics().empty());
}

TEST(EscPosDecoder, GarbageCannotGrowTheDiagnosticsWithoutBound) {
  EscPosDecoder decoder;
  // Each bell byte could add its own diagnostic; the list must stay at 1000 or fewer, and no line
  // is printed without a line ending.
  decoder.feed(std::string(5000, '\x07'));
  EXPECT_LE(decoder.diagnostics().size(), 1000u);
  EXPECT_TRUE(decoder.lines().empty());
}

}  // namespace
