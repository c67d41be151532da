/*
 * Reads and writes tag-length-value elements: a 4-byte header holding a little-endian 16-bit tag
 * and length, then the value bytes. Setters store numbers at fixed widths or as their shortest
 * little-endian bytes, a decimal as one digits byte before its mantissa, and a list as its encoded
 * elements. Getters reverse them and report a wrong length through the optional flag. Nested lists
 * and maps are parsed by cutting elements off the front with decodeFirst until the bytes run out
 * or one fails.
 */
#include "encoding/tlv.h"

namespace {

constexpr size_t kHeader = 4;

void setFlag(bool* found, bool value) {
  if (found) *found = value;
}

// The 64-bit value little-endian without its trailing zero bytes, at least
// one byte.
Bytes shortestUnsigned(uint64_t v) {
  Bytes out;
  // The loop runs at least once, so 0 gives one zero byte and 0x0102 gives 02 01.
  do {
    out.push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v != 0);
  return out;
}

// Reads up to 8 bytes of `bytes` from `offset` as a zero-extended u64.
uint64_t zeroExtended(std::string_view bytes, size_t offset) {
  uint64_t v = 0;
  // Missing bytes read as zero and bytes past the eighth are ignored: 01 02 03 gives 0x030201.
  for (size_t i = 0; i < 8 && offset + i < bytes.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return v;
}

// The shared loop of toList and toMap: calls keep(element) for each valid
// element; returns true when every byte was consumed.
template <typename Keep>
bool parseElements(std::string_view rest, Keep keep) {
  while (!rest.empty()) {
    Tlv element;
    // A short header or value ends the parse with false; elements kept before it stay.
    if (!element.decodeFirst(rest)) return false;
    if (element.isValid()) keep(std::move(element));
  }
  return true;
}

}  // namespace

Tlv::Tlv(uint16_t tag, uint8_t value) : tag_(tag) {
  setByte(value);
}
Tlv::Tlv(uint16_t tag, uint16_t value) : tag_(tag) {
  setU16(value);
}
Tlv::Tlv(uint16_t tag, uint32_t value) : tag_(tag) {
  setU32(value);
}
Tlv::Tlv(uint16_t tag, uint64_t value) : tag_(tag) {
  setUnsigned(value);
}
Tlv::Tlv(uint16_t tag, Decimal value) : tag_(tag) {
  setDecimal(value);
}
Tlv::Tlv(uint16_t tag, std::string_view value) : tag_(tag), value_(value) {}
Tlv::Tlv(uint16_t tag, const TlvList& list) : tag_(tag) {
  setList(list);
}

void Tlv::setByte(uint8_t value) {
  value_.assign(1, static_cast<char>(value));
}

void Tlv::setU16(uint16_t value) {
  value_.clear();
  le::put<uint16_t>(value_, value);
}

void Tlv::setU32(uint32_t value) {
  value_.clear();
  le::put<uint32_t>(value_, value);
}

void Tlv::setUnsigned(uint64_t value) {
  value_ = shortestUnsigned(value);
}

void Tlv::setDecimal(Decimal value) {
  // A negative mantissa has its top byte set and so keeps all 8 bytes.
  value_.assign(1, static_cast<char>(value.digits()));
  // 1.50 at divisor 100 becomes 02 96: two digits, then mantissa 150.
  value_ += shortestUnsigned(static_cast<uint64_t>(value.mantissa()));
}

void Tlv::setValue(std::string_view value) {
  value_.assign(value);
}

void Tlv::setList(const TlvList& list) {
  value_ = list.encode();
}

uint8_t Tlv::toByte(bool* found) const {
  setFlag(found, value_.size() == 1);
  return value_.size() == 1 ? static_cast<uint8_t>(value_[0]) : 0;
}

uint16_t Tlv::toU16(bool* found) const {
  setFlag(found, value_.size() == 2);
  return value_.size() == 2 ? le::get<uint16_t>(value_, 0) : 0;
}

uint32_t Tlv::toU32(bool* found) const {
  setFlag(found, value_.size() == 4);
  return value_.size() == 4 ? le::get<uint32_t>(value_, 0) : 0;
}

uint64_t Tlv::toU64(bool* found) const {
  setFlag(found, value_.size() == 8);
  return value_.size() == 8 ? le::get<uint64_t>(value_, 0) : 0;
}

// Any length but 4 goes to toU64, which yields 0 and a false flag unless the length is 8.
uint64_t Tlv::toU32OrU64(bool* found) const {
  if (value_.size() == 4) return toU32(found);
  return toU64(found);
}

uint64_t Tlv::toUnsigned() const {
  return zeroExtended(value_, 0);
}

Decimal Tlv::toDecimal() const {
  Decimal d;
  // An empty value gives 0 with divisor 1; the mantissa comes from at most 8 bytes after the
  // digits byte.
  d.setDigits(value_.empty() ? 0 : static_cast<uint8_t>(value_[0]));
  d.setMantissa(static_cast<int64_t>(zeroExtended(value_, 1)));
  return d;
}

TlvList Tlv::toList(bool* found) const {
  TlvList list;
  setFlag(found, false);
  if (!isValid()) return list;
  const bool complete = parseElements(value_, [&](Tlv&& e) { list.add(std::move(e)); });
  // The flag needs the whole value consumed and at least one element kept; a partly parsed list is
  // still returned.
  setFlag(found, complete && !list.empty());
  return list;
}

TlvMap Tlv::toMap(bool* found) const {
  TlvMap map;
  setFlag(found, false);
  if (!isValid()) return map;
  const bool complete = parseElements(value_, [&](Tlv&& e) {
    const uint16_t tag = e.tag();
    map.try_emplace(tag, std::move(e));  // the first occurrence wins
  });
  setFlag(found, complete && !map.empty());
  return map;
}

Bytes Tlv::encode() const {
  Bytes out;
  encodeTo(out);
  return out;
}

void Tlv::encodeTo(Bytes& out) const {
  // Writes nothing for an element isValid rejects, so a list leaves it out of its encoding.
  if (!isValid()) return;
  le::put<uint16_t>(out, tag_);
  le::put<uint16_t>(out, length());
  out += value_;
}

bool Tlv::decodeExact(std::string_view bytes) {
  tag_ = 0;
  value_.clear();
  if (bytes.size() < kHeader) return false;
  tag_ = le::get<uint16_t>(bytes, 0);
  const size_t length = le::get<uint16_t>(bytes, 2);
  // Any length mismatch fails; the tag already read stays set while the value stays empty.
  if (length + kHeader != bytes.size()) return false;
  value_.assign(bytes.substr(kHeader));
  return true;
}

bool Tlv::decodeFirst(std::string_view& bytes) {
  tag_ = 0;
  value_.clear();
  if (bytes.size() < kHeader) return false;
  const size_t length = le::get<uint16_t>(bytes, 2);
  // The tag is set and bytes advanced only after the whole element is known to be present, so a
  // failed call leaves the input as it was.
  if (bytes.size() < kHeader + length) return false;
  tag_ = le::get<uint16_t>(bytes, 0);
  value_.assign(bytes.substr(kHeader, length));
  bytes.remove_prefix(kHeader + length);
  return true;
}

bool Tlv::decodeFirst(Bytes& bytes) {
  std::string_view rest(bytes);
  if (!decodeFirst(rest)) return false;
  // Removes just the consumed prefix, the original size minus what remains.
  bytes.erase(0, bytes.size() - rest.size());
  return true;
}

Bytes TlvList::encode() const {
  Bytes out;
  encodeTo(out);
  return out;
}

void TlvList::encodeTo(Bytes& out) const {
  for (const Tlv& item : items_) item.encodeTo(out);
}
