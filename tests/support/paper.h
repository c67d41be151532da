// What printer bytes put on paper, for tests that check printed forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "encoding/bytes.h"

namespace testing_support {

// The text of a printed line with its runs of blanks (tab layout, padding)
// squeezed to one and no blank at either end.
std::string squeezeBlanks(std::string_view line);

// The lines that printer bytes print on a printer switched to code page 866
// (as the port does before every print), squeezed; a cut shows as "[cut]".
// Anything in the stream that the printer would not print fails the test.
std::vector<std::string> paperLines(const Bytes& printed);

// The paper roll that printer bytes make on paper of this width (by
// default the device's own default, narrow paper), compared
// with tests/golden/<name>, a file a person read once. With the environment
// variable OKTA_UPDATE_GOLDEN=1 the file is written instead and the test is
// skipped: golden files change only on purpose, and the diff is reviewed.
void expectGoldenPaper(const std::string& name, const Bytes& printed, int paperWidthMm = 60);

}  // namespace testing_support
