// What travels on the host line, in one table: every command the device
// serves (its code, name, who answers it, the rights it needs, the layout of
// its request and reply, the result codes it can answer) and every result
// code with its meaning. okta-host, the frame trace and the panel name codes
// from it, and okta-docgen writes docs/protocol.md from it; a test holds it
// to the firmware's dispatch and to its list of result codes.
//
// Offsets count from the first byte after the transaction id, in requests
// and replies alike. Integers are little-endian.
#pragma once

#include <cstdint>
#include <span>

namespace host {

// Who answers a command: the link thread at once, from copies of the status
// and device data, or the core thread in turn (one command at a time, at
// least 20 ms apart).
enum class Answerer { kLink, kCore };

// One field of a request or reply body. A field with a tag is a TLV element
// (u16 tag, u16 length, value) or an element inside the container above it;
// its offset is empty where elements may come in any order.
struct WireField {
  const char* offset;  // "0", "5", "6+N"; "" for an element of a list
  const char* size;    // "1", "4", "N"; "" for an element of a list
  const char* type;    // u8, u16, u32, i64, u64, ASCII, CP866, bytes, TLV
  const char* meaning;
  uint16_t tag = 0;  // the element's tag, 0 for a plain field
};

struct CommandInfo {
  uint8_t code;
  const char* name;
  Answerer answerer;
  // Rights bits of the cashier (config/cashier.h); 0: no cashier needed, or
  // see rightsNote.
  uint16_t rights;
  bool anyRight;           // any one of the bits suffices, else all of them
  const char* rightsNote;  // what the mask alone does not say; may be null
  std::span<const WireField> request;
  std::span<const WireField> reply;   // on result 0 unless a field says otherwise
  std::span<const uint32_t> results;  // besides 0, mostly in the order they are checked
  const char* note;                   // may be null
};

struct ResultCodeInfo {
  uint8_t code;
  const char* constant;  // its name in the firmware (core/result_codes.h)
  const char* meaning;
};

// One named rights bit.
struct RightInfo {
  uint16_t bit;
  const char* name;
};

// Every command the device serves, by ascending code.
std::span<const CommandInfo> commands();
// Every result code the device answers, by ascending code.
std::span<const ResultCodeInfo> resultCodes();
// The cashier's rights bits, lowest first.
std::span<const RightInfo> rightNames();
// The command of this code; null when the device does not serve it.
const CommandInfo* findCommand(uint8_t code);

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
