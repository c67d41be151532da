// The checks of what a POS sends: each endpoint's body is one JSON object
// with exactly the fields it takes, each of its type. An unknown field, a
// missing one or a value of the wrong type is refused before anything goes
// to the device, with a message that names the field.
//
// Field names are okta-host's: its receipt file's item keys, and the
// answers' names for what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"

namespace gateway {

// A refused body: what is wrong, and the field it concerns (empty for the
// body as a whole).
struct BodyError {
  std::string field;
  std::string message;
};

// The fiscal document endpoints: "receipt", "cash-in", "cash-out",
// "cycle-open", "cycle-close". canonical is the body in one canonical form
// (for the Idempotency-Key's fingerprint).
std::optional<BodyError> checkDocument(const std::string& endpoint, std::string_view body,
                                       DocumentRequest& out, std::string& canonical);

// An okta-host command that prints a report or a copy: "x-report", "totals",
// "period", "cycles", "copy", from the body of its endpoint.
struct CommandRequest {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> fields;  // the body's field each argument came from
  uint8_t cashier = 0;
  uint32_t password = 0;
};
std::optional<BodyError> checkCommand(const std::string& name, std::string_view body,
                                      CommandRequest& out);

}  // namespace gateway
