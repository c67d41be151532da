/*
 * Decodes printer bytes with the simulator's ESC/POS decoder, after feeding the code-page setting
 * the port sends first. The result becomes squeezed lines for paperLines, or a whole paper text
 * compared with a golden file. Any decoder diagnostic fails the test.
 */
#include "tests/support/paper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "printing/escpos.h"
#include "sim/escpos_decoder.h"

namespace testing_support {

std::string squeezeBlanks(std::string_view line) {
  std::string out;
  for (char c : line) {
    // A blank is kept only after a non-blank, so leading blanks vanish and runs shrink to one: "
    // a   b " becomes "a b ", and its trailing blank is removed below.
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> paperLines(const Bytes& printed) {
  sim::EscPosDecoder decoder;
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  EXPECT_EQ(decoder.diagnostics(), std::vector<std::string>{});
  std::vector<std::string> out;
  for (const sim::PaperLine& line : decoder.lines()) {
    out.push_back(line.cut ? std::string("[cut]") : squeezeBlanks(line.text));
  }
  return out;
}

void expectGoldenPaper(const std::string& name, const Bytes& printed, int paperWidthMm) {
  sim::EscPosDecoder decoder(paperWidthMm);
  decoder.feed(escpos::kSettingCodePage);
  decoder.feed(printed);
  EXPECT_EQ(decoder.diagnostics(), std::vector<std::string>{});
  const std::string paper = decoder.paperText();
  // Appended piece by piece: GCC 12 at -O1 takes `std::string(dir) + "/"`
  // for a write past the temporary's end.
  std::string path = OKTA_GOLDEN_DIR;
  path += '/';
  path += name;
  const char* update = std::getenv("OKTA_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file; GTEST_SKIP returns from the function, so the
  // comparison is not reached.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << paper;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path, std::ios::binary);
  // ASSERT_TRUE returns from the function on a missing file, before the comparison.
  ASSERT_TRUE(file.good()) << "missing " << path << "; run with OKTA_UPDATE_GOLDEN=1";
  std::stringstream golden;
  golden << file.rdbuf();
  EXPECT_EQ(paper, golden.str());
}

}  // namespace testing_support
