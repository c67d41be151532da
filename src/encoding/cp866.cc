#include "encoding/cp866.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Unicode code points of the upper half, bytes 0x80 to 0xFF. The lower half
// is ASCII, control characters included.
constexpr std::array<uint16_t, 128> kUpper = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80 А..З
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88 И..П
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90 Р..Ч
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98 Ш..Я
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0 а..з
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8 и..п
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0 shades, box drawing
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8 blocks
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0 р..ч
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8 ш..я
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0 Ё ё Є є Ї ї Ў ў
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8 ° ∙ · √ № ¤ ■ nbsp
};

// The byte for a code point, or -1 when the code page has no such character.
int byteFor(uint32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  // The Cyrillic letters are contiguous; everything else is looked up.
  if (cp >= 0x0410 && cp <= 0x043F) return static_cast<int>(cp - 0x0410 + 0x80);
  if (cp >= 0x0440 && cp <= 0x044F) return static_cast<int>(cp - 0x0440 + 0xE0);
  for (size_t i = 0; i < kUpper.size(); ++i) {
    if (kUpper[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Decodes one UTF-8 sequence at `pos`; false on a malformed, overlong or
// surrogate sequence.
bool decodeUtf8(std::string_view s, size_t& pos, uint32_t& cp) {
  const auto lead = static_cast<uint8_t>(s[pos]);
  size_t extra;
  uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (pos + extra >= s.size()) return false;
  for (size_t i = 1; i <= extra; ++i) {
    const auto b = static_cast<uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += 1 + extra;
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts up to the first character that cannot be shown; returns the byte
// offset of that character in the input, or npos when all was converted.
size_t convert(std::string_view utf8, Bytes& out) {
  out.clear();
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    uint32_t cp = 0;
    if (!decodeUtf8(utf8, pos, cp)) return start;
    const int b = byteFor(cp);
    if (b < 0) return start;
    out.push_back(static_cast<char>(b));
  }
  return std::string_view::npos;
}

}  // namespace

bool tryToCp866(std::string_view utf8, Bytes& out) {
  return convert(utf8, out) == std::string_view::npos;
}

Bytes toCp866(std::string_view utf8) {
  Bytes out;
  const size_t bad = convert(utf8, out);
  if (bad != std::string_view::npos) {
    // A printer text in the source holds a character the printer cannot
    // print. Stop here, loudly, rather than print something else.
    std::fprintf(stderr, "toCp866: no code page 866 character for text \"%.*s\" at byte %zu\n",
                 static_cast<int>(utf8.size()), utf8.data(), bad);
    std::abort();
  }
  return out;
}

std::string cp866ToUtf8(std::string_view cp866) {
  std::string out;
  out.reserve(cp866.size() * 2);
  for (char c : cp866) {
    const auto b = static_cast<uint8_t>(c);
    appendUtf8(out, b < 0x80 ? b : kUpper[b - 0x80]);
  }
  return out;
}
