// One item line of a receipt (what was sold, at which price and quantity, in
// which section, under which tax and with which discount) and the free text
// line the host may place between items.
//
// An item computes its own amounts: price times quantity rescaled to the
// price's kopecks, the discount, the sum that the receipt totals and the tax
// of that sum. It knows its stored form (the 11059 container the archive
// keeps), how to read that form back, and its printed form.
//
// An item read back from its record is not computed again: the rounding
// setting may have changed since, and a copy has to say what the original
// said. It keeps the stored sum, tax amount, discount amount and discount
// title and answers and prints from them.
//
// The section, tax and discount references point at records the receipt
// owns for its lifetime; the item never looks them up itself, and copying an
// item copies the references, not the records. They are shared pointers so
// that an item can never outlive the record it names.
//
// Items are plain values used by the core thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/discount.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "encoding/bytes.h"
#include "encoding/decimal.h"
#include "encoding/tlv.h"

// Tags of an item's stored and host forms.
namespace item_tags {
inline constexpr uint16_t kItem = 11059;  // the container
inline constexpr uint16_t kQuantity = 11023;
inline constexpr uint16_t kNote = 11029;
inline constexpr uint16_t kName = 11030;
inline constexpr uint16_t kSum = 11043;
inline constexpr uint16_t kPrice = 11079;
inline constexpr uint16_t kTaxAmount = 11102;
inline constexpr uint16_t kCode = 11163;
inline constexpr uint16_t kTaxNumber = 11199;
inline constexpr uint16_t kSectionNumber = 11301;
inline constexpr uint16_t kDiscountNumber = 11303;  // host form only
inline constexpr uint16_t kDiscountSum = 11304;
inline constexpr uint16_t kExtraCode = 12000;
inline constexpr uint16_t kUnit = 12108;
inline constexpr uint16_t kDiscountTitle = 12121;  // what the discount line was titled
}  // namespace item_tags

// Tags of a text line.
namespace text_line_tags {
inline constexpr uint16_t kLine = 12118;  // the stored container
inline constexpr uint16_t kPosition = 12119;
inline constexpr uint16_t kText = 12120;  // also what the host sends
}  // namespace text_line_tags

class ReceiptOperation {
 public:
  static constexpr size_t kMaxCode = 127;  // code, extraCode and name
  static constexpr size_t kMaxUnit = 15;
  static constexpr size_t kMaxNote = 256;
  // Price times quantity is formed over the product of the two divisors,
  // which has to fit 32 bits: with kopeck prices (divisor 100) a quantity
  // may have at most 7 fraction digits.
  static constexpr int kMaxQuantityDigits = 7;
  static constexpr uint8_t kMaxTaxNumber = 5;

  Bytes code;       // 11163, CP866
  Bytes extraCode;  // 12000: kept and stored, never printed
  Bytes name;       // 11030
  Bytes unit;       // 12108: printed after the quantity
  Decimal price{100, int64_t{0}};
  Decimal quantity{100, int64_t{0}};
  uint8_t taxNumber = 0;  // 1 to 5: the registration's tax entry
  std::shared_ptr<const Section> section;
  std::shared_ptr<const TaxEntry> tax;
  std::shared_ptr<const Discount> discount;
  Decimal discountSum{100, int64_t{0}};  // 11304: a discount given as a sum
  std::optional<Bytes> note;             // 11029: the item's last printed line

  // Read back from a stored item (none on an item being sold): its sum,
  // its tax amount when one was stored, and the title of a table discount.
  std::optional<Decimal> storedSum;        // 11043
  std::optional<Decimal> storedTaxAmount;  // 11102
  Bytes discountTitle;                     // 12121, CP866

  // price × quantity at the divisor of price, rounded by the first dropped
  // digit in the configured mode. 0 when the product cannot be formed: a
  // quantity of more than 7 fraction digits, or a product beyond 64 bits.
  // A stored item's amount is its stored sum plus its discount.
  Decimal amount() const;
  // The discount table's discount of amount when one is set and valid,
  // otherwise discountSum.
  Decimal discountAmount() const;
  // amount − discountAmount: what the receipt totals; the stored sum when
  // there is one.
  Decimal sum() const;
  // The tax of sum under the tax entry; 0.00 without one. The stored tax
  // amount when there is one.
  Decimal taxAmount() const;

  // Whether the receipt may take the item. The quantity's scale and the
  // signs and size of the amounts are checked first, so that nothing is
  // computed from a value that cannot be computed with.
  bool isValid() const;

  // The stored container 11059.
  Tlv toTlv() const;
  // Fills the item from a stored 11059 container and hands back the section
  // and tax numbers it names (0 when absent) for the caller to look up. The
  // stored sum and tax amount are taken back as they were stored; a
  // discount comes back as discountSum with its title. False when the value
  // does not parse completely.
  bool setStorageTag(const Tlv& element, uint8_t& sectionNumber, uint8_t& taxNumberFound);

  // The quantity without trailing fraction zeros ("1.5", "3"), with a blank
  // and the unit when asked and there is one.
  Bytes quantityText(bool withUnit) const;
  // The printer bytes of the item (no cut). The layout follows the printer
  // settings' item option, read afresh each time.
  Bytes printText() const;

 private:
  // The left part of the discount line: the table discount's title, the
  // stored title, or "СКИДКА" for a discount given as a sum; empty when the
  // item has no discount line.
  Bytes discountLineTitle() const;
  // The exact product price × quantity as a mantissa over the two divisors;
  // false when the scale is not supported or the product overflows.
  bool product(int64_t& mantissa, uint32_t& divisor) const;
};

// Free text between items: printed before the item with index position.
struct ReceiptTextLine {
  static constexpr size_t kMaxText = 256;

  int32_t position = -1;  // the number of items before the line
  Bytes text;             // CP866

  bool isValid() const { return position >= 0 && !text.empty(); }

  // The container 12118 holding the position (one byte, two past 255) and
  // the text.
  Tlv toTlv() const;
  // Only 12118 is read; a missing element counts as empty. The line's
  // validity.
  bool fromTlv(const Tlv& element);
  // The text as one printed line (no cut).
  Bytes printText() const;
};
