// Receipt items built from fuzz bytes: whole enough that most of them reach
// a receipt's sums and its close, damaged enough to reach the item checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "config/receipt_operation.h"
#include "encoding/bytes.h"
#include "fuzz/fuzz_script.h"
#include "tests/support/request_bytes.h"

// The fields a built item chooses from: every item field, a nested item and
// a text line's text, which an item does not accept.
inline constexpr uint16_t kFuzzItemTags[] = {item_tags::kQuantity,      item_tags::kNote,
                                             item_tags::kName,          item_tags::kSum,
                                             item_tags::kPrice,         item_tags::kTaxAmount,
                                             item_tags::kCode,          item_tags::kTaxNumber,
                                             item_tags::kSectionNumber, item_tags::kDiscountNumber,
                                             item_tags::kDiscountSum,   item_tags::kExtraCode,
                                             item_tags::kUnit,          item_tags::kItem,
                                             text_line_tags::kText};

// An item of one piece at 1.00 under tax 1, then fields from the bytes (a
// selector, a length and the value each; the selector past the last tag
// takes a tag of two bytes from the script): a later field of the same tag
// replaces the earlier one. The item stays within an element's length.
inline Bytes builtItem(const Bytes& fields) {
  using testing_support::element;
  Bytes nested = element(item_tags::kName, "A") + element(item_tags::kPrice, Bytes(1, 100)) +
                 element(item_tags::kQuantity, Bytes("\x00\x01", 2)) +
                 element(item_tags::kTaxNumber, Bytes(1, 1));
  FuzzScript s(reinterpret_cast<const uint8_t*>(fields.data()), fields.size());
  while (!s.done()) {
    const size_t selector = s.byte() % (std::size(kFuzzItemTags) + 1);
    const uint16_t tag = selector < std::size(kFuzzItemTags) ? kFuzzItemTags[selector] : s.u16();
    const Bytes value = s.chunk8();
    if (nested.size() + 4 + value.size() > 0xFFFE) break;
    nested += element(tag, value);
  }
  return element(item_tags::kItem, nested);
}
