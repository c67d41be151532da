/*
 * Shared helpers for the inspection commands. One group turns numbers, money, times, stored CP866
 * texts and column padding into display text. Another reads the archive: documentRange finds the
 * span of document numbers, and readIndex reads the index entries for that span. walkRecord splits
 * a stored record into tag-length-value elements and records where each one ends, so callers can
 * check a CRC over leading parts of the record. JSON answers are built with nlohmann's
 * ordered_json, which keeps members in insertion order.
 */
#include "host/archive_common.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include "encoding/bytes.h"
#include "encoding/cp866.h"
#include "host/link_names.h"
#include "platform/env.h"

namespace host::archive_inspect {

using namespace archive_layout;

std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

std::string signText(uint32_t sign) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010u", static_cast<unsigned>(sign));
  return buf;
}

std::string money(uint64_t kopecks) {
  char buf[32];
  // Integer division keeps whole roubles and the remainder is zero-padded: 12345 gives "123.45"
  // and 5 gives "0.05".
  std::snprintf(buf, sizeof buf, "%llu.%02u", static_cast<unsigned long long>(kopecks / 100),
                static_cast<unsigned>(kopecks % 100));
  return buf;
}

std::string localTime(uint32_t t) {
  return platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S");
}

std::string visibleText(std::string_view cp866) {
  std::string out;
  // Bytes are tested after conversion to UTF-8, so every byte of a multibyte Cyrillic letter has
  // its high bit set and passes through unchanged.
  for (char c : cp866ToUtf8(cp866)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(u));
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string padRight(std::string_view utf8, size_t width) {
  size_t chars = 0;
  for (char c : utf8) {
    // Only lead bytes are counted, because UTF-8 continuation bytes have the form 10xxxxxx; a
    // two-byte Cyrillic letter therefore counts as one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  // Text that already fills the width still gets one blank, so columns never run together: "abc"
  // at width 2 becomes "abc ".
  return std::string(utf8) + std::string(chars < width ? width - chars : 1, ' ');
}

std::string padLeft(const std::string& text, size_t width) {
  // Counts bytes, not characters, so it suits ASCII such as numbers; text longer than width is
  // returned unpadded.
  return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

const char* typeTitle(uint8_t type) {
  static const char* const kTitles[] = {"",
                                        "Отчет о фискализации",
                                        "Z-Отчет",
                                        "Кассовый чек",
                                        "Отчет о закрытии архива",
                                        "Внесение",
                                        "Выплата",
                                        "Открытие смены"};
  // Index 0 is a placeholder so that a type value indexes its own title; isKnown keeps that index
  // inside the array.
  return doc_type::isKnown(type) ? kTitles[type] : "unknown type";
}

std::string kindName(uint8_t type) {
  return doc_type::isKnown(type) ? documentTypeName(type)
                                 : "document of type " + std::to_string(type);
}

bool isBlank(const DocDescriptor& d) {
  // An entry counts as blank only when every encoded byte is zero; any nonzero field makes it a
  // real entry, even a damaged one.
  return d.encode() == Bytes(DocDescriptor::kSize, '\0');
}

size_t blankRunEnd(const std::vector<DocDescriptor>& entries, size_t from) {
  size_t end = from;
  while (end < entries.size() && isBlank(entries[end])) ++end;
  return end;
}

Range documentRange(ArchiveFile& archive) {
  Range r;
  r.base = archive.baseNumber();
  r.last = r.base;
  DocDescriptor last;
  if (!archive.readSlot(ArchiveFile::Slot::lastDocument, last)) return r;
  // An empty or unreadable slot, or one not above base, leaves last equal to base, which means no
  // documents. Otherwise last is capped at base plus the index size, so a slot naming a huge
  // number never asks for more than kIndexSlots entries.
  if (!last.isEmpty() && last.fdNumber > r.base) {
    r.last =
        static_cast<uint32_t>(std::min<uint64_t>(last.fdNumber, uint64_t{r.base} + kIndexSlots));
  }
  return r;
}

std::vector<DocDescriptor> readIndex(ArchiveFile& archive, uint32_t first, uint32_t count) {
  std::vector<DocDescriptor> entries(count);
  constexpr uint32_t kBlock = 4096;
  uint32_t done = 0;
  while (done < count) {
    // Reads at most 4096 entries per call. A call that returns zero ends the loop and the vector
    // is trimmed to what was read, so callers can compare its size with count.
    const uint32_t n = std::min(kBlock, count - done);
    const size_t got = archive.readEntries(first + done, n, entries.data() + done);
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  entries.resize(done);
  return entries;
}

RecordWalk walkRecord(std::string_view record) {
  RecordWalk walk;
  // Offset 0 holds the record's type byte, so elements start at 1.
  size_t p = 1;
  while (p < record.size()) {
    if (record.size() - p < 4) {
      walk.damagedAt = p;
      break;
    }
    const uint16_t tag = le::getU16(record, p);
    const uint16_t length = le::getU16(record, p + 2);
    // Comparing length with the remaining bytes cannot overflow. With 10 bytes left after the
    // header and a length of 12, the walk stops at p.
    if (length > record.size() - p - 4) {
      walk.damagedAt = p;
      break;
    }
    walk.elements.add(Tlv(tag, record.substr(p + 4, length)));
    p += 4 + size_t{length};
    // damagedAt stays 0 only when the elements consume the record exactly; 0 cannot be a real
    // damage offset because p starts at 1.
    walk.ends.push_back(p);
  }
  return walk;
}

Json notesJson(const Inspection& source) {
  Json notes = Json::array();
  for (const auto& note : source.notes()) notes.push_back(note);
  return notes;
}

std::string jsonText(const Json& value) {
  // error_handler_t::replace puts U+FFFD in place of invalid UTF-8 instead of letting dump throw;
  // an indent of -1 gives compact output.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void writeJson(std::ostream& out, const Json& answer) {
  out << jsonText(answer) << "\n";
}

}  // namespace host::archive_inspect
