// What a receipt is made of, read from JSON the way okta-host reads its
// receipt file (`receipt --items FILE`): for other front ends that take a
// receipt as JSON and send it with the same elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/bytes.h"
#include "encoding/tlv.h"

namespace host {

// One element of a receipt in the order it was given.
struct ReceiptElement {
  Tlv tlv;
  std::string what;  // "item 2 (Хлеб)", "text 1"
};

// The items and text lines of a JSON array ({"name", "price", "quantity",
// "section", "tax", "discount", "discountSum", "code", "unit", "note"} or
// {"text"}), at least one item among them; false with why naming where,
// the entry and its field.
bool receiptElements(const nlohmann::json& items, const std::string& where,
                     std::vector<ReceiptElement>& out, std::string& why);
// Roubles with at most two decimals ("123.45", "500") in kopecks.
bool roublesText(std::string_view text, int64_t& kopecks);
// As roublesText, for a JSON number or string.
bool roublesJson(const nlohmann::json& value, int64_t& kopecks);
// A cashier's name as the device prints it (code page 866, 1 to 255 bytes).
bool cashierNameText(std::string_view utf8, Bytes& out, std::string& why);

}  // namespace host
