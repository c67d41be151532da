/*
 * Converts byte strings to hexadecimal text and back: both formatters run one loop that differs
 * only in digit case and separator, and the parser pairs digits while skipping blanks, tabs and
 * colons.
 */
#include "encoding/bytes.h"

namespace {

std::string hex(std::string_view bytes, const char* digits, char separator) {
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (separator && i) s += separator;
    auto b = static_cast<uint8_t>(bytes[i]);
    s += digits[b >> 4];
    s += digits[b & 0x0F];
  }
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string toHex(std::string_view bytes) {
  return hex(bytes, "0123456789ABCDEF", 0);
}

std::string toHexLower(std::string_view bytes, char separator) {
  return hex(bytes, "0123456789abcdef", separator);
}

bool fromHex(std::string_view text, Bytes& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':') continue;
    int n = nibble(c);
    if (n < 0) return false;
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<char>(high << 4 | n));
      high = -1;
    }
  }
  // An unpaired last digit fails, and out keeps the bytes already paired: "ABC" leaves the single
  // byte AB.
  return high < 0;
}
