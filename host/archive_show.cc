// show: document N's index entry and its stored record, element by element,
// each known tag by name with its value decoded, containers nested.
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

#include "encoding/bytes.h"
#include "host/archive_common.h"

namespace host::archive_inspect {

using namespace archive_layout;

namespace {

// How a known tag's value is decoded. Each kind accepts only the value lengths decode checks for
// it; a value of any other length is shown as raw hex with the reason.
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

// One row of kTags: the element's tag, the name shown for it, and how its value is read.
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

// A linear search that returns the first row with the tag. It returns nullptr for a tag not in
// kTags, which the printers then show as an unknown tag in hex.
const TagInfo* findTag(uint16_t tag) {
  for (const TagInfo& info : kTags) {
    if (info.tag == tag) return &info;
  }
  return nullptr;
}

// One stored element as the tool shows it.
struct Element {
  // Form raw covers two cases: a tag not in kTags, and a known tag whose value does not fit its
  // kind. Text and quantity values end up as text. Number, sign, money, time and rate values end
  // up as number.
  enum class Form { raw, text, number, container };
  const TagInfo* info = nullptr;  // none for an unknown tag
  Form form = Form::raw;
  uint64_t number = 0;  // Form::number
  std::string shown;    // the value as a person reads it (UTF-8)
  std::string problem;  // why a known tag is shown raw
  TlvList children;     // Form::container
};

// Every kind but text and container tests the value length first. A failed test breaks out of the
// switch to the "unexpected length" problem. For example, a 3-byte money value is read, but a
// 3-byte number goes raw with "unexpected length 3".
Element decode(const Tlv& element) {
  Element e;
  e.info = findTag(element.tag());
  const size_t length = element.value().size();
  // An unknown tag leaves form raw and problem empty; the printers tell this case apart by the
  // null info.
  if (!e.info) return e;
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
      // Plain numbers must have a standard integer width. Money accepts any width from 1 to 8
      // bytes.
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
        // A time wider than 32 bits is printed as plain seconds, because localTime takes a
        // uint32_t.
        const uint64_t t = element.toU32OrU64();
        numeric(t, t > UINT32_MAX ? std::to_string(t) : localTime(static_cast<uint32_t>(t)));
        return e;
      }
      break;
    case ValueKind::quantity:
      // Up to 9 bytes: one byte for the digit count, then a mantissa of at most 8 bytes.
      if (length >= 1 && length <= 9) {
        e.form = Element::Form::text;
        e.shown = element.toDecimal().toString();
        return e;
      }
      break;
    case ValueKind::rate:
      if (length == 2) {
        const uint16_t r = element.toU16();
        // A rate is in hundredths like kopecks, so it is formatted as money and then given a
        // percent sign.
        numeric(r, money(r) + "%");
        return e;
      }
      break;
    case ValueKind::container: {
      // toList sets found when the value parses as nested elements. An empty value is taken as an
      // empty container, not as damage.
      bool found = false;
      e.children = element.toList(&found);
      if (found || length == 0) {
        e.form = Element::Form::container;
        return e;
      }
      // The partial children are dropped, so a container that does not parse is shown raw and
      // never half-nested.
      e.children.clear();
      e.problem = "not a list of elements";
      return e;
    }
  }
  e.problem = "unexpected length " + std::to_string(length);
  return e;
}

// Text form of one element; containers recurse with two more spaces of indent per level.
void printElement(std::ostream& out, const Tlv& element, size_t indent) {
  const Element e = decode(element);
  out << std::string(indent, ' ') << element.tag() << ' ';
  if (!e.info) {
    out << "unknown tag, " << element.value().size() << " bytes: " << toHex(element.value())
        << "\n";
    return;
  }
  out << e.info->name << ":";
  switch (e.form) {
    case Element::Form::raw:
      out << " " << toHex(element.value()) << " (" << e.problem << ")\n";
      return;
    case Element::Form::text:
    case Element::Form::number:
      out << " " << e.shown << "\n";
      return;
    case Element::Form::container:
      out << "\n";
      for (const Tlv& child : e.children) printElement(out, child, indent + 2);
      return;
  }
}

// JSON form of one element, nested the same way as printElement. An unknown tag gets hex but no
// name and no problem.
Json elementJson(const Tlv& element) {
  const Element e = decode(element);
  Json j = {{"tag", element.tag()}};
  if (e.info) j["name"] = e.info->name;
  j["length"] = element.value().size();
  switch (e.form) {
    case Element::Form::raw:
      j["hex"] = toHex(element.value());
      if (!e.problem.empty()) j["problem"] = e.problem;
      break;
    case Element::Form::text:
      j["value"] = e.shown;
      break;
    case Element::Form::number:
      j["value"] = e.number;
      // "text" is added only when the readable form differs from the bare digits. That is the case
      // for a money amount, a fiscal sign or a time, but not for a plain count.
      if (e.shown != std::to_string(e.number)) j["text"] = e.shown;
      break;
    case Element::Form::container: {
      Json children = Json::array();
      for (const Tlv& child : e.children) children.push_back(elementJson(child));
      j["elements"] = std::move(children);
      break;
    }
  }
  return j;
}

// Every field of the index entry, plus whether its header CRC matches.
Json descriptorJson(const DocDescriptor& d) {
  return {{"type", d.type},
          {"typeName", typeTitle(d.type)},
          {"fdNumber", d.fdNumber},
          {"dateTime", d.dateTime},
          {"time", localTime(d.dateTime)},
          {"cycle", d.cycleNumber},
          {"fiscalSign", d.fiscalSign},
          {"cashier", d.cashierNumber},
          {"recordSize", d.recordSize},
          {"recordOffset", d.recordOffset},
          {"recordCrc", d.recordCrc},
          {"regFdNumber", d.regFdNumber},
          {"headerCrc", d.headerCrc},
          {"headerCrcValid", d.headerCrcValid()}};
}

}  // namespace

// Prints document N's index entry, then walks its stored record. The exit status is kExitFaults
// when the number is outside the archive, when its slot is blank, or when its record cannot be
// read. A record that is damaged part-way still exits kExitOk.
int showDocument(Inspection& source, uint32_t number, std::ostream& out, std::ostream& err,
                 bool json) {
  ArchiveFile& archive = source.archive();
  const Range range = documentRange(archive);
  DocDescriptor d;
  // The archive holds base+1 through last. For base 100 and last 150, numbers 101 to 150 are
  // looked up and 100 or 151 are refused. readEntry is only reached for numbers in range.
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
  if (isBlank(d)) {
    err << "okta-archive: document " << number << " has no index entry (its slot is empty)\n";
    return kExitFaults;
  }
  Bytes record;
  // A zero size, or an offset before kDataOffset, counts as unreadable without touching the file.
  // Otherwise the whole record must lie within the archive.
  const bool placed = d.recordSize > 0 && d.recordOffset >= kDataOffset &&
                      source.readArchive(d.recordOffset, d.recordSize, record);
  // An unplaced record gets an empty walk, and the code below reads the walk only when placed is
  // true.
  const RecordWalk walk = placed ? walkRecord(record) : RecordWalk{};
  const bool headerOk = d.headerCrcValid();

  if (json) {
    Json answer = {{"number", number}, {"descriptor", descriptorJson(d)}};
    if (placed) {
      Json elements = Json::array();
      for (const Tlv& element : walk.elements) elements.push_back(elementJson(element));
      // record[0] is the stored record's type byte. It exists because placed requires recordSize >
      // 0.
      Json stored = {{"type", static_cast<uint8_t>(record[0])}, {"elements", std::move(elements)}};
      // A damagedAt of zero means the walk reached the end of the record. Any other value is the
      // byte offset of the element that overran.
      if (walk.damagedAt) stored["damagedAt"] = walk.damagedAt;
      answer["record"] = std::move(stored);
    } else {
      answer["problem"] = "the record cannot be read";
    }
    answer["notes"] = notesJson(source);
    writeJson(out, answer);
    return placed ? kExitOk : kExitFaults;
  }

  out << "Document " << number << ": " << typeTitle(d.type) << " (type " << unsigned{d.type}
      << ")\n";
  auto line = [&](const char* label, const std::string& value) {
    out << "  " << padRight(label, 22) << value << "\n";
  };
  // The entry's own number is printed only when it disagrees with the slot it was read from.
  if (d.fdNumber != number) line("number in the entry", std::to_string(d.fdNumber));
  line("date and time", localTime(d.dateTime));
  line("cycle", std::to_string(d.cycleNumber));
  line("fiscal sign", signText(d.fiscalSign));
  line("cashier", std::to_string(d.cashierNumber));
  line("record", std::to_string(d.recordSize) + " bytes at offset " +
                     std::to_string(d.recordOffset) + ", CRC " + hex4(d.recordCrc));
  line("registration document", std::to_string(d.regFdNumber));
  // On a mismatch, the CRC recomputed from the header is shown beside the stored one.
  line("header CRC", hex4(d.headerCrc) + (headerOk ? " (correct)"
                                                   : " (wrong: the header gives " +
                                                         hex4(d.computeHeaderCrc()) + ")"));
  // The entry has already been printed, so a reader still sees where the unreadable record was
  // supposed to lie.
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

}  // namespace host::archive_inspect
