// The common base of the command workers. Workers are created for one
// command and destroyed after it; what outlives a command lives in
// process-wide holders, never in a worker.
//
// The helpers every worker shares: the build time, the check of a new clock
// value, and the authorization prelude that begins nearly every command
// (cashier number and password).
#pragma once

#include <cstdint>
#include <string_view>

#include "config/cashier.h"
#include "core/result_codes.h"
#include "encoding/bytes.h"

// What the authorization prelude found.
struct Authorization {
  uint32_t code = rc::kMalformed;  // 0, 18 (authorization failed) or 19 (malformed)
  // The cashier looked up; all zero when none was found. Handed back even
  // when authorization failed: commands order their result codes by its
  // rights.
  Cashier cashier;
  // The command's own parameters, after the cashier number and password;
  // empty when the request was shorter than those.
  Bytes parameters;

  bool ok() const { return code == rc::kOk; }
};

class BaseWorker {
 public:
  virtual ~BaseWorker() = default;

  // Size of the prelude: cashier number (1 byte), password (u32).
  static constexpr size_t kAuthPrefixSize = 5;

  // The firmware's build time in seconds since 1970 UTC, computed once per
  // process from its local calendar time. No clock value before it is
  // accepted.
  static uint32_t buildTime();
  // True when t is not earlier than the last document's time or the build
  // time.
  static bool isTimeAcceptable(uint32_t t);
  // The prelude of an authorized request: byte 0 the cashier number (1 to
  // 20), bytes 1-4 the password (little-endian), the rest the parameters.
  // Fewer than 5 bytes or a number outside 1 to 20: 19; a cashier that is
  // missing, invalid or has another password: 18; otherwise 0.
  static Authorization authorize(std::string_view requestData);
};
