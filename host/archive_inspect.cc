/*
 * Opens a board directory or a lone archive file for read-only inspection and carries out the
 * list, show, counters and verify commands, with a small streaming JSON writer for --json answers.
 * Inspection::open makes a ReadOnlyBoard the process environment, checks the archive marks and
 * opens ArchiveFile; on a board it also loads the EEPROM device data and key. The destructor puts
 * the previous environment back. Each command takes its document range from the last-document
 * slot, then reads index entries and stored records, decoding elements through the kTags table.
 * Verifier runs its checks in a fixed order, because walkIndex fills the state that the slot,
 * table and storage checks later read.
 */
#include "host/archive_inspect.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string_view>
#include <utility>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "config/model_data.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/counters.h"
#include "fiscal/receipt_doc.h"
#include "host/cli.h"
#include "host/link_names.h"
#include "platform/paths.h"
#include "storage/internal_storage.h"

namespace host::archive_inspect {

using namespace archive_layout;

namespace {

// ---- formatting --------------------------------------------------------------

std::string hex4(uint16_t v) {
  // Four uppercase hex digits, zero-padded: 0x1F becomes "001F".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

// A fiscal sign as the paper shows it: ten digits, zero-padded.
std::string signText(uint32_t sign) {
  char buf[16];
  // %010u pads to ten digits, which any 32-bit value fits: 42 prints as 0000000042.
  std::snprintf(buf, sizeof buf, "%010u", static_cast<unsigned>(sign));
  return buf;
}

// Kopecks as roubles with two decimals.
std::string money(uint64_t kopecks) {
  char buf[32];
  // The remainder of a division by 100 always fits the two zero-padded digits.
  std::snprintf(buf, sizeof buf, "%llu.%02u", static_cast<unsigned long long>(kopecks / 100),
                static_cast<unsigned>(kopecks % 100));
  return buf;
}

std::string localTime(uint32_t t) {
  // Day, month, year and a 24-hour clock, in the local time zone as the platform formats it.
  return platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S");
}

// A stored text (code page 866) for the terminal: UTF-8, control characters
// visible, so that a line feed in an address or the NUL a full-width field
// ends with cannot break the layout.
std::string visibleText(std::string_view cp866) {
  std::string out;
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

// Pads a UTF-8 text with blanks to `width` characters (not bytes).
std::string padRight(std::string_view utf8, size_t width) {
  size_t chars = 0;
  for (char c : utf8) {
    // A byte starts a new character unless it is a continuation byte of the form 10xxxxxx.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  // At least one blank always follows, even when the text fills or exceeds the width.
  return std::string(utf8) + std::string(chars < width ? width - chars : 1, ' ');
}

std::string padLeft(const std::string& text, size_t width) {
  // Counts bytes, so it is meant for ASCII such as numbers.
  return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// ---- a small JSON writer -----------------------------------------------------

class JsonWriter {
 public:
  // Builds JSON text in one string. first_ holds one flag per open object or array, telling
  // whether it has no member yet, and afterKey_ keeps a comma from coming between a key and its
  // value. Calls must nest: each begin needs its end, and each key in an object needs exactly one
  // value.
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view name) {
    separate();
    out_ += jsonString(name);
    out_ += ':';
    // The value that comes next must not be preceded by a comma; separate() clears this flag
    // instead of writing one.
    afterKey_ = true;
    return *this;
  }
  JsonWriter& value(std::string_view utf8) {
    separate();
    out_ += jsonString(utf8);
    return *this;
  }
  JsonWriter& value(const std::string& utf8) { return value(std::string_view(utf8)); }
  JsonWriter& value(const char* utf8) { return value(std::string_view(utf8)); }
  // Every integer field ends up here: uint8_t, uint16_t, uint32_t and size_t all convert to
  // uint64_t, so a type byte is written as a number, not as a character.
  JsonWriter& value(uint64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
  }
  JsonWriter& boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  // The type T selects the value overload, so a string field needs a string type and a number
  // field any unsigned integer.
  template <typename T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  const std::string& text() const { return out_; }

 private:
  // An opening bracket counts as a member of the enclosing container, so it gets a comma when
  // needed; then a fresh flag is pushed for its own members.
  JsonWriter& open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
    return *this;
  }
  JsonWriter& close(char c) {
    // Needs a matching open, since it pops the innermost flag; no comma is written before a
    // closing bracket.
    out_ += c;
    first_.pop_back();
    return *this;
  }
  void separate() {
    // Right after a key, nothing is written. Otherwise each member but the first of the current
    // container gets a leading comma. For {"a":1,"b":2}, key a finds the flag true, value 1
    // follows a key, and key b finds the flag false and adds a comma. At top level, with first_
    // empty, nothing is written.
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }

  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

void writeNotes(JsonWriter& json, const Inspection& source) {
  // The notes become an array of strings, in the order the Inspection holds them.
  json.key("notes").beginArray();
  for (const auto& note : source.notes()) json.value(note);
  json.endArray();
}

// ---- document types and stored elements --------------------------------------

// Titles as the documents print them.
const char* typeTitle(uint8_t type) {
  static const char* const kTitles[] = {"",
                                        "Отчет о фискализации",
                                        "Z-Отчет",
                                        "Кассовый чек",
                                        "Отчет о закрытии архива",
                                        "Внесение",
                                        "Выплата",
                                        "Открытие смены"};
  // Index 0 is a placeholder so a type indexes its own title, and isKnown keeps that index inside
  // the array.
  return doc_type::isKnown(type) ? kTitles[type] : "unknown type";
}

// Short names for the findings of verify.
std::string kindName(uint8_t type) {
  // Known types use documentTypeName; others are named by their number, so type 9 becomes
  // "document of type 9".
  return doc_type::isKnown(type) ? documentTypeName(type)
                                 : "document of type " + std::to_string(type);
}

// How the value bytes of a known tag are read. decode checks the lengths each kind allows and
// shows the element as raw hex when the value does not fit.
enum class ValueKind {
  text,       // code page 866
  number,     // 1, 2, 4 or 8 bytes, little-endian
  sign,       // a fiscal sign: a 4-byte number printed with ten digits
  money,      // kopecks, 1 to 8 bytes
  time,       // seconds since 1970, 4 or 8 bytes
  quantity,   // digit count, then the mantissa
  rate,       // hundredths of a percent, 2 bytes
  container,  // nested elements
};

// One row of kTags: the tag, the label shown for it, and how its value is decoded.
struct TagInfo {
  uint16_t tag;
  const char* name;
  ValueKind kind;
};

// The stored elements the device writes: the common ones of every document,
// receipts with their items, sections, taxes and text lines, registration
// data, and the counter records closing documents carry.
constexpr TagInfo kTags[] = {
    {11009, "settlement address", ValueKind::text},
    {11012, "date and time", ValueKind::time},
    {11018, "INN", ValueKind::text},
    {11019, "change", ValueKind::money},
    {11020, "total", ValueKind::money},
    {11021, "cashier", ValueKind::text},
    {11023, "quantity", ValueKind::quantity},
    {11029, "note", ValueKind::text},
    {11030, "name", ValueKind::text},
    {11031, "cash", ValueKind::money},
    {11037, "fiscal number", ValueKind::text},
    {11038, "cycle", ValueKind::number},
    {11040, "document number", ValueKind::number},
    {11041, "storage number", ValueKind::number},
    {11042, "receipt number", ValueKind::number},
    {11043, "item sum", ValueKind::money},
    {11048, "user name", ValueKind::text},
    {11054, "receipt kind", ValueKind::number},
    {11059, "item", ValueKind::container},
    {11077, "fiscal sign", ValueKind::sign},
    {11079, "price", ValueKind::money},
    {11081, "cashless", ValueKind::money},
    {11102, "tax amount", ValueKind::money},
    {11118, "receipts", ValueKind::number},
    {11129, "sales", ValueKind::container},
    {11130, "sale returns", ValueKind::container},
    {11131, "purchases", ValueKind::container},
    {11132, "purchase returns", ValueKind::container},
    {11136, "cash", ValueKind::money},
    {11138, "cashless", ValueKind::money},
    {11157, "archive totals", ValueKind::container},
    {11158, "counters since registration", ValueKind::container},
    {11163, "item code", ValueKind::text},
    {11187, "settlement place", ValueKind::text},
    {11194, "cycle counters", ValueKind::container},
    {11199, "tax number", ValueKind::number},
    {11201, "total", ValueKind::money},
    {11300, "section", ValueKind::container},
    {11301, "section number", ValueKind::number},
    {11302, "section name", ValueKind::text},
    {11304, "discount", ValueKind::money},
    {12000, "extra code", ValueKind::text},
    {12001, "deposits", ValueKind::number},
    {12002, "deposit sum", ValueKind::money},
    {12003, "withdrawals", ValueKind::number},
    {12004, "withdrawal sum", ValueKind::money},
    {12108, "unit", ValueKind::text},
    {12117, "registration document number", ValueKind::number},
    {12118, "text line", ValueKind::container},
    {12119, "position", ValueKind::number},
    {12120, "text", ValueKind::text},
    {12121, "discount title", ValueKind::text},
    {13102, "tax kind", ValueKind::number},
    {13103, "tax rate", ValueKind::rate},
    {13104, "tax name", ValueKind::text},
    {13105, "tax 1", ValueKind::container},
    {13106, "tax 2", ValueKind::container},
    {13107, "tax 3", ValueKind::container},
    {13108, "tax 4", ValueKind::container},
    {13109, "tax 5", ValueKind::container},
    {13110, "tax sum 1", ValueKind::money},
    {13111, "tax sum 2", ValueKind::money},
    {13112, "tax sum 3", ValueKind::money},
    {13113, "tax sum 4", ValueKind::money},
    {13114, "tax sum 5", ValueKind::money},
};

// A linear scan in which the first row with the tag wins; an absent tag gives nullptr, which the
// printers show as an unknown tag.
const TagInfo* findTag(uint16_t tag) {
  for (const TagInfo& info : kTags) {
    if (info.tag == tag) return &info;
  }
  return nullptr;
}

// One stored element as the tool shows it.
struct Element {
  // raw is used for unknown tags and for known tags whose length or content does not fit their
  // kind.
  enum class Form { raw, text, number, container };
  const TagInfo* info = nullptr;  // none for an unknown tag
  Form form = Form::raw;
  uint64_t number = 0;  // Form::number
  std::string shown;    // the value as a person reads it (UTF-8)
  std::string problem;  // why a known tag is shown raw
  TlvList children;     // Form::container
};

// Looks up the tag, then tries its kind's reading. A numeric kind that rejects the length drops
// out of the switch to the shared "unexpected length" problem. Text is always accepted, and a
// container that does not parse gets a problem of its own.
Element decode(const Tlv& element) {
  Element e;
  e.info = findTag(element.tag());
  const size_t length = element.value().size();
  // Unknown tags return as raw with an empty problem; the printers show only their hex.
  if (!e.info) return e;
  // Keeps both the integer, for JSON, and its text for a person to read.
  auto numeric = [&](uint64_t v, std::string shown) {
    e.form = Element::Form::number;
    e.number = v;
    e.shown = std::move(shown);
  };
  switch (e.info->kind) {
    case ValueKind::text:
      e.form = Element::Form::text;
      e.shown = visibleText(element.value());
      return e;
    case ValueKind::number:
      // Only these four widths are accepted, so a 3-byte number is shown raw with "unexpected
      // length 3".
      if (length == 1 || length == 2 || length == 4 || length == 8) {
        numeric(element.toUnsigned(), std::to_string(element.toUnsigned()));
        return e;
      }
      break;
    case ValueKind::sign:
      if (length == 4) {
        numeric(element.toU32(), signText(element.toU32()));
        return e;
      }
      break;
    case ValueKind::money:
      if (length >= 1 && length <= 8) {
        numeric(element.toUnsigned(), money(element.toUnsigned()));
        return e;
      }
      break;
    case ValueKind::time:
      if (length == 4 || length == 8) {
        const uint64_t t = element.toU32OrU64();
        // A 64-bit time above UINT32_MAX cannot be passed to localTime's 32-bit parameter, so it
        // is shown as a plain count of seconds.
        numeric(t, t > UINT32_MAX ? std::to_string(t) : localTime(static_cast<uint32_t>(t)));
        return e;
      }
      break;
    case ValueKind::quantity:
      // One to nine bytes are accepted. The decimal is kept as text, so JSON carries it as a
      // string, not a number.
      if (length >= 1 && length <= 9) {
        e.form = Element::Form::text;
        e.shown = element.toDecimal().toString();
        return e;
      }
      break;
    case ValueKind::rate:
      if (length == 2) {
        const uint16_t r = element.toU16();
        // Hundredths of a percent use money's two-decimal format, so a stored 2000 shows as
        // "20.00%".
        numeric(r, money(r) + "%");
        return e;
      }
      break;
    case ValueKind::container: {
      bool found = false;
      e.children = element.toList(&found);
      // An empty value is accepted as a container with no children, whatever found reports.
      if (found || length == 0) {
        e.form = Element::Form::container;
        return e;
      }
      // Any partly parsed list is dropped, so the element is shown as raw hex in full.
      e.children.clear();
      e.problem = "not a list of elements";
      return e;
    }
  }
  // Reached only from the numeric kinds whose length check failed.
  e.problem = "unexpected length " + std::to_string(length);
  return e;
}

void printElement(std::ostream& out, const Tlv& element, size_t indent) {
  const Element e = decode(element);
  // Each level of nesting indents two more spaces, and the tag is printed in decimal before its
  // name.
  out << std::string(indent, ' ') << element.tag() << ' ';
  if (!e.info) {
    out << "unknown tag, " << element.value().size() << " bytes: " << toHex(element.value())
        << "\n";
    return;
  }
  out << e.info->name << ":";
  switch (e.form) {
    case Element::Form::raw:
      // problem tells why a known tag is shown raw.
      out << " " << toHex(element.value()) << " (" << e.problem << ")\n";
      return;
    case Element::Form::text:
    case Element::Form::number:
      out << " " << e.shown << "\n";
      return;
    case Element::Form::container:
      out << "\n";
      // The recursion follows the nesting of containers, with no depth limit of its own.
      for (const Tlv& child : e.children) printElement(out, child, indent + 2);
      return;
  }
}

void writeElement(JsonWriter& json, const Tlv& element) {
  const Element e = decode(element);
  // tag and length are written for every element; name is written only for a known tag.
  json.beginObject().field("tag", element.tag());
  if (e.info) json.field("name", e.info->name);
  json.field("length", element.value().size());
  switch (e.form) {
    case Element::Form::raw:
      json.field("hex", toHex(element.value()));
      // Unknown tags have an empty problem, so they carry only hex.
      if (!e.problem.empty()) json.field("problem", e.problem);
      break;
    case Element::Form::text:
      json.field("value", e.shown);
      break;
    case Element::Form::number:
      json.field("value", e.number);
      // text is added only when the readable form differs from the plain number: a cycle of 5 gets
      // none, and money of 12345 adds "123.45".
      if (e.shown != std::to_string(e.number)) json.field("text", e.shown);
      break;
    case Element::Form::container:
      json.key("elements").beginArray();
      // Children are written as nested objects in the same form, recursively.
      for (const Tlv& child : e.children) writeElement(json, child);
      json.endArray();
      break;
  }
  json.endObject();
}

// A stored record taken apart: the type byte, then elements back to back.
struct RecordWalk {
  TlvList elements;
  std::vector<size_t> ends;  // the byte after each element
  size_t damagedAt = 0;      // where an element runs past the end; 0 when none
};

RecordWalk walkRecord(std::string_view record) {
  RecordWalk walk;
  // Offset 0 holds the type byte, so the first element starts at offset 1.
  size_t p = 1;
  while (p < record.size()) {
    // Fewer than four bytes left cannot hold a tag and a length, so the walk stops and marks the
    // record damaged there.
    if (record.size() - p < 4) {
      walk.damagedAt = p;
      break;
    }
    const uint16_t tag = le::getU16(record, p);
    const uint16_t length = le::getU16(record, p + 2);
    // Comparing with the remaining bytes avoids overflow: 6 bytes after the header and a length of
    // 8 stops the walk at p.
    if (length > record.size() - p - 4) {
      walk.damagedAt = p;
      break;
    }
    walk.elements.add(Tlv(tag, record.substr(p + 4, length)));
    p += 4 + size_t{length};
    // Each entry in ends is the offset just past a complete element; checkRecord uses these ends
    // as the cut points for a receipt's CRC.
    walk.ends.push_back(p);
  }
  return walk;
}

bool isBlank(const DocDescriptor& d) {
  // An entry is blank only when every encoded byte is zero, meaning the slot was never written.
  return d.encode() == Bytes(DocDescriptor::kSize, '\0');
}

// The end of the run of empty slots that starts at `from`.
size_t blankRunEnd(const std::vector<DocDescriptor>& entries, size_t from) {
  // Returns from itself when the slot at from is not blank, so callers call it only on a blank
  // slot.
  size_t end = from;
  while (end < entries.size() && isBlank(entries[end])) ++end;
  return end;
}

// The documents of the archive as the last-document slot bounds them.
struct Range {
  uint32_t base = 0;
  uint32_t last = 0;  // == base when the archive is empty
};

Range documentRange(ArchiveFile& archive) {
  // Empty, unreadable or too-low slots leave last equal to base, which means no documents.
  Range r;
  r.base = archive.baseNumber();
  r.last = r.base;
  DocDescriptor last;
  if (!archive.readSlot(ArchiveFile::Slot::lastDocument, last)) return r;
  if (!last.isEmpty() && last.fdNumber > r.base) {
    r.last =
        static_cast<uint32_t>(std::min<uint64_t>(last.fdNumber, uint64_t{r.base} + kIndexSlots));
  }
  return r;
}

// Index entries from `first` on, read in blocks.
std::vector<DocDescriptor> readIndex(ArchiveFile& archive, uint32_t first, uint32_t count) {
  // The vector is sized to count up front and trimmed to what was read, so a short result shows
  // where the index stopped being readable.
  std::vector<DocDescriptor> entries(count);
  constexpr uint32_t kBlock = 4096;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min(kBlock, count - done);
    const size_t got = archive.readEntries(first + done, n, entries.data() + done);
    // A block read that returns zero ends the loop; a partial block is counted and the next read
    // continues after it.
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  entries.resize(done);
  return entries;
}

}  // namespace

// ---- the read-only board -------------------------------------------------------

// The board seen read only: every file opens for reading whatever the caller
// asks for, nothing is created, removed or renamed and no shell command
// runs. The firmware's loaders, which write on the device, then simply fail
// to write.
class Inspection::ReadOnlyBoard : public platform::LinuxEnv {
 public:
  using platform::LinuxEnv::LinuxEnv;

  // Create and Truncate are refused outright, and every other mode is opened as Read.
  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override {
    if (mode == platform::OpenMode::Create || mode == platform::OpenMode::Truncate) {
      return nullptr;
    }
    return LinuxEnv::open(boardPath, platform::OpenMode::Read);
  }
  // Directory, remove and rename requests report failure without touching anything, and shell
  // returns 1 without running a command.
  bool makeDirectory(std::string_view) override { return false; }
  bool remove(std::string_view) override { return false; }
  bool rename(std::string_view, std::string_view) override { return false; }
  int shell(const std::string&) override { return 1; }
};

std::unique_ptr<Inspection> Inspection::open(const std::string& target, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // status with an error_code does not throw; a missing path just gives a not-found status.
  const fs::file_status status = fs::status(target, ec);
  if (!fs::exists(status)) {
    // An error other than not-found, such as a permission problem, is reported with its own
    // message.
    error = "cannot open " + target + ": " +
            (ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                              : "no such file or directory");
    return nullptr;
  }
  std::unique_ptr<Inspection> source(new Inspection);
  std::string archivePath;
  // A directory is a board root, and the archive is looked for at the SD mount point inside it. A
  // regular file is the archive itself: the board is built on "/" and the path made absolute, so
  // it names the file directly.
  if (fs::is_directory(status)) {
    source->onBoard_ = true;
    source->board_ = std::make_unique<ReadOnlyBoard>(fs::absolute(target).string());
    archivePath = std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);
  } else if (fs::is_regular_file(status)) {
    source->board_ = std::make_unique<ReadOnlyBoard>("/");
    archivePath = fs::absolute(target).lexically_normal().string();
  } else {
    error = target + " is neither a board directory nor an archive file";
    return nullptr;
  }
  // The old environment is saved before the switch, so the destructor can restore it; from here
  // on, code that reaches the board through platform::env() sees the read-only board. Every later
  // failure return destroys source, and its destructor makes that restore.
  source->previous_ = &platform::env();
  platform::setEnv(source->board_.get());
  platform::Env& board = *source->board_;

  // On a board, a missing archive is explained. A host error other than not-found is reported as
  // it is; otherwise a hint tells whether the mount point or the SD partition is absent.
  if (source->onBoard_ && !board.exists(archivePath)) {
    static_cast<void>(fs::status(board.path(archivePath), ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
      error = "cannot open " + board.path(archivePath) + ": " + ec.message();
      return nullptr;
    }
    error = "no archive on the board " + target + ": " + board.path(archivePath) + " is missing";
    if (!board.exists(paths::kSdMountPoint)) {
      error += " (is it a board directory?)";
    } else if (!board.exists(paths::kSdPartition)) {
      error += " (no SD card in the slot)";
    }
    return nullptr;
  }
  // raw_ is a separate handle for byte reads such as the marks, the journal and the records;
  // archive_ is opened only once the marks check has passed.
  source->raw_ = board.open(archivePath, platform::OpenMode::Read);
  if (!source->raw_) {
    error = "cannot open " + board.path(archivePath) + ": " + std::strerror(errno);
    return nullptr;
  }
  Bytes head;
  Bytes second;
  // Both marks must read in full and equal kMagic; a file too short for them fails the read and is
  // reported as not an archive.
  if (!source->readArchive(0, 4, head) || !source->readArchive(kSecondMagicOffset, 4, second) ||
      le::getU32(head, 0) != kMagic || le::getU32(second, 0) != kMagic) {
    error = board.path(archivePath) + " is not an archive file (its archive marks are missing)";
    return nullptr;
  }
  source->archive_ = std::make_unique<ArchiveFile>(archivePath);
  if (!source->archive_->open()) {
    error = "cannot open " + board.path(archivePath);
    return nullptr;
  }

  // A lone file has no EEPROM or internal storage, so nothing more is loaded, and verify later
  // warns about what it cannot check.
  if (!source->onBoard_) {
    source->notes_.push_back("a single archive file: there is no EEPROM and no internal storage");
    return source;
  }
  if (!board.exists(paths::kSdPartition)) {
    source->notes_.push_back("the SD card is out of the slot: its files are read as it left them");
  }
  if (board.exists(paths::kEeprom)) {
    // The board's model and registration data become the current ones, so
    // documents are rebuilt as this device rebuilds them. On the read-only
    // board the key is not written back (nor made up when there is none),
    // so it is read here.
    eeprom::loadDeviceData();
    Bytes key;
    // The key is read at its EEPROM offset; a short read leaves no key.
    if (auto file = board.open(paths::kEeprom, platform::OpenMode::Read)) {
      key.assign(eeprom::kDeviceKeySize, '\0');
      if (file->readAt(eeprom::kDeviceKeyOffset, key.data(), key.size()) != key.size()) {
        key.clear();
      }
    }
    // An all-0xFF key is treated as no key; an empty key also matches here and stays empty.
    if (std::all_of(key.begin(), key.end(), [](char c) { return c == '\xFF'; })) key.clear();
    source->key_ = key;
    // The key is kept on the Inspection, for verify's sign checks, and also handed to device_data.
    device_data::setDeviceKey(key);
  }
  return source;
}

Inspection::~Inspection() {
  // The handles opened through the read-only board are released before the previous environment
  // comes back.
  archive_.reset();
  raw_.reset();
  if (previous_) platform::setEnv(previous_);
}

uint64_t Inspection::archiveSize() {
  // With no handle the size reads as 0.
  return raw_ ? raw_->size() : 0;
}

bool Inspection::readArchive(uint64_t offset, size_t n, Bytes& out) {
  // out always ends up with n bytes, zero-filled first; the result is true only after a full read,
  // so callers must check it before using out.
  out.assign(n, '\0');
  return raw_ && raw_->readAt(offset, out.data(), n) == n;
}

// ---- list ----------------------------------------------------------------------

// What a ledger compares a document with, in kopecks: a receipt's kind, total
// and the parts paid in cash and cashless, a cash in or out's amount. Read
// from the stored record; a document that does not rebuild gets none of it
// (verify names the fault).
void writeAmounts(JsonWriter& w, ArchiveFile& archive, uint32_t number, const DocDescriptor& d) {
  // Only receipts and cash-in or cash-out documents carry amounts; any other type adds no fields.
  if (d.type != doc_type::kReceipt && d.type != doc_type::kCashIn && d.type != doc_type::kCashOut) {
    return;
  }
  std::shared_ptr<BaseWorkDocument> document;
  // A nonzero result code or a null document means the record does not rebuild, so the entry gets
  // no amount fields.
  if (archive.loadDocument(number, document) != 0 || !document) return;
  // dynamic_cast picks the concrete document class, and mantissa() gives the stored integer
  // amount.
  if (const auto* receipt = dynamic_cast<const ReceiptDoc*>(document.get())) {
    w.field("kind", receipt->kind())
        .field("total", receipt->total().mantissa())
        .field("cash", receipt->cash().mantissa())
        .field("cashless", receipt->cashless().mantissa());
  } else if (const auto* cash = dynamic_cast<const CashCtrlDocument*>(document.get())) {
    w.field("total", cash->amount().mantissa());
  }
}

int listDocuments(Inspection& source, std::ostream& out, bool json) {
  ArchiveFile& archive = source.archive();
  // The entries cover base+1 to last; when last equals base the count is zero and nothing is read.
  const Range range = documentRange(archive);
  const std::vector<DocDescriptor> entries =
      readIndex(archive, range.base + 1, range.last - range.base);
  if (json) {
    JsonWriter w;
    w.beginObject()
        .field("baseNumber", range.base)
        .field("lastNumber", range.last > range.base ? range.last : 0);
    w.key("documents").beginArray();
    for (size_t i = 0; i < entries.size(); ++i) {
      const DocDescriptor& d = entries[i];
      // Entry i is document base+1+i: with base 100, entries[0] is document 101.
      const uint32_t number = range.base + 1 + static_cast<uint32_t>(i);
      w.beginObject().field("number", number);
      if (isBlank(d)) {
        // A run of empty slots is one object: a damaged commit record may
        // name a number far past the stored documents.
        const size_t end = blankRunEnd(entries, i);
        // to appears only for a run of more than one slot: a run covering 105 to 107 gives number
        // 105 and to 107.
        if (end - i > 1) w.field("to", number + static_cast<uint32_t>(end - i - 1));
        w.field("problem", "no index entry").endObject();
        // The loop's ++i then moves to the first slot after the run.
        i = end - 1;
        continue;
      }
      w.field("type", d.type)
          .field("typeName", typeTitle(d.type))
          .field("dateTime", d.dateTime)
          .field("time", localTime(d.dateTime))
          .field("cycle", d.cycleNumber)
          .field("recordSize", d.recordSize)
          .field("fiscalSign", d.fiscalSign);
      // A damaged entry is still listed with all its fields, and the problem is added beside them.
      if (!d.headerCrcValid()) w.field("problem", "index entry damaged");
      // Amount fields go into the same object, after the descriptor fields.
      writeAmounts(w, archive, number, d);
      w.endObject();
    }
    w.endArray();
    writeNotes(w, source);
    out << w.endObject().text() << "\n";
    return kExitOk;
  }
  out << "number  type                             date and time        cycle   size  "
         "fiscal sign\n";
  if (entries.empty()) out << "(no documents)\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const DocDescriptor& d = entries[i];
    const uint32_t number = range.base + 1 + static_cast<uint32_t>(i);
    // Numbers are right-aligned in six columns to line up under the header.
    out << padLeft(std::to_string(number), 6) << "  ";
    if (isBlank(d)) {
      const size_t end = blankRunEnd(entries, i);
      if (end - i == 1) {
        out << "(no index entry)\n";
      } else {
        // The run is shown as one line ending at its last number, for example "(no index entry, up
        // to document 107)".
        out << "(no index entry, up to document " << number + (end - i - 1) << ")\n";
      }
      i = end - 1;
      continue;
    }
    out << unsigned{d.type} << ' ' << padRight(typeTitle(d.type), 31) << localTime(d.dateTime)
        << ' ' << padLeft(std::to_string(d.cycleNumber), 6) << ' '
        << padLeft(std::to_string(d.recordSize), 6) << "  " << signText(d.fiscalSign);
    if (!d.headerCrcValid()) out << "  (index entry damaged)";
    // An entry holding another number is listed at its slot position, with the number it holds
    // noted after it.
    if (d.fdNumber != number) out << "  (holds number " << d.fdNumber << ")";
    out << "\n";
  }
  return kExitOk;
}

// ---- show ----------------------------------------------------------------------

int showDocument(Inspection& source, uint32_t number, std::ostream& out, std::ostream& err,
                 bool json) {
  ArchiveFile& archive = source.archive();
  const Range range = documentRange(archive);
  DocDescriptor d;
  // readEntry is tried only for numbers inside the range. Any failure, including an unreadable
  // entry, is reported as not in the archive, together with the range the archive does hold.
  if (number <= range.base || number > range.last || !archive.readEntry(number, d)) {
    err << "okta-archive: document " << number << " is not in this archive";
    if (range.last > range.base) {
      err << " (it holds " << range.base + 1 << " to " << range.last << ")";
    } else {
      err << " (it holds no documents)";
    }
    err << "\n";
    return kExitFaults;
  }
  // An all-zero slot has no descriptor or record to show.
  if (isBlank(d)) {
    err << "okta-archive: document " << number << " has no index entry (its slot is empty)\n";
    return kExitFaults;
  }
  Bytes record;
  // The record is read only when its entry gives a nonzero size at or beyond the data area; a
  // short read also leaves placed false, and walk is then empty. Since the size is nonzero,
  // record[0] exists whenever placed is true.
  const bool placed = d.recordSize > 0 && d.recordOffset >= kDataOffset &&
                      source.readArchive(d.recordOffset, d.recordSize, record);
  const RecordWalk walk = placed ? walkRecord(record) : RecordWalk{};
  const bool headerOk = d.headerCrcValid();

  // The JSON descriptor is written even when its header is damaged; headerCrcValid tells whether
  // it checks.
  if (json) {
    JsonWriter w;
    w.beginObject().field("number", number);
    w.key("descriptor")
        .beginObject()
        .field("type", d.type)
        .field("typeName", typeTitle(d.type))
        .field("fdNumber", d.fdNumber)
        .field("dateTime", d.dateTime)
        .field("time", localTime(d.dateTime))
        .field("cycle", d.cycleNumber)
        .field("fiscalSign", d.fiscalSign)
        .field("cashier", d.cashierNumber)
        .field("recordSize", d.recordSize)
        .field("recordOffset", d.recordOffset)
        .field("recordCrc", d.recordCrc)
        .field("regFdNumber", d.regFdNumber)
        .field("headerCrc", d.headerCrc)
        .key("headerCrcValid")
        .boolean(headerOk)
        .endObject();
    if (placed) {
      w.key("record").beginObject().field("type", static_cast<uint8_t>(record[0]));
      w.key("elements").beginArray();
      for (const Tlv& element : walk.elements) writeElement(w, element);
      w.endArray();
      // damagedAt is written only when nonzero; the elements before it are still listed.
      if (walk.damagedAt) w.field("damagedAt", walk.damagedAt);
      w.endObject();
    } else {
      w.field("problem", "the record cannot be read");
    }
    writeNotes(w, source);
    out << w.endObject().text() << "\n";
    // An unreadable record still gets its descriptor written but exits with kExitFaults.
    return placed ? kExitOk : kExitFaults;
  }

  out << "Document " << number << ": " << typeTitle(d.type) << " (type " << unsigned{d.type}
      << ")\n";
  auto line = [&](const char* label, const std::string& value) {
    out << "  " << padRight(label, 22) << value << "\n";
  };
  // This line appears only when the entry holds a number other than the one asked for.
  if (d.fdNumber != number) line("number in the entry", std::to_string(d.fdNumber));
  line("date and time", localTime(d.dateTime));
  line("cycle", std::to_string(d.cycleNumber));
  line("fiscal sign", signText(d.fiscalSign));
  line("cashier", std::to_string(d.cashierNumber));
  line("record", std::to_string(d.recordSize) + " bytes at offset " +
                     std::to_string(d.recordOffset) + ", CRC " + hex4(d.recordCrc));
  line("registration document", std::to_string(d.regFdNumber));
  // When the CRC does not match, the value computed from the header is shown beside the stored
  // one.
  line("header CRC", hex4(d.headerCrc) + (headerOk ? " (correct)"
                                                   : " (wrong: the header gives " +
                                                         hex4(d.computeHeaderCrc()) + ")"));
  // The descriptor has already gone to out before the error is written to err.
  if (!placed) {
    err << "okta-archive: the record of document " << number << " cannot be read\n";
    return kExitFaults;
  }
  out << "Stored record, type " << unsigned{static_cast<uint8_t>(record[0])} << ":\n";
  for (const Tlv& element : walk.elements) printElement(out, element, 2);
  if (walk.damagedAt) {
    out << "  (the element at byte " << walk.damagedAt << " runs past the end of the record)\n";
  }
  return kExitOk;
}

// ---- counters ------------------------------------------------------------------

namespace {

// Indexed by counter-kind position 0 to 3, in the order of the blocks in the counter records.
const char* const kBlockNames[kCounterKinds] = {"sales", "purchases", "sale returns",
                                                "purchase returns"};

void printCounterLines(std::ostream& out, const char* firstLabel, uint16_t first, uint16_t deposits,
                       uint64_t depositSum, uint16_t withdrawals, uint64_t withdrawalSum,
                       uint32_t receipts) {
  auto line = [&](const char* label, const std::string& value) {
    out << "  " << padRight(label, 24) << value << "\n";
  };
  line(firstLabel, std::to_string(first));
  line("deposits", std::to_string(deposits) + ", sum " + money(depositSum));
  line("withdrawals", std::to_string(withdrawals) + ", sum " + money(withdrawalSum));
  line("receipts", std::to_string(receipts));
}

template <typename Block>
void printBlock(std::ostream& out, size_t position, const Block& b) {
  out << "  " << padRight(kBlockNames[position], 24) << b.count << ", total " << money(b.total)
      << ", cash " << money(b.cash) << ", cashless " << money(b.cashless) << "\n";
}

void printCounters(std::ostream& out, const char* title, const char* firstLabel,
                   const Counters& c) {
  out << title << "\n";
  printCounterLines(out, firstLabel, c.cycles, c.deposits, c.depositSum, c.withdrawals,
                    c.withdrawalSum, c.receipts);
  out << "  " << padRight("cash in the drawer", 24) << money(c.cash) << "\n";
  for (size_t k = 0; k < kCounterKinds; ++k) {
    printBlock(out, k, c.blocks[k]);
    std::string taxes;
    // Only nonzero tax amounts are printed, numbered from 1; a block whose taxes are all zero gets
    // no tax line.
    for (size_t t = 0; t < CounterBlock::kTaxes; ++t) {
      if (c.blocks[k].taxes[t] == 0) continue;
      taxes += (taxes.empty() ? "" : ", ") + std::string("tax ") + std::to_string(t + 1) + " " +
               money(c.blocks[k].taxes[t]);
    }
    if (!taxes.empty()) out << "    " << taxes << "\n";
  }
}

void printGross(std::ostream& out, const GrossTotals& g) {
  out << "Archive totals\n";
  printCounterLines(out, "last cycle", g.cycles, g.deposits, g.depositSum, g.withdrawals,
                    g.withdrawalSum, g.receipts);
  for (size_t k = 0; k < kCounterKinds; ++k) printBlock(out, k, g.blocks[k]);
}

template <typename Record>
void writeHeader(JsonWriter& w, const char* firstName, const Record& r) {
  // The first key is chosen by the caller: cycle, cycles or lastCycle.
  w.field(firstName, r.cycles)
      .field("deposits", r.deposits)
      .field("depositSum", r.depositSum)
      .field("withdrawals", r.withdrawals)
      .field("withdrawalSum", r.withdrawalSum)
      .field("receipts", r.receipts);
}

template <typename Block>
void writeBlockFields(JsonWriter& w, size_t position, const Block& b) {
  w.field("kind", position)
      .field("name", kBlockNames[position])
      .field("count", b.count)
      .field("total", b.total)
      .field("cash", b.cash)
      .field("cashless", b.cashless);
}

void writeCounters(JsonWriter& w, const char* firstName, const Counters& c) {
  w.beginObject();
  writeHeader(w, firstName, c);
  // The caller has already written the key for this object, so beginObject takes its value
  // position.
  w.field("cash", c.cash).key("blocks").beginArray();
  for (size_t k = 0; k < kCounterKinds; ++k) {
    w.beginObject();
    writeBlockFields(w, k, c.blocks[k]);
    w.key("taxes").beginArray();
    // Every tax slot is written, zeros included, unlike the text output.
    for (uint64_t tax : c.blocks[k].taxes) w.value(tax);
    w.endArray().endObject();
  }
  w.endArray().endObject();
}

void writeGross(JsonWriter& w, const GrossTotals& g) {
  w.beginObject();
  writeHeader(w, "lastCycle", g);
  w.key("blocks").beginArray();
  for (size_t k = 0; k < kCounterKinds; ++k) {
    w.beginObject();
    writeBlockFields(w, k, g.blocks[k]);
    w.endObject();
  }
  w.endArray().endObject();
}

}  // namespace

int showCounters(Inspection& source, std::ostream& out, bool json) {
  ArchiveFile& archive = source.archive();
  Counters cycle;
  Counters sinceRegistration;
  GrossTotals gross;
  std::array<SectionTotals, kCounterKinds> sections{};
  // Short-circuiting stops at the first failed read, and the loop keeps read false once any record
  // fails.
  bool read = archive.readCounters(true, cycle) && archive.readCounters(false, sinceRegistration) &&
              archive.readGrossTotals(gross);
  for (uint8_t k = 0; k < kCounterKinds; ++k) {
    read = read && archive.readSectionTotals(k, sections[k]);
  }
  std::vector<uint32_t> fiscalizations;
  for (uint8_t i = 0; i < archive.fiscalizationCount(); ++i) {
    uint32_t n = 0;
    if (archive.fiscalizationNumber(i, n)) fiscalizations.push_back(n);
  }
  if (!read) {
    // The JSON answer on failure is a fixed literal, without notes.
    out << (json ? "{\"problem\":\"the counter records cannot be read\"}\n"
                 : "the counter records cannot be read\n");
    return kExitFaults;
  }
  // Sections with any amount.
  std::vector<size_t> used;
  // A section is listed when any of the four kinds has a nonzero amount; the break keeps it from
  // being added twice.
  for (size_t s = 0; s < SectionTotals::kSections; ++s) {
    for (const SectionTotals& kind : sections) {
      if (kind.amounts[s] != 0) {
        used.push_back(s);
        break;
      }
    }
  }

  if (json) {
    JsonWriter w;
    // key("cycle") is followed by writeCounters, whose beginObject supplies the value.
    w.beginObject().key("cycle");
    writeCounters(w, "cycle", cycle);
    w.key("sinceRegistration");
    writeCounters(w, "cycles", sinceRegistration);
    w.key("archive");
    writeGross(w, gross);
    w.key("sections").beginArray();
    for (size_t s : used) {
      w.beginObject().field("section", s + 1);
      for (size_t k = 0; k < kCounterKinds; ++k) {
        // These camelCase keys follow the order of kBlockNames, position for position.
        static const char* const kKeys[] = {"sales", "purchases", "saleReturns", "purchaseReturns"};
        w.field(kKeys[k], sections[k].amounts[s]);
      }
      w.endObject();
    }
    // Fiscalization numbers are written in table order; entries whose number could not be read
    // were already left out.
    w.endArray().key("fiscalizations").beginArray();
    for (uint32_t n : fiscalizations) w.value(n);
    w.endArray();
    writeNotes(w, source);
    out << w.endObject().text() << "\n";
    return kExitOk;
  }
  printCounters(out, "Cycle counters", "cycle", cycle);
  printCounters(out, "Counters since registration", "cycles", sinceRegistration);
  printGross(out, gross);
  out << "Section totals of the cycle\n";
  if (used.empty()) out << "  (none)\n";
  for (size_t s : used) {
    out << "  section " << padRight(std::to_string(s + 1), 3);
    for (size_t k = 0; k < kCounterKinds; ++k) {
      out << (k ? ", " : "") << kBlockNames[k] << " " << money(sections[k].amounts[s]);
    }
    out << "\n";
  }
  out << "Fiscalizations: " << fiscalizations.size();
  for (size_t i = 0; i < fiscalizations.size(); ++i) {
    // The first number opens the parenthesis and later ones add commas; an empty table prints only
    // the count.
    out << (i ? ", " : " (documents ") << fiscalizations[i];
  }
  out << (fiscalizations.empty() ? "" : ")") << "\n";
  return kExitOk;
}

// ---- verify --------------------------------------------------------------------

namespace {

// Collects faults and warnings into a VerifyReport. run calls the checks in the order they depend
// on: readRange sets base_, last_ and the report's lastNumber. prepareSigns sets checkSigns_
// before walkIndex, and walkIndex fills entries_, good_ and storedCounters_. checkSlots,
// checkFiscalizationTable and checkStorage then read that state.
class Verifier {
 public:
  Verifier(Inspection& source, VerifyReport& report)
      : source_(source), archive_(source.archive()), report_(report) {}

  void run() {
    const uint32_t id = archive_.archiveId();
    // An identifier of 0 is a fault, but the other checks still run.
    if (id == 0) fault(0, "the archive identifier is 0: the device refuses this archive");
    checkJournal();
    // Without a readable last-document slot there is no range, so nothing after the journal check
    // runs and lastNumber stays 0.
    if (!readRange()) return;
    prepareSigns();
    walkIndex();
    checkSlots();
    checkFiscalizationTable();
    reportUnknownKinds();
    // Storage is compared only on a board; a lone file with documents gets a warning instead, and
    // an empty lone file gets nothing.
    if (source_.onBoard()) {
      checkStorage();
    } else if (report_.lastNumber != 0) {
      warn(0, "a single archive file: no internal storage to compare with");
    }
    // stable_sort groups the faults by document number, with archive-wide findings (number 0)
    // first, and keeps the order of findings within each number.
    std::stable_sort(report_.faults.begin(), report_.faults.end(),
                     [](const Finding& a, const Finding& b) { return a.number < b.number; });
  }

 private:
  void fault(uint32_t number, std::string what) {
    report_.faults.push_back({number, std::move(what)});
  }
  void warn(uint32_t number, std::string what) {
    report_.warnings.push_back({number, std::move(what)});
  }

  // A store whose journal is still marked was cut short; the device undoes
  // it from the journal at its next start, so it is no fault of the archive.
  void checkJournal() {
    Bytes marker;
    // Four bytes at the journal offset; zero means no store is in progress.
    if (!source_.readArchive(kJournalOffset, 4, marker)) {
      fault(0, "the store journal cannot be read");
    } else if (le::getU32(marker, 0) != 0) {
      warn(0,
           "the store journal is marked: a store was cut short and the device undoes it at "
           "its next start (what it wrote may still show here)");
    }
  }

  bool readRange() {
    base_ = archive_.baseNumber();
    report_.baseNumber = base_;
    if (!archive_.readSlot(ArchiveFile::Slot::lastDocument, last_)) {
      fault(0, "the last-document slot cannot be read");
      return false;
    }
    // An empty slot means no documents: lastNumber stays 0, and the checks that need the index
    // have nothing to do.
    if (last_.isEmpty()) return true;
    // A damaged slot is reported but still used for the range.
    if (!last_.headerCrcValid()) {
      fault(0, "the last-document slot is damaged (header CRC " + hex4(last_.headerCrc) +
                   ", the header gives " + hex4(last_.computeHeaderCrc()) + ")");
    }
    // With the slot at or below the base, lastNumber stays 0, so no index is walked.
    if (last_.fdNumber <= base_) {
      fault(0, "the last-document slot names document " + std::to_string(last_.fdNumber) +
                   ", but the archive starts after " + std::to_string(base_));
      return true;
    }
    uint64_t lastNumber = last_.fdNumber;
    // Clamped to the index: whatever number the slot names past base plus kIndexSlots, only
    // kIndexSlots entries are read.
    if (lastNumber - base_ > kIndexSlots) {
      fault(0, "the last-document slot names document " + std::to_string(lastNumber) +
                   ", beyond the index (which ends at " + std::to_string(base_ + kIndexSlots) +
                   ")");
      lastNumber = uint64_t{base_} + kIndexSlots;
    }
    report_.lastNumber = static_cast<uint32_t>(lastNumber);
    return true;
  }

  // Signs are checked with the board's key, on the board's own model data,
  // and only for the kinds this build can rebuild.
  void prepareSigns() {
    // An empty archive has nothing to sign, so no warning is given either.
    if (report_.lastNumber == 0) return;
    if (!source_.onBoard()) {
      warn(0, "a single archive file: no EEPROM, fiscal signs not checked");
      return;
    }
    if (source_.deviceKey().empty()) {
      warn(0, platform::env().exists(paths::kEeprom)
                  ? "fiscal signs not checked: the board's EEPROM holds no device key"
                  : "fiscal signs not checked: the board has no EEPROM");
      return;
    }
    const ModelData model = device_data::modelDataCopy();
    // The model data loaded from the board's EEPROM must itself verify with the key before any
    // sign is checked.
    if (!model.verify(source_.deviceKey())) {
      fault(0,
            "the board's model data does not verify with its device key: fiscal signs not "
            "checked");
      return;
    }
    Bytes copy;
    ModelData archiveModel;
    // The archive's copy of the model data is compared only when it reads, decodes and is valid; a
    // copy that fails any of these does not stop the sign checks.
    if (source_.readArchive(kModelDataOffset, ModelData::kSize, copy) &&
        archiveModel.decode(copy) && archiveModel.isValid() && !(archiveModel == model)) {
      fault(0, "the archive was written by another device (factory number " +
                   archiveModel.serialText() + ", this board's is " + model.serialText() +
                   "): fiscal signs not checked");
      return;
    }
    DocDescriptor fiscalization;
    // lastFiscalization_ lets checkSign tell documents of the current registration from earlier
    // ones; it stays 0 when the slot cannot be read.
    if (archive_.readSlot(ArchiveFile::Slot::lastFiscalization, fiscalization)) {
      lastFiscalization_ = fiscalization.fdNumber;
    }
    checkSigns_ = true;
  }

  static bool buildKnows(uint8_t type) {
    // Whether this build has a document class for the type, judged by createDocument returning a
    // non-null document.
    return createDocument(type, nullptr, nullptr, Cashier{}) != nullptr;
  }

  void walkIndex() {
    if (report_.lastNumber == 0) return;
    // count is at least 1, because lastNumber is above base_ whenever it is nonzero.
    const uint32_t count = report_.lastNumber - base_;
    entries_ = readIndex(archive_, base_ + 1, count);
    if (entries_.size() < count) {
      // A short index is a single fault naming the last readable document; the walk then covers
      // only what was read.
      fault(0,
            "the index cannot be read beyond document " + std::to_string(base_ + entries_.size()));
    }
    report_.documents = static_cast<uint32_t>(entries_.size());
    // good_ runs parallel to entries_. An entry becomes good only when it is not blank, its header
    // CRC checks and it holds its own number.
    good_.assign(entries_.size(), false);
    size_ = source_.archiveSize();
    // Where the next record must start: behind the previous record as its
    // entry places it, or behind where that record should have been, so one
    // misplaced record is not blamed on its neighbour too. After a damaged
    // entry the offsets continue from the next good one.
    uint64_t expected = kDataOffset;
    uint64_t alsoExpected = kDataOffset;
    bool resync = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint32_t n = base_ + 1 + static_cast<uint32_t>(i);
      const DocDescriptor& d = entries_[i];
      if (isBlank(d)) {
        // A run of empty slots is one finding: a commit record that names
        // a number far past the stored documents leaves up to the whole
        // index empty behind them.
        const size_t end = blankRunEnd(entries_, i);
        if (end - i == 1) {
          fault(n, "no index entry (the slot is empty)");
        } else {
          fault(n, "no index entry for documents " + std::to_string(n) + " to " +
                       std::to_string(n + (end - i - 1)) + " (their slots are empty)");
        }
        // resync makes the next good entry's offset acceptable whatever it is, since empty slots
        // tell nothing of record sizes.
        resync = true;
        i = end - 1;
        continue;
      }
      if (!d.headerCrcValid()) {
        fault(n, "index entry damaged: header CRC " + hex4(d.headerCrc) + ", the header gives " +
                     hex4(d.computeHeaderCrc()));
        // A damaged entry's offset and size are not trusted, so it neither has its placement
        // checked nor moves expected on.
        resync = true;
        continue;
      }
      if (d.fdNumber != n) {
        // Another document's entry says nothing of where this one's record is.
        fault(n, "the index entry holds document number " + std::to_string(d.fdNumber));
        resync = true;
        continue;
      }
      good_[i] = true;
      // An unknown type is a fault, but the entry stays good and its record is still checked.
      if (!doc_type::isKnown(d.type)) fault(n, "unknown document type " + std::to_string(d.type));
      // Suppose A ends at 150 and B claims offset 200 with size 30. B is a fault. C is then
      // accepted at 230, behind B as placed, or at 180, behind where B belonged, so C is not
      // blamed for B.
      const bool placed = resync || d.recordOffset == expected || d.recordOffset == alsoExpected;
      if (!placed) {
        fault(n, "the record starts at " + std::to_string(d.recordOffset) + ", expected " +
                     std::to_string(expected) + " (records are not back to back)");
      }
      alsoExpected = (placed ? d.recordOffset : expected) + d.recordSize;
      resync = false;
      // expected always follows the entry as stored, so a record found where its entry says
      // becomes the base for the next one.
      expected = d.recordOffset + d.recordSize;
      // The record is checked first, then the sign; checkSign also records the counters that
      // checkStorage compares later.
      checkRecord(n, d);
      checkSign(n, d);
    }
    // Compared only when the final entry is good; the last-document slot must equal that entry.
    if (!entries_.empty() && good_.back() && entries_.back() != last_) {
      fault(report_.lastNumber, "the last-document slot differs from the index entry");
    }
  }

  void checkRecord(uint32_t n, const DocDescriptor& d) {
    // Each placement failure returns at once, since the record bytes cannot be read from a bad
    // place.
    if (d.recordSize == 0) {
      fault(n, "the record is empty");
      return;
    }
    if (d.recordOffset < kDataOffset) {
      fault(n, "the record offset " + std::to_string(d.recordOffset) +
                   " lies inside the archive head");
      return;
    }
    // size_ is the archive file size taken in walkIndex; a record that ends exactly at the end of
    // the file passes.
    if (d.recordOffset + d.recordSize > size_) {
      fault(n, "the record runs past the end of the archive file");
      return;
    }
    // Receipts are exempt from the stored-size limit; other kinds over it are flagged but still
    // checked.
    if (d.type != doc_type::kReceipt && d.recordSize > BaseWorkDocument::kMaxStoredSize) {
      fault(n, "the record has " + std::to_string(d.recordSize) + " bytes, more than " +
                   std::to_string(BaseWorkDocument::kMaxStoredSize) + " for its kind");
    }
    Bytes record;
    if (!source_.readArchive(d.recordOffset, d.recordSize, record)) {
      fault(n, "the record cannot be read");
      return;
    }
    // record[0] exists, because a zero record size returned above.
    if (static_cast<uint8_t>(record[0]) != d.type) {
      fault(n, "the record is of type " + std::to_string(static_cast<uint8_t>(record[0])) +
                   ", the index entry of type " + std::to_string(d.type));
    }
    const RecordWalk walk = walkRecord(record);
    if (walk.damagedAt) {
      fault(n, "the element at byte " + std::to_string(walk.damagedAt) +
                   " runs past the end of the record");
    }
    static const Crc16Table crc;
    if (d.type == doc_type::kReceipt) {
      // A receipt's CRC covers only the first piece of its record.
      uint16_t c = crc.update(0xFFFF, std::string_view(record).substr(0, 1));
      size_t from = 1;
      bool matched = false;
      for (size_t end : walk.ends) {
        c = crc.update(c, std::string_view(record).substr(from, end - from));
        from = end;
        if (c == d.recordCrc) {
          matched = true;
          break;
        }
      }
      if (!matched) {
        fault(n, "the record CRC " + hex4(d.recordCrc) + " matches no leading part of the record");
      }
    } else if (const uint16_t c = crc.compute(record); c != d.recordCrc) {
      fault(n, "the record CRC " + hex4(d.recordCrc) + " does not match the record (which gives " +
                   hex4(c) + ")");
    }
    // Every document-number or fiscal-sign element must be four bytes long and match the
    // document's number or the entry's sign; each element that does not is a fault of its own.
    for (const Tlv& element : walk.elements) {
      bool four = false;
      const uint32_t value = element.toU32(&four);
      if (element.tag() == doc_tags::kFdNumber && (!four || value != n)) {
        fault(n, "the record's document number element is " + toHex(element.value()));
      } else if (element.tag() == doc_tags::kFiscalSign && (!four || value != d.fiscalSign)) {
        fault(n, "the record's fiscal sign " + (four ? signText(value) : toHex(element.value())) +
                     " differs from the index entry's " + signText(d.fiscalSign));
      }
    }
  }

  void checkSign(uint32_t n, const DocDescriptor& d) {
    // checkSigns_ stays false off a board, without a key, or when the model data does not match,
    // so all those cases skip this check.
    if (!checkSigns_ || !doc_type::isKnown(d.type)) return;
    // A document of an earlier registration is rebuilt with the data of
    // that registration's own fiscalization document.
    if (!buildKnows(d.type) ||
        (d.regFdNumber != lastFiscalization_ && !buildKnows(doc_type::kFiscalization))) {
      // Types the build cannot rebuild are counted per type and reported once each by
      // reportUnknownKinds.
      ++unknownKinds_[d.type];
      return;
    }
    std::shared_ptr<BaseWorkDocument> document;
    // The result code goes into the fault; code 0 with a document means the document was rebuilt.
    const uint32_t code = archive_.loadDocument(n, document);
    if (code != 0 || !document) {
      fault(n, "the document cannot be rebuilt from its record (result code " +
                   std::to_string(code) + ")");
      return;
    }
    // The serial text comes from the rebuilt document's own model data.
    if (!document->verifySign(source_.deviceKey(), document->modelData().serialText())) {
      fault(n, "the fiscal sign " + signText(document->fiscalSign) +
                   " does not verify with the device key");
    }
    // What the internal storage must hold for this document.
    const Counters* counters = nullptr;
    // Cycle closes carry cycle totals, while fiscalizations and archive closes carry counters
    // since registration; checkStorage compares these with the internal-storage records.
    if (d.type == doc_type::kCycleClose && document->cycleTotals) {
      counters = &*document->cycleTotals;
    } else if ((d.type == doc_type::kFiscalization || d.type == doc_type::kArchiveClose) &&
               document->sinceRegistration) {
      counters = &*document->sinceRegistration;
    }
    if (counters) {
      storedCounters_[n] = counters->encode();
    } else if (d.type == doc_type::kFiscalization) {
      storedCounters_[n] = Counters{}.encode();  // the first one carries none: zeros
    }
  }

  void reportUnknownKinds() {
    // unknownKinds_ is an ordered map, so the warnings come out in ascending type order.
    for (const auto& [type, count] : unknownKinds_) {
      warn(0, "fiscal signs not checked: this build does not know document type " +
                  std::to_string(type) + " (" + std::to_string(count) +
                  (count == 1 ? " document)" : " documents)"));
    }
  }

  // The newest good index entry of a type; none when the archive has none.
  const DocDescriptor* newest(uint8_t type) const {
    // Walks backwards so that the first match is the newest; entries that are not good are
    // skipped.
    for (size_t i = entries_.size(); i-- > 0;) {
      if (good_[i] && entries_[i].type == type) return &entries_[i];
    }
    return nullptr;
  }

  // Each fixed slot is a copy of the index entry of the newest document of
  // its type.
  void checkSlots() {
    struct Fixed {
      ArchiveFile::Slot slot;
      uint8_t type;
      const char* name;
    };
    const Fixed fixed[] = {
        {ArchiveFile::Slot::lastCycleOpen, doc_type::kCycleOpen, "last-cycle-open"},
        {ArchiveFile::Slot::lastCycleClose, doc_type::kCycleClose, "last-cycle-close"},
        {ArchiveFile::Slot::lastFiscalization, doc_type::kFiscalization, "last-fiscalization"},
    };
    for (const Fixed& f : fixed) {
      DocDescriptor slot;
      // Each slot is checked on its own; an unreadable or damaged slot moves on to the next one.
      if (!archive_.readSlot(f.slot, slot)) {
        fault(0, std::string("the ") + f.name + " slot cannot be read");
        continue;
      }
      const DocDescriptor* expected = newest(f.type);
      // An empty slot is a fault only when the index holds a good document of its type, and the
      // fault is filed under the newest such document.
      if (slot.isEmpty()) {
        if (expected) {
          fault(expected->fdNumber, std::string("the ") + f.name + " slot is empty, but this " +
                                        kindName(f.type) + " is in the index");
        }
        continue;
      }
      if (!slot.headerCrcValid()) {
        fault(0, std::string("the ") + f.name + " slot is damaged (header CRC " +
                     hex4(slot.headerCrc) + ", the header gives " + hex4(slot.computeHeaderCrc()) +
                     ")");
        continue;
      }
      // A slot naming an in-range document whose entry failed is skipped, since that entry already
      // carries its fault.
      const bool inRange = slot.fdNumber > base_ && slot.fdNumber <= report_.lastNumber;
      const size_t at = inRange ? slot.fdNumber - base_ - 1 : 0;
      if (inRange && at < entries_.size() && !good_[at]) continue;  // reported with the entry
      if (!expected) {
        fault(0, std::string("the ") + f.name + " slot names document " +
                     std::to_string(slot.fdNumber) + ", but the archive has no " +
                     kindName(f.type));
      } else if (slot != *expected) {
        fault(expected->fdNumber, std::string("the ") + f.name + " slot (document " +
                                      std::to_string(slot.fdNumber) +
                                      ") differs from the index entry of this " + kindName(f.type));
      }
    }
  }

  void checkFiscalizationTable() {
    // Good fiscalization entries are collected in index order, which is number order.
    std::vector<uint32_t> indexed;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (good_[i] && entries_[i].type == doc_type::kFiscalization) {
        indexed.push_back(entries_[i].fdNumber);
      }
    }
    const uint8_t count = archive_.fiscalizationCount();
    // The table holds at most kFiscalizationTableSize numbers, so with more fiscalizations in the
    // index the expected count is that size.
    if (count != std::min<size_t>(indexed.size(), kFiscalizationTableSize)) {
      fault(0, "the fiscalization table counts " + std::to_string(count) +
                   " fiscalizations, the index holds " + std::to_string(indexed.size()));
    }
    // Positions are compared up to the smaller of the table count and the indexed list; table
    // entry i must be the i-th fiscalization. A failed read shows n as 0 in the message.
    for (uint8_t i = 0; i < count && i < indexed.size(); ++i) {
      uint32_t n = 0;
      if (!archive_.fiscalizationNumber(i, n) || n != indexed[i]) {
        fault(indexed[i], "fiscalization " + std::to_string(i + 1) + " of the table is document " +
                              std::to_string(n));
      }
    }
  }

  // The internal storage holds one record per fiscalization, cycle close
  // and archive close, in number order, with the same descriptor; records
  // of documents before this archive's first number came from earlier cards.
  void checkStorage() {
    std::vector<const DocDescriptor*> expected;
    // expected lists the good fiscalization, cycle-close and archive-close entries in number
    // order.
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint8_t t = entries_[i].type;
      if (good_[i] && (t == doc_type::kFiscalization || t == doc_type::kCycleClose ||
                       t == doc_type::kArchiveClose)) {
        expected.push_back(&entries_[i]);
      }
    }
    // A lock file means a rebuild is under way, so nothing is compared.
    if (InternalStorage::lockExists()) {
      warn(0,
           "the internal storage is being rebuilt (its lock file is there): the device rebuilds "
           "it at its next start; not compared");
      return;
    }
    uint64_t length = 0;
    if (!InternalStorage::length(length)) {
      // A missing storage file matters only when the archive has closing documents.
      if (!expected.empty()) {
        warn(0,
             "the internal storage is missing: the device rebuilds it from the archive at its "
             "next start; not compared");
      }
      return;
    }
    // A trailing fragment is a fault, but the whole records before it are still compared.
    if (length % InternalStorage::kRecordSize != 0) {
      fault(0, "the internal storage ends in a fragment of " +
                   std::to_string(length % InternalStorage::kRecordSize) +
                   " bytes (not a whole record)");
    }
    auto file = platform::env().open(paths::kInternalStorage, platform::OpenMode::Read);
    if (!file) {
      fault(0, "the internal storage cannot be read");
      return;
    }
    const uint64_t records = length / InternalStorage::kRecordSize;
    size_t next = 0;        // the next expected archive document
    uint32_t previous = 0;  // the number of the previous record
    // A merge walk: storage records and expected entries both rise in number. next skips past
    // archive documents the storage lacks, and each one is reported by missing(). With expected
    // documents 10, 20 and 30 and storage records 10 and 30, document 20 is reported missing.
    for (uint64_t k = 0; k < records; ++k) {
      Bytes bytes(InternalStorage::kRecordSize, '\0');
      if (file->readAt(k * InternalStorage::kRecordSize, bytes.data(), bytes.size()) !=
          bytes.size()) {
        fault(0, "the internal storage cannot be read at record " + std::to_string(k + 1));
        return;
      }
      DocDescriptor d;
      d.decode(std::string_view(bytes).substr(0, DocDescriptor::kSize));
      const std::string which = "internal-storage record " + std::to_string(k + 1);
      // A record not above its predecessor is a fault and does not update previous, so the next
      // record is compared with the last one that was in order.
      if (k > 0 && d.fdNumber <= previous) {
        fault(d.fdNumber,
              which + " is out of order (it follows document " + std::to_string(previous) + ")");
        continue;
      }
      previous = d.fdNumber;
      // Records at or below base_ are checked only for their order.
      if (d.fdNumber <= base_) continue;  // kept from an earlier card
      while (next < expected.size() && expected[next]->fdNumber < d.fdNumber) {
        missing(*expected[next++]);
      }
      // A storage record with no matching archive document does not move next on.
      if (next == expected.size() || expected[next]->fdNumber != d.fdNumber) {
        fault(d.fdNumber, which + " has no " + kindName(d.type) + " in the archive");
        continue;
      }
      const DocDescriptor& archived = *expected[next++];
      if (d != archived) {
        fault(d.fdNumber, which + " holds a descriptor that differs from the index entry");
        continue;
      }
      Counters counters;
      counters.decode(std::string_view(bytes).substr(DocDescriptor::kSize));
      const auto held = storedCounters_.find(d.fdNumber);
      // Counters are compared only when checkSign stored them for this number; without sign checks
      // there is nothing to compare.
      if (held != storedCounters_.end() && counters.encode() != held->second) {
        fault(d.fdNumber, which + " holds counters that differ from the document's");
      }
    }
    // Records the storage lacks only at its end are what a power cut between
    // a closing document's commit and its storage record leaves: the device
    // appends them from the archive at its next start.
    while (next < expected.size()) {
      const DocDescriptor& d = *expected[next++];
      warn(d.fdNumber, "no internal-storage record yet for this " + kindName(d.type) +
                           ": the device appends it at its next start");
    }
  }

  void missing(const DocDescriptor& d) {
    fault(d.fdNumber, "no internal-storage record for this " + kindName(d.type));
  }

  Inspection& source_;
  ArchiveFile& archive_;
  VerifyReport& report_;
  // Document n sits at entries_[n - base_ - 1].
  uint32_t base_ = 0;
  DocDescriptor last_;
  // The archive file size, set in walkIndex before the records are checked.
  uint64_t size_ = 0;
  std::vector<DocDescriptor> entries_;
  std::vector<bool> good_;  // entries whose header checks
  bool checkSigns_ = false;
  uint32_t lastFiscalization_ = 0;
  // How many documents of each type this build could not rebuild.
  std::map<uint8_t, uint32_t> unknownKinds_;
  std::map<uint32_t, Bytes> storedCounters_;  // the counters a closing document carries
};

}  // namespace

VerifyReport verify(Inspection& source) {
  VerifyReport report;
  // The Verifier writes into report, which is returned after run.
  Verifier(source, report).run();
  return report;
}

int printVerifyReport(Inspection& source, const VerifyReport& report, std::ostream& out,
                      bool json) {
  if (json) {
    JsonWriter w;
    w.beginObject()
        .key("ok")
        .boolean(report.ok())
        .field("baseNumber", report.baseNumber)
        .field("lastNumber", report.lastNumber)
        .field("documents", report.documents);
    // Faults and warnings are written in the same shape; number is left out for archive-wide
    // findings, whose number is 0.
    for (const auto& [name, list] :
         {std::pair{"faults", &report.faults}, std::pair{"warnings", &report.warnings}}) {
      w.key(name).beginArray();
      for (const Finding& f : *list) {
        w.beginObject();
        if (f.number) w.field("number", f.number);
        w.field("what", f.what).endObject();
      }
      w.endArray();
    }
    writeNotes(w, source);
    out << w.endObject().text() << "\n";
    return report.ok() ? kExitOk : kExitFaults;
  }
  // lastNumber 0 covers both an empty archive and a range that could not be read.
  if (report.lastNumber == 0) {
    out << "The archive holds no documents.\n";
  } else {
    out << "Checked " << report.documents << " documents, " << report.baseNumber + 1 << " to "
        << report.lastNumber << ".\n";
  }
  for (const Finding& f : report.faults) {
    out << "FAULT";
    if (f.number) out << " document " << f.number;
    out << ": " << f.what << "\n";
  }
  for (const Finding& f : report.warnings) {
    out << "WARNING";
    if (f.number) out << " document " << f.number;
    out << ": " << f.what << "\n";
  }
  // The summary gives a fault count only when ok() is false; the warning count is added in either
  // case.
  if (report.ok()) {
    out << "Everything checks";
  } else {
    out << report.faults.size() << (report.faults.size() == 1 ? " fault" : " faults");
  }
  if (!report.warnings.empty()) {
    out << " (" << report.warnings.size()
        << (report.warnings.size() == 1 ? " warning)" : " warnings)");
  }
  out << ".\n";
  return report.ok() ? kExitOk : kExitFaults;
}

// ---- the command line ----------------------------------------------------------

void printUsage(std::ostream& out) {
  // Printed to out for -h or --help.
  out << "usage: okta-archive BOARD_OR_FILE COMMAND [--json]\n"
         "\n"
         "BOARD_OR_FILE is a board directory (as okta-sim keeps it) or one archive\n"
         "file copied off a card. Nothing is ever written to it.\n"
         "\n"
         "commands:\n"
         "  list       one line per stored document\n"
         "  show N     document N: its index entry and its stored record\n"
         "  counters   cycle counters, counters since registration, archive totals\n"
         "  verify     check the index, the records, the fiscal signs and the\n"
         "             internal storage\n"
         "\n"
         "  --json     one JSON object on standard output\n"
         "\n"
         "exit status: 0 fine, 1 faults found (or no such document), 2 usage error,\n"
         "3 the board or file cannot be opened\n";
}

bool parseArguments(const std::vector<std::string>& args, Options& out, std::string& error) {
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    // Options may come anywhere among the positionals; a lone "-" is not an option and counts as
    // positional.
    if (a == "--json") {
      out.json = true;
    } else if (a == "-h" || a == "--help") {
      out.help = true;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  // Help takes priority over every other check, even over missing arguments.
  if (out.help) return true;
  if (positional.size() < 2) {
    error =
        positional.empty() ? "a board directory or archive file is needed" : "a command is needed";
    return false;
  }
  out.target = positional[0];
  out.command = positional[1];
  // show takes the document number as a third positional; every other command takes exactly two.
  const size_t wanted = out.command == "show" ? 3 : 2;
  // The command is checked before the argument count, so an unknown command is reported as such
  // even with extra arguments.
  if (out.command != "list" && out.command != "show" && out.command != "counters" &&
      out.command != "verify") {
    error = "unknown command " + out.command;
    return false;
  }
  if (positional.size() < wanted) {
    error = "show needs a document number";
    return false;
  }
  if (positional.size() > wanted) {
    error = "unexpected argument " + positional[wanted];
    return false;
  }
  if (out.command == "show") {
    const std::string& text = positional[2];
    uint64_t n = 0;
    // Only digits are allowed, and at most ten of them, so stoull cannot overflow; the UINT32_MAX
    // check then refuses values such as 4294967296, and zero is refused too.
    const bool digits =
        !text.empty() && text.size() <= 10 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) n = std::stoull(text);
    if (!digits || n == 0 || n > UINT32_MAX) {
      error = "the document number must be from 1 to 4294967295, not " + text;
      return false;
    }
    out.number = static_cast<uint32_t>(n);
  }
  return true;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string error;
  if (!parseArguments(args, options, error)) {
    err << "okta-archive: " << error << "\n"
        << "usage: okta-archive BOARD_OR_FILE list|show N|counters|verify [--json]"
           " (--help tells more)\n";
    return kExitUsage;
  }
  if (options.help) {
    printUsage(out);
    return kExitOk;
  }
  // source must outlive the command, because its destructor restores the platform environment.
  auto source = Inspection::open(options.target, error);
  if (!source) {
    err << "okta-archive: " << error << "\n";
    return kExitCannotOpen;
  }
  // In JSON mode the commands carry the notes in their answer, so they are not repeated on err.
  if (!options.json) {
    for (const std::string& note : source->notes()) err << "okta-archive: " << note << "\n";
  }
  if (options.command == "list") return listDocuments(*source, out, options.json);
  if (options.command == "show") {
    return showDocument(*source, options.number, out, err, options.json);
  }
  if (options.command == "counters") return showCounters(*source, out, options.json);
  // Any command that gets this far is verify, since parseArguments accepts only these four.
  return printVerifyReport(*source, verify(*source), out, options.json);
}

}  // namespace host::archive_inspect
