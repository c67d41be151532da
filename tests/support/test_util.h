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

// The commands that start the project's programs (okta-sim, okta-host,
// okta-archive) in this build: the path, after the emulator's words when the
// suite is cross-built. Only the programs that link the build's paths
// (system tests, benchmarks) have them; OKTA_SIM_BINARY and its kin name
// these calls, so that no source of a test holds a path of one checkout.
const char* simBinary();
const char* hostBinary();
const char* archiveBinary();
// The recorded conversations that ctest plays again (tests/replays).
const char* replaysDir();

}  // namespace testing_support
