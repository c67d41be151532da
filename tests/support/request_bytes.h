// The parameter bytes of host requests, built by hand so that any value (a
// wrong password, tag 0, a length the value does not have) can be sent:
// for the fuzzers and the crash campaign, which drive the core dispatch
// with requests of their own making.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/cashier.h"
#include "encoding/bytes.h"

namespace testing_support {

// The authorization prefix of a command: cashier number, u32 password.
inline Bytes login(uint8_t cashier, uint32_t password) {
  Bytes out(1, static_cast<char>(cashier));
  le::putU32(out, password);
  return out;
}

// The service cashier with the factory password.
inline Bytes serviceLogin() {
  return login(Cashier::kServiceNumber, factoryServicePassword());
}

// An element's wire form (command 7's data): u16 tag, u16 length, value.
inline Bytes element(uint16_t tag, std::string_view value) {
  Bytes out;
  le::putU16(out, tag);
  le::putU16(out, static_cast<uint16_t>(value.size()));
  out += value;
  return out;
}

// An amount or any other 64-bit field, little-endian.
inline Bytes u64Bytes(uint64_t v) {
  Bytes out;
  le::put<uint64_t>(out, v);
  return out;
}

}  // namespace testing_support
