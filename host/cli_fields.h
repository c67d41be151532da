// The decoded fields of a device answer, shown to a person as aligned
// "name value" lines or, with --json, as one JSON object after the code,
// its meaning and the id (printJson).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli.h"

namespace host {

// Kopecks as roubles with two decimals ("-12.50").
std::string rubles(int64_t kopecks);
// Local date and time of a device time; "-" for 0.
std::string localTime(uint32_t t);

class Fields {
 public:
  void text(const std::string& key, const std::string& value);
  void number(const std::string& key, uint64_t value);
  // A code with its name: "3 receipt" for a person; for a program the
  // number under key and the name under key + "Name".
  void named(const std::string& key, uint64_t value, const std::string& name);
  void flag(const std::string& key, bool value);
  // Seconds for a program, the local date and time for a person.
  void time(const std::string& key, uint32_t value);
  // Roubles for both, and the kopecks for a program.
  void amount(const std::string& key, int64_t kopecks);
  // The fiscal sign as it is printed: ten digits with leading zeros.
  void sign(const std::string& key, uint32_t value);
  // A value shown as text for a person and as a ready JSON value.
  void raw(const std::string& key, const std::string& shown, const std::string& json);
  // A value a person reads elsewhere (in another field's text).
  void jsonOnly(const std::string& key, const std::string& json);
  // A part of the answer with fields of its own: for a person its lines,
  // named "key.name"; for a program a JSON object under key.
  void group(const std::string& key, const Fields& inner);
  // Parts of one kind: for a person each part's lines named "label.name"
  // with the label given for that part; for a program a JSON array of
  // objects under key.
  void list(const std::string& key, const std::vector<std::pair<std::string, Fields>>& parts);

  void print(CliContext& ctx, uint8_t code) const;

 private:
  struct Item {
    std::string key, shown, json;
    bool jsonOnly = false;
    bool shownOnly = false;
  };
  // The fields as the members of a JSON object, without the braces.
  std::string jsonMembers() const;
  // A part's lines for a person, their names prefixed with "label.".
  void addShown(const std::string& label, const Fields& inner);
  std::vector<Item> items_;
};

// A whole number from min to max, in decimal digits only.
bool parseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& out);

}  // namespace host
