// Tag-length-value elements: the form of every structured datum the host
// sends, the documents store and the counters exchange.
//
// Wire form of one element: u16 tag, u16 value length L, L value bytes, all
// little-endian. An element is valid when its tag is not 0 and its value is
// shorter than 65535 bytes; only valid elements are encoded or collected
// into lists and maps. A container element's value is the concatenated wire
// form of the elements it holds, which gives nesting.
//
// Nothing here raises: damaged input makes the decoders return false and the
// list parsers return what they read before the damage with `found` false.
// Readers that take a found flag accept a null pointer when the caller does
// not care.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/bytes.h"
#include "encoding/decimal.h"

class Tlv;
class TlvList;
// At most one element per tag; the parsers keep the first occurrence.
using TlvMap = std::map<uint16_t, Tlv>;

class Tlv {
 public:
  // Tag 0, empty value (not valid).
  Tlv() = default;
  // Each constructor picks the value form; the matching reader reads it back.
  // The integer forms are distinct types on purpose: a plain int literal is
  // ambiguous and must say which width it means.
  Tlv(uint16_t tag, uint8_t value);           // 1 byte
  Tlv(uint16_t tag, uint16_t value);          // 2 bytes
  Tlv(uint16_t tag, uint32_t value);          // 4 bytes
  Tlv(uint16_t tag, uint64_t value);          // shortest unsigned form, 1 to 8 bytes
  Tlv(uint16_t tag, Decimal value);           // digit count, then the mantissa's shortest form
  Tlv(uint16_t tag, std::string_view value);  // bytes or text as given (texts are CP866)
  Tlv(uint16_t tag, const TlvList& list);     // container: wire forms of the valid elements

  uint16_t tag() const { return tag_; }
  void setTag(uint16_t tag) { tag_ = tag; }
  // The value length as u16 (meaningful for valid elements).
  uint16_t length() const { return static_cast<uint16_t>(value_.size()); }
  const Bytes& value() const { return value_; }
  bool isValid() const { return tag_ != 0 && value_.size() < 0xFFFF; }

  // Value setters: replace the value in the given form, keep the tag.
  void setByte(uint8_t value);
  void setU16(uint16_t value);
  void setU32(uint32_t value);
  void setUnsigned(uint64_t value);  // shortest form
  void setDecimal(Decimal value);
  void setValue(std::string_view value);
  void setList(const TlvList& list);

  // Fixed-width readers: the value when it has exactly that many bytes
  // (found true), otherwise 0 (found false).
  uint8_t toByte(bool* found = nullptr) const;
  uint16_t toU16(bool* found = nullptr) const;
  uint32_t toU32(bool* found = nullptr) const;
  uint64_t toU64(bool* found = nullptr) const;
  // A 4-byte or an 8-byte value; otherwise 0 (found false).
  uint64_t toU32OrU64(bool* found = nullptr) const;
  // Any value zero-extended to 8 bytes (longer values: their first 8 bytes);
  // the reader of the shortest unsigned form. Empty gives 0.
  uint64_t toUnsigned() const;
  // The value zero-extended to 9 bytes: digit count, then the mantissa.
  // Empty gives digits 0, mantissa 0.
  Decimal toDecimal() const;
  // The value parsed as a sequence of elements. Tag-0 elements are dropped.
  // found: all bytes were consumed and at least one element was kept. On
  // damage, the elements before it (found false). An invalid container gives
  // an empty result.
  TlvList toList(bool* found = nullptr) const;
  // As toList, indexed by tag; a repeated tag keeps its first element.
  TlvMap toMap(bool* found = nullptr) const;

  // Wire form; empty when the element is not valid.
  Bytes encode() const;
  // Appends the wire form (nothing when not valid).
  void encodeTo(Bytes& out) const;

  // The bytes must hold exactly one element. On a length mismatch: false,
  // the tag read stays and the value is empty. Fewer than 4 bytes: false,
  // tag 0.
  bool decodeExact(std::string_view bytes);
  // Takes the first element off the front of `bytes`. When it is incomplete:
  // false, this element is left empty (tag 0) and `bytes` unchanged.
  bool decodeFirst(Bytes& bytes);
  bool decodeFirst(std::string_view& bytes);

  bool operator==(const Tlv& other) const = default;

 private:
  uint16_t tag_ = 0;
  Bytes value_;
};

// An ordered sequence of elements. It may hold invalid elements; its wire
// form skips them.
class TlvList {
 public:
  using value_type = Tlv;
  using iterator = std::vector<Tlv>::iterator;
  using const_iterator = std::vector<Tlv>::const_iterator;

  TlvList() = default;
  TlvList(std::initializer_list<Tlv> items) : items_(items) {}

  void add(Tlv item) { items_.push_back(std::move(item)); }
  void push_back(Tlv item) { items_.push_back(std::move(item)); }
  void clear() { items_.clear(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Tlv& operator[](size_t i) const { return items_[i]; }
  Tlv& operator[](size_t i) { return items_[i]; }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::vector<Tlv>& items() const { return items_; }

  // Concatenated wire forms of the valid elements.
  Bytes encode() const;
  void encodeTo(Bytes& out) const;

  bool operator==(const TlvList& other) const = default;

 private:
  std::vector<Tlv> items_;
};
