// Small helpers that many tests share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "encoding/bytes.h"

namespace testing_support {

// Bytes from hexadecimal text ("04 05 00"); a malformed text fails the test.
Bytes hex(std::string_view text);

// Runs a shell command line of the test itself (never the firmware's);
// its standard output and exit status.
std::pair<std::string, int> runCommand(const std::string& command);

}  // namespace testing_support
