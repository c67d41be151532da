#include "config/discount.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "encoding/cp866.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace {

using DiscountMap = std::map<uint8_t, Discount>;

struct DiscountTable {
  std::mutex lock;  // the discount lock: guards map and the file operations
  std::shared_ptr<DiscountMap> map = std::make_shared<DiscountMap>();
};

DiscountTable& table() {
  static DiscountTable t;
  return t;
}

bool inRange(uint8_t number) {
  return number >= 1 && number <= Discount::kCount;
}

uint64_t offsetOf(uint8_t number) {
  return static_cast<uint64_t>(number - 1) * Discount::kRecordSize;
}

// Puts one record into the discount file, rewritten whole under a temporary
// name and renamed into place, so a failed write or a power cut leaves the
// old file, never a torn record. False, the file as it was, when the file is
// missing, cannot be opened for writing or read whole, or the new file did
// not become durable.
bool replaceRecord(uint64_t offset, const Bytes& record) {
  Bytes content;
  {
    auto file = platform::env().open(paths::kDiscounts, platform::OpenMode::Update);
    if (!file) return false;
    content.resize(file->size());
    if (file->readAt(0, content.data(), content.size()) != content.size()) return false;
  }
  // A short file grows to hold the record, the gap as zero bytes.
  if (content.size() < offset + record.size()) content.resize(offset + record.size(), '\0');
  content.replace(offset, record.size(), record);
  return platform::writeWholeFile(paths::kDiscounts, content);
}

}  // namespace

Bytes Discount::toRecord() const {
  Bytes record(kRecordSize, '\0');
  record[0] = static_cast<char>(number);
  le::store<uint32_t>(reinterpret_cast<uint8_t*>(&record[1]), type);
  le::store<uint64_t>(reinterpret_cast<uint8_t*>(&record[5]), static_cast<uint64_t>(value));
  record.replace(kNameOffset, std::min(name.size(), kMaxName), name, 0, kMaxName);
  return record;
}

bool Discount::fromRecord(std::string_view record) {
  if (record.size() != kRecordSize) return false;
  number = static_cast<uint8_t>(record[0]);
  type = le::getU32(record, 1);
  value = static_cast<int64_t>(le::get<uint64_t>(record, 5));
  const std::string_view text = record.substr(kNameOffset, kMaxName);
  name = Bytes(text.substr(0, text.find('\0')));
  return inRange(number);
}

Decimal Discount::amountFor(Decimal amount) const {
  Decimal result(amount.divisor());
  if (amount.mantissa() <= 0 || value <= 0) return result;
  if (type == kTypePercent) {
    result.setFromDouble(amount.toDouble() * (static_cast<double>(value) / 100.0) / 100.0);
    return result;
  }
  return Decimal(100, value);
}

Bytes Discount::title() const {
  if (!isValid()) return {};
  if (!name.empty()) return name;
  Bytes t = toCp866("СКИДКА");
  if (type == kTypePercent) t += " " + Decimal(100, value).toString() + "%";
  return t;
}

void loadDiscounts() {
  DiscountTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.map = std::make_shared<DiscountMap>();
  platform::Env& board = platform::env();
  if (!board.exists(paths::kDiscounts)) {
    Bytes content(Discount::kRecordSize * Discount::kCount, '\0');
    for (uint8_t n = 1; n <= Discount::kCount; ++n) content[offsetOf(n)] = static_cast<char>(n);
    // Whole or not at all: a file that could not be made leaves no file and
    // no discounts, and the next start creates it again.
    platform::writeWholeFile(paths::kDiscounts, content);
    return;
  }
  auto file = board.open(paths::kDiscounts, platform::OpenMode::Update);
  if (!file) return;
  for (uint8_t n = 1; n <= Discount::kCount; ++n) {
    // A short file reads as zero-padded: those entries are not set.
    Bytes record(Discount::kRecordSize, '\0');
    file->readAt(offsetOf(n), record.data(), record.size());
    Discount d;
    d.fromRecord(record);
    // Numbers outside the table could never be asked for.
    if (d.isValid() && inRange(d.number)) (*t.map)[d.number] = d;
  }
}

bool findDiscount(uint8_t number, Discount& out) {
  if (!inRange(number)) return false;
  DiscountTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.map->find(number);
  if (it != t.map->end()) {
    out = it->second;
  } else {
    out = Discount();
    out.number = number;
  }
  return true;
}

bool saveDiscount(const Discount& discount) {
  if (!inRange(discount.number)) return false;
  DiscountTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const Bytes record = discount.toRecord();
  // The map changes only once the record is durable: after a failed save
  // the map and the file both still hold the old discount.
  if (!replaceRecord(offsetOf(discount.number), record)) return false;
  t.map->erase(discount.number);
  if (discount.isValid()) {
    Discount stored;
    stored.fromRecord(record);  // as the file now has it (name cut to 127 bytes)
    (*t.map)[discount.number] = stored;
  }
  return true;
}
