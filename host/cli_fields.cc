/*
 * Fields collects items in the order they are added, and each item has a key, a text for a person
 * and a JSON value. The adders fill both forms, and some also add JSON-only members under suffixed
 * keys. group and list copy an inner Fields' person lines as shownOnly items under a "label."
 * prefix, then add one JSON-only item that holds the inner object, so each output shows every
 * value once. print writes either jsonMembers through printJson or aligned lines that skip the
 * JSON-only items.
 */
#include "host/cli_fields.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "platform/env.h"

namespace host {

std::string rubles(int64_t kopecks) {
  // The negation is done in unsigned arithmetic, so the most negative int64_t wraps to its true
  // magnitude instead of overflowing; -1250 gives 1250 and "-12.50", and -5 gives "-0.05".
  const uint64_t magnitude =
      kopecks < 0 ? 0 - static_cast<uint64_t>(kopecks) : static_cast<uint64_t>(kopecks);
  // The buffer holds a sign, at most 17 integer digits, the dot, two decimals and the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", kopecks < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return buf;
}

std::string localTime(uint32_t t) {
  return t == 0 ? "-" : platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S");
}

void Fields::text(const std::string& key, const std::string& value) {
  // The person sees the text as given, while JSON gets it quoted by jsonString.
  items_.push_back({key, value, jsonString(value)});
}

void Fields::number(const std::string& key, uint64_t value) {
  items_.push_back({key, std::to_string(value), std::to_string(value)});
}

void Fields::named(const std::string& key, uint64_t value, const std::string& name) {
  // Key "type", value 3 and name "receipt" show as "3 receipt", and give JSON "type":3 plus
  // "typeName":"receipt".
  items_.push_back({key, std::to_string(value) + " " + name, std::to_string(value)});
  jsonOnly(key + "Name", jsonString(name));
}

void Fields::flag(const std::string& key, bool value) {
  items_.push_back({key, value ? "yes" : "no", value ? "true" : "false"});
}

void Fields::time(const std::string& key, uint32_t value) {
  // For a value of 0 the person and the key + "Local" member both get "-", while the plain key
  // still holds 0.
  items_.push_back({key, localTime(value), std::to_string(value)});
  jsonOnly(key + "Local", jsonString(localTime(value)));
}

void Fields::amount(const std::string& key, int64_t kopecks) {
  // The roubles go to JSON as a string and the exact kopecks as a number.
  items_.push_back({key, rubles(kopecks), jsonString(rubles(kopecks))});
  jsonOnly(key + "Kopecks", std::to_string(kopecks));
}

void Fields::sign(const std::string& key, uint32_t value) {
  char digits[16];
  // The largest uint32_t has ten digits, so 16 bytes fit; 42 becomes "0000000042", and text()
  // keeps the zeros by making it a JSON string.
  std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(value));
  text(key, digits);
}

void Fields::raw(const std::string& key, const std::string& shown, const std::string& json) {
  items_.push_back({key, shown, json});
}

void Fields::jsonOnly(const std::string& key, const std::string& json) {
  items_.push_back({key, "", json, true});
}

void Fields::group(const std::string& key, const Fields& inner) {
  // The inner shownOnly items are copied too, so nested groups give names like "outer.inner.name".
  addShown(key, inner);
  jsonOnly(key, "{" + inner.jsonMembers() + "}");
}

void Fields::list(const std::string& key,
                  const std::vector<std::pair<std::string, Fields>>& parts) {
  std::string json = "[";
  for (const auto& [label, inner] : parts) {
    addShown(label, inner);
    // A size above 1 means an object already follows "[", so a comma goes before the next one; no
    // parts give "[]".
    if (json.size() > 1) json += ',';
    json += "{" + inner.jsonMembers() + "}";
  }
  jsonOnly(key, json + "]");
}

void Fields::addShown(const std::string& label, const Fields& inner) {
  for (const auto& i : inner.items_) {
    // shownOnly items have an empty json and are skipped by jsonMembers, so the group's values
    // reach JSON only through its single object item.
    if (!i.jsonOnly) items_.push_back({label + "." + i.key, i.shown, "", false, true});
  }
}

std::string Fields::jsonMembers() const {
  std::string out;
  for (const auto& i : items_) {
    if (i.shownOnly) continue;
    if (!out.empty()) out += ',';
    // Keys are written unescaped.
    out += "\"" + i.key + "\":" + i.json;
  }
  return out;
}

void Fields::print(CliContext& ctx, uint8_t code) const {
  if (ctx.json) {
    printJson(ctx, code, jsonMembers());
    return;
  }
  // Values start in column 22, or after the longest name when one is
  // longer, so that every value of the answer starts in one column.
  size_t column = 22;
  for (const auto& i : items_) {
    // A key of 25 characters moves the column to 26, so there is at least one space before its
    // value.
    if (!i.jsonOnly) column = std::max(column, i.key.size() + 1);
  }
  for (const auto& i : items_) {
    if (i.jsonOnly) continue;
    ctx.out << i.key << std::string(column - i.key.size(), ' ') << i.shown << "\n";
  }
}

bool parseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& out) {
  // The first character must be a digit, which rejects signs and spaces that strtoull would
  // otherwise accept (a "-1" would wrap around).
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // The copy gives strtoull a terminated string, which a string_view need not be.
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // *end rejects trailing characters and errno catches values above ULLONG_MAX; "300" with max 255
  // returns false and leaves out unchanged.
  if (*end || errno || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace host
