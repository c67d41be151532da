// Diagnostics: single lines on standard output, each written whole and
// flushed, so that lines of the two threads never interleave.
#pragma once

#include <string_view>

namespace platform {

void logLine(std::string_view text);

}  // namespace platform
