/*
 * Implements the tax entry held as its raw 32-byte stored form. Kind and rate share the
 * little-endian word at bytes 0-1 under bit masks, and the name fills bytes 2-31. taxOf turns an
 * amount into its tax according to the kind, and printedName gives the entry's label. Both TLV
 * readers go through readTlv, which first resets the entry to not set. readTlv accepts the amount
 * element only when the caller passes somewhere to store it.
 */
#include "config/tax_entry.h"

#include <algorithm>

#include "encoding/cp866.h"

TaxEntry TaxEntry::fromStored(std::string_view stored) {
  TaxEntry e;
  // Copies at most 32 bytes. Clearing the last byte afterwards keeps every copy alike and limits a
  // name read back to 29 bytes.
  std::copy_n(stored.begin(), std::min(stored.size(), kSize), e.raw_.begin());
  e.raw_[kSize - 1] = 0;
  return e;
}

TaxEntry TaxEntry::notSet() {
  TaxEntry e;
  e.setKind(kKindNotSet);
  return e;
}

void TaxEntry::setRate(uint16_t value) {
  // Masking keeps the kind bits: kind 2 with rate 2000 gives the word 0x8000 | 0x07D0 = 0x87D0.
  setWord(static_cast<uint16_t>((word() & 0xC000) | (value & 0x3FFF)));
}

void TaxEntry::setKind(uint8_t value) {
  setWord(static_cast<uint16_t>((word() & 0x3FFF) | ((value & 0x03) << 14)));
}

bool TaxEntry::setName(std::string_view name) {
  // Clearing comes before the length check, so a refused name leaves the name empty rather than
  // keeping the old one.
  std::fill(raw_.begin() + kNameOffset, raw_.end(), 0);
  if (name.empty() || name.size() > kNameSize) return false;
  std::copy(name.begin(), name.end(), raw_.begin() + kNameOffset);
  return true;
}

std::string_view TaxEntry::nameText() const {
  const char* begin = reinterpret_cast<const char*>(raw_.data()) + kNameOffset;
  size_t n = 0;
  while (n < kNameSize && begin[n] != '\0') ++n;
  return std::string_view(begin, n);
}

bool TaxEntry::isValid() const {
  return rate() <= kMaxRate && kind() != kKindNotSet && !nameText().empty();
}

Decimal TaxEntry::taxOf(Decimal amount) const {
  Decimal tax(amount.divisor());
  // The zero result keeps the amount's divisor.
  if (!isValid() || amount.mantissa() <= 0) return tax;
  if (rate() == 0) return amount;
  const double r = rateDecimal().toDouble();
  switch (kind()) {
    case kKindAmount:
      return amount;
    case kKindIncluded: {
      // The coefficient is rounded to four digits first, as the tax tables
      // of the trade do: 599.99 at 20 % gives 100.02, not 100.00.
      const Decimal k(10000, r / (r + 100.0));
      tax.setFromDouble(amount.toDouble() * k.toDouble());
      return tax;
    }
    case kKindAdded:
      // Example: 20.00 % of 100.00 gives 20 * 100 / 100 = 20.00.
      tax.setFromDouble(r * amount.toDouble() / 100.0);
      return tax;
    default:
      return tax;
  }
}

// An entry without a name cannot tax anything, but it still has a label:
// its rate ("НАЛОГ 18.00%"). Only an impossible rate or an unset kind leave
// the label empty, so a half-configured entry never prints as a blank line.
Bytes TaxEntry::printedName() const {
  if (rate() > kMaxRate || kind() == kKindNotSet) return {};
  const std::string_view name = nameText();
  if (!name.empty()) return Bytes(name);
  return toCp866("НАЛОГ ") + rateDecimal().toString() + "%";
}

Tlv TaxEntry::toTlv(size_t index) const {
  if (index >= kEntries) return Tlv();
  TlvList items{Tlv(kTagKind, kind()), Tlv(kTagRate, rate()), Tlv(kTagName, nameText())};
  return Tlv(static_cast<uint16_t>(kTagFirst + index), items);
}

Tlv TaxEntry::toTlvWithAmount(size_t index, Decimal amount) const {
  if (index >= kEntries) return Tlv();
  TlvList items{Tlv(kTagKind, kind()), Tlv(kTagRate, rate()), Tlv(kTagName, nameText()),
                Tlv(kTagAmount, static_cast<uint64_t>(amount.mantissa()))};
  return Tlv(static_cast<uint16_t>(kTagFirst + index), items);
}

bool TaxEntry::fromTlv(const Tlv& element, size_t& index) {
  return readTlv(element, index, nullptr);
}

bool TaxEntry::fromTlvWithAmount(const Tlv& element, size_t& index, Decimal& amount) {
  // When no amount element is present, the amount stays zero kopecks.
  amount = Decimal(100, int64_t{0});
  return readTlv(element, index, &amount);
}

bool TaxEntry::readTlv(const Tlv& element, size_t& index, Decimal* amount) {
  if (element.tag() < kTagFirst || element.tag() > kTagLast) return false;
  // The index is set before parsing, so the caller has it even when parsing fails.
  index = element.tag() - kTagFirst;
  *this = notSet();
  bool complete = false;
  const TlvList items = element.toList(&complete);
  if (!complete) return false;
  for (const Tlv& item : items) {
    switch (item.tag()) {
      case kTagKind:
        setKind(item.toByte());
        break;
      case kTagRate:
        setRate(item.toU16());
        break;
      case kTagName:
        setName(item.value());
        break;
      case kTagAmount:
        // Through fromTlv, an amount element makes the whole read fail.
        if (!amount) return false;
        *amount = Decimal(100, static_cast<int64_t>(item.toUnsigned()));
        break;
      default:
        return false;
    }
  }
  return true;
}
