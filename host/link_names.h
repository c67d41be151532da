// Names of what travels on the host line: the command codes of requests and
// the result codes of replies, for people reading a reply or a frame trace.
#pragma once

#include <cstdint>

namespace host {

// Meaning of a result code ("ok", "CRC mismatch", ...); "error" for a code
// the device does not give.
const char* codeMeaning(uint8_t code);
// Short name of a command code ("version", "print text", ...); "unknown"
// for a code the device does not serve.
const char* commandName(uint8_t command);

// Short English name of a stored document's type ("fiscalization",
// "cycle close", "receipt", "archive close", "cash in", "cash out",
// "cycle open"); "unknown" for any other byte.
const char* documentTypeName(uint8_t type);

}  // namespace host
