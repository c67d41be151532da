// The bytes of one fuzz input read front to back as a script: operation
// bytes and their operands. Reads past the end give zeros or fewer bytes, so
// every input is a whole script.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

class FuzzScript {
 public:
  FuzzScript(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  bool done() const { return at_ >= data_.size(); }
  uint8_t byte() { return done() ? 0 : static_cast<uint8_t>(data_[at_++]); }
  uint16_t u16() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | (uint32_t{u16()} << 16);
  }
  Bytes take(size_t n) {
    n = std::min(n, data_.size() - at_);
    Bytes out(data_.substr(at_, n));
    at_ += n;
    return out;
  }
  // A chunk of as many bytes as a one-byte (two-byte) length before it says.
  Bytes chunk8() { return take(byte()); }
  Bytes chunk16() { return take(u16()); }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

// The close data (cash, cashless; two little-endian i64) a script byte picks
// for a receipt of the given total: exact cash (zeros), all cashless, cash
// with change, or cash and cashless halves.
inline Bytes pickedPayment(int64_t total, uint8_t how) {
  int64_t cash = 0;
  int64_t cashless = 0;
  switch (how % 4) {
    case 0:
      break;
    case 1:
      cashless = total;
      break;
    case 2:
      // With change; the largest totals are paid with what cash can hold.
      cash = total > INT64_MAX - 256 ? INT64_MAX : total + 1 + how;
      break;
    default:
      cashless = total / 2;
      cash = total - cashless;
      break;
  }
  Bytes data;
  le::put<int64_t>(data, cash);
  le::put<int64_t>(data, cashless);
  return data;
}
