// Byte strings and little-endian integer access. Every multi-byte integer the
// device exchanges or stores is little-endian; these helpers are the only
// place that knows the byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// A byte string: frame bodies, record images, printer streams, CP866 texts.
using Bytes = std::string;

namespace le {

template <typename T>
inline void put(Bytes& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF));
  }
}

template <typename T>
inline void store(uint8_t* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
  }
}

template <typename T>
inline T load(const uint8_t* in) {
  // On a little-endian machine (the board's and the PC's) one copy is the
  // value: a single load, where the byte loop would be reread after every
  // store its caller makes (a byte pointer may alias anything).
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, in, sizeof(T));
    return v;
  } else {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<T>(v);
  }
}

// Reads a T at offset; the caller guarantees offset + sizeof(T) <= s.size().
template <typename T>
inline T get(std::string_view s, size_t offset) {
  return load<T>(reinterpret_cast<const uint8_t*>(s.data()) + offset);
}

inline void putU16(Bytes& out, uint16_t v) {
  put<uint16_t>(out, v);
}
inline void putU32(Bytes& out, uint32_t v) {
  put<uint32_t>(out, v);
}
inline uint16_t getU16(std::string_view s, size_t offset) {
  return get<uint16_t>(s, offset);
}
inline uint32_t getU32(std::string_view s, size_t offset) {
  return get<uint32_t>(s, offset);
}

}  // namespace le

// Upper-case hexadecimal, two digits a byte, no separators ("0104").
std::string toHex(std::string_view bytes);
// Lower-case hexadecimal with an optional separator ("04 05 00").
std::string toHexLower(std::string_view bytes, char separator = 0);
// Parses hexadecimal digits, ignoring blanks; false on anything else or an odd count.
bool fromHex(std::string_view text, Bytes& out);
