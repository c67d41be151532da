/*
 * Turns a POS request body into a DocumentRequest or CommandRequest, or into the first BodyError
 * found. objectWith parses the text and refuses any field outside the endpoint's list. The small
 * readers (wholeNumber, text, amount, cashier) then check one field each and leave their output
 * untouched when an optional field is absent. checkDocument and checkCommand reset their output,
 * pick the allowed field set from the endpoint or command name, and run the field checks in order.
 * The first failure is returned as it is. checkDocument also writes the parsed body back out as
 * its canonical text, and only once every check has passed.
 */
#include "gateway/body_check.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "host/command_codes.h"

namespace gateway {
namespace {

using nlohmann::json;
namespace cmd = host::cmd;

// The body as an object whose fields are all among the known ones.
std::optional<BodyError> objectWith(std::string_view body, std::initializer_list<const char*> known,
                                    json& out) {
  // Parsing with exceptions turned off gives a discarded value instead of throwing on malformed
  // text, so bad JSON and a non-object body both end in the same whole-body error with an empty
  // field.
  out = json::parse(body.begin(), body.end(), nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    return BodyError{"", "the body must be one JSON object"};
  }
  // Each member name is matched against the known list by a linear scan. The error names the first
  // unknown member in the object's own key order.
  for (const auto& [name, value] : out.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) return BodyError{name, "unknown field \"" + name + "\""};
  }
  return std::nullopt;
}

// An absent optional field leaves out unchanged. is_number_unsigned refuses negatives and any
// number parsed as floating point (3.0, for example), and both bounds are inclusive.
std::optional<BodyError> wholeNumber(const json& doc, const char* field, uint64_t min, uint64_t max,
                                     bool required, uint64_t& out) {
  if (!doc.contains(field)) {
    if (!required) return std::nullopt;
    return BodyError{field, std::string("\"") + field + "\" is missing"};
  }
  const json& v = doc[field];
  if (!v.is_number_unsigned() || v.get<uint64_t>() < min || v.get<uint64_t>() > max) {
    return BodyError{field, std::string("\"") + field + "\" must be a whole number from " +
                                std::to_string(min) + " to " + std::to_string(max)};
  }
  out = v.get<uint64_t>();
  return std::nullopt;
}

// An absent optional field leaves out as it was, so a caller's default survives;
// checkDocumentFields relies on this for kind = "sale".
std::optional<BodyError> text(const json& doc, const char* field, bool required, std::string& out) {
  if (!doc.contains(field)) {
    if (!required) return std::nullopt;
    return BodyError{field, std::string("\"") + field + "\" is missing"};
  }
  if (!doc[field].is_string()) {
    return BodyError{field, std::string("\"") + field + "\" must be a text"};
  }
  out = doc[field].get<std::string>();
  return std::nullopt;
}

// Callers check that the field exists before calling. Both strings and numbers are accepted; a
// negative number is refused before conversion, and roublesJson does the conversion into out and
// has the last word.
std::optional<BodyError> amount(const json& doc, const char* field, int64_t& out) {
  const json& v = doc[field];
  if ((!v.is_string() && !v.is_number()) || (v.is_number() && v.get<double>() < 0) ||
      !host::roublesJson(v, out)) {
    return BodyError{field, std::string("\"") + field +
                                "\" must be an amount in roubles with at most two decimals, "
                                "e.g. 123.45 or \"123.45\""};
  }
  return std::nullopt;
}

// The cashier's number and password every document and report begins with.
std::optional<BodyError> cashier(const json& doc, uint8_t& number, uint32_t& password) {
  // The ranges match the output widths (0..255 for the number, full 32 bits for the password), so
  // the casts below never truncate.
  uint64_t n = 0, p = 0;
  if (auto e = wholeNumber(doc, "cashier", 0, 255, true, n)) return e;
  if (auto e = wholeNumber(doc, "password", 0, 0xFFFFFFFF, true, p)) return e;
  number = static_cast<uint8_t>(n);
  password = static_cast<uint32_t>(p);
  return std::nullopt;
}

// The fields of a fiscal document's body, its openCommand set.
std::optional<BodyError> checkDocumentFields(const json& doc, DocumentRequest& out) {
  std::optional<BodyError> e;
  if ((e = cashier(doc, out.cashier, out.password))) return e;
  std::string name;
  // cashierName is optional. Its text is read here, but it is only checked and converted into
  // out.cashierName when the member is present.
  if ((e = text(doc, "cashierName", false, name))) return e;
  if (doc.contains("cashierName")) {
    std::string why;
    if (!host::cashierNameText(name, out.cashierName, why)) {
      return BodyError{"cashierName", "\"cashierName\": " + why};
    }
  }
  // Cash in and cash out need an amount above zero and take no receipt fields; the zero check runs
  // after conversion.
  if (out.openCommand == cmd::kOpenCashIn || out.openCommand == cmd::kOpenCashOut) {
    if (!doc.contains("amount")) return BodyError{"amount", "\"amount\" is missing"};
    if ((e = amount(doc, "amount", out.amount))) return e;
    if (out.amount == 0) return BodyError{"amount", "\"amount\" must be above 0"};
    return std::nullopt;
  }
  // Any other open command (cycle open or close) needs only the cashier fields checked above.
  if (out.openCommand != cmd::kOpenReceipt) return std::nullopt;

  // kind defaults to sale. Its index in kKinds (0..3) becomes out.kind, which sendOnce later sends
  // as the receipt's open byte.
  std::string kind = "sale";
  if ((e = text(doc, "kind", false, kind))) return e;
  static const char* const kKinds[] = {"sale", "purchase", "sale-return", "purchase-return"};
  bool known = false;
  for (uint8_t k = 0; k < 4; ++k) {
    if (kind == kKinds[k]) {
      out.kind = k;
      known = true;
    }
  }
  if (!known) {
    return BodyError{"kind", "\"kind\" must be sale, purchase, sale-return or purchase-return"};
  }
  if (!doc.contains("items")) return BodyError{"items", "\"items\" is missing"};
  std::string why;
  // The "\"items\"" prefix is passed so that receiptElements can build its messages; it also fills
  // out.elements with the TLVs to send.
  if (!host::receiptElements(doc["items"], "\"items\"", out.elements, why)) {
    return BodyError{"items", why};
  }
  // cash is optional and stays at the DocumentRequest default when absent.
  if (doc.contains("cash") && (e = amount(doc, "cash", out.cash))) return e;
  if (doc.contains("card")) {
    // "card" is either the string "total", meaning the card pays whatever the device total leaves
    // after cash (worked out in sendOnce), or an amount. On a bad amount the message is widened to
    // mention the "total" form.
    if (doc["card"] == "total") {
      out.cardTotal = true;
    } else if ((e = amount(doc, "card", out.card))) {
      e->message += ", or \"total\"";
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BodyError> checkDocument(const std::string& endpoint, std::string_view body,
                                       DocumentRequest& out, std::string& canonical) {
  // Resetting out first keeps any field of an earlier request from leaking into this one.
  out = DocumentRequest{};
  out.endpoint = endpoint;
  json doc;
  std::optional<BodyError> e;
  if (endpoint == "receipt") {
    out.openCommand = cmd::kOpenReceipt;
    e = objectWith(body, {"cashier", "password", "cashierName", "kind", "items", "cash", "card"},
                   doc);
  } else if (endpoint == "cash-in" || endpoint == "cash-out") {
    out.openCommand = endpoint == "cash-in" ? cmd::kOpenCashIn : cmd::kOpenCashOut;
    e = objectWith(body, {"cashier", "password", "cashierName", "amount"}, doc);
  } else {
    // Every endpoint other than the four named here is taken as cycle-close unless it is
    // cycle-open.
    out.openCommand = endpoint == "cycle-open" ? cmd::kOpenCycleOpen : cmd::kOpenCycleClose;
    e = objectWith(body, {"cashier", "password", "cashierName"}, doc);
  }
  if (e) return e;
  if ((e = checkDocumentFields(doc, out))) return e;
  // Only now, with every field checked (and so nested a few levels at
  // most), is the body written out again in its canonical form.
  canonical = doc.dump();
  return std::nullopt;
}

std::optional<BodyError> checkCommand(const std::string& name, std::string_view body,
                                      CommandRequest& out) {
  out = CommandRequest{};
  out.name = name;
  json doc;
  std::optional<BodyError> e;
  // Each command allows its own extra fields; any other name, "totals" for one, takes only cashier
  // and password.
  if (name == "x-report") {
    e = objectWith(body, {"cashier", "password", "sections"}, doc);
  } else if (name == "period") {
    e = objectWith(body, {"cashier", "password", "from", "to"}, doc);
  } else if (name == "cycles") {
    e = objectWith(body, {"cashier", "password", "first", "last"}, doc);
  } else if (name == "copy") {
    e = objectWith(body, {"cashier", "password", "number"}, doc);
  } else {
    e = objectWith(body, {"cashier", "password"}, doc);
  }
  if (e) return e;
  if ((e = cashier(doc, out.cashier, out.password))) return e;
  // sections = false and an absent sections both add nothing; only true adds the flag.
  if (name == "x-report" && doc.contains("sections")) {
    if (!doc["sections"].is_boolean()) {
      return BodyError{"sections", "\"sections\" must be true or false"};
    }
    if (doc["sections"].get<bool>()) {
      out.args.push_back("--sections");
      out.fields.push_back("sections");
    }
  } else if (name == "period") {
    std::string from, to;
    if ((e = text(doc, "from", true, from)) || (e = text(doc, "to", true, to))) return e;
    // The shape alone here (okta-host's period checks the date itself): a
    // value is never taken for an option of its command line.
    for (const auto& [field, value] :
         {std::pair<const char*, const std::string&>{"from", from}, {"to", to}}) {
      // Each value must be 1..19 characters of digits, '-', ':' or space, and must not start with
      // '-'. For example, "-5" is refused even though every character is allowed.
      if (value.empty() || value.size() > 19 ||
          value.find_first_not_of("0123456789-: ") != std::string::npos || value[0] == '-') {
        return BodyError{field, std::string("\"") + field +
                                    "\" must be a date, YYYY-MM-DD[ HH:MM[:SS]], local time"};
      }
    }
    out.args = {from, to};
    out.fields = {"from", "to"};
  } else if (name == "cycles") {
    uint64_t first = 0, last = 0;
    // Both cycle numbers must be 1..65535. fields runs parallel to args so that hostCommand can
    // name the field a refused argument came from.
    if ((e = wholeNumber(doc, "first", 1, 0xFFFF, true, first)) ||
        (e = wholeNumber(doc, "last", 1, 0xFFFF, true, last))) {
      return e;
    }
    out.args = {std::to_string(first), std::to_string(last)};
    out.fields = {"first", "last"};
  } else if (name == "copy") {
    uint64_t number = 0;
    // The document number for a copy must be 1..0xFFFFFFFF.
    if ((e = wholeNumber(doc, "number", 1, 0xFFFFFFFF, true, number))) return e;
    out.args = {std::to_string(number)};
    out.fields = {"number"};
  }
  return std::nullopt;
}

}  // namespace gateway
