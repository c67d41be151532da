#include "config/cashier.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "encoding/cp866.h"
#include "platform/env.h"
#include "platform/paths.h"

#ifndef OKTA_SERVICE_PASSWORD
#error "OKTA_SERVICE_PASSWORD (the factory password of the service cashier) is set by the build"
#endif

namespace {

using CashierMap = std::map<uint8_t, Cashier>;

struct CashierTable {
  std::mutex lock;  // the cashier lock: guards map and the file operations
  std::shared_ptr<CashierMap> map = std::make_shared<CashierMap>();
};

CashierTable& table() {
  static CashierTable t;
  return t;
}

bool inRange(uint8_t number) {
  return number >= 1 && number <= Cashier::kCount;
}

uint64_t offsetOf(uint8_t number) {
  return static_cast<uint64_t>(number - 1) * Cashier::kRecordSize;
}

// Puts one record into the cashier file. The file is rewritten whole under a
// temporary name and renamed into place, so a failed write or a power cut
// leaves the old file, never a torn record: a torn service cashier would
// lock everyone out. False, the file as it was, when the file is missing,
// cannot be opened for writing or read whole, or the new file did not
// become durable.
bool replaceRecord(uint64_t offset, const Bytes& record) {
  Bytes content;
  {
    auto file = platform::env().open(paths::kCashiers, platform::OpenMode::Update);
    if (!file) return false;
    content.resize(file->size());
    if (file->readAt(0, content.data(), content.size()) != content.size()) return false;
  }
  // A short file grows to hold the record, the gap as zero bytes.
  if (content.size() < offset + record.size()) content.resize(offset + record.size(), '\0');
  content.replace(offset, record.size(), record);
  return platform::writeWholeFile(paths::kCashiers, content);
}

// Reads the record of cashier n (1 to 20) from an open file.
bool readRecord(platform::File& file, uint8_t number, Cashier& out) {
  Bytes record(Cashier::kRecordSize, '\0');
  if (file.readAt(offsetOf(number), record.data(), record.size()) != record.size()) return false;
  out.fromRecord(record);
  out.number = number;
  return true;
}

}  // namespace

bool Cashier::isValid() const {
  return inRange(number) && password != 0 && rights != 0 && !name.empty();
}

Bytes Cashier::toRecord() const {
  Bytes record(kRecordSize, '\0');
  record[0] = static_cast<char>(number);
  le::store<uint16_t>(reinterpret_cast<uint8_t*>(&record[1]), rights);
  le::store<uint32_t>(reinterpret_cast<uint8_t*>(&record[3]), password);
  record.replace(kNameOffset, std::min(name.size(), kMaxName), name, 0, kMaxName);
  return record;
}

bool Cashier::fromRecord(std::string_view record) {
  if (record.size() != kRecordSize) return false;
  number = static_cast<uint8_t>(record[0]);
  rights = le::getU16(record, 1);
  password = le::getU32(record, 3);
  const std::string_view text = record.substr(kNameOffset, kMaxName);
  name = Bytes(text.substr(0, text.find('\0')));
  return inRange(number);
}

uint32_t factoryServicePassword() {
  return OKTA_SERVICE_PASSWORD;
}

void loadCashiers() {
  CashierTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  // The map mirrors the file from here on; it fills again on demand.
  t.map = std::make_shared<CashierMap>();
  platform::Env& board = platform::env();
  if (board.exists(paths::kCashiers)) return;
  Bytes content;
  content.reserve(Cashier::kRecordSize * Cashier::kCount);
  for (uint8_t n = 1; n < Cashier::kServiceNumber; ++n) {
    Bytes record(Cashier::kRecordSize, '\0');
    record[0] = static_cast<char>(n);
    content += record;
  }
  Cashier service;
  service.number = Cashier::kServiceNumber;
  service.rights = Cashier::kServiceRights;
  service.password = factoryServicePassword();
  service.name = toCp866("ЦТО");
  content += service.toRecord();
  // Built whole under a temporary name: a power cut here leaves no file,
  // which the next start creates again, never a file without the service
  // cashier, which nobody could log in to repair. When it fails the table
  // stays empty until then.
  platform::writeWholeFile(paths::kCashiers, content);
}

bool authenticate(uint8_t number, uint32_t password, Cashier& found) {
  found = Cashier();
  CashierTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.map->find(number);
  if (it != t.map->end()) {
    found = it->second;
  } else {
    if (!inRange(number)) return false;
    auto file = platform::env().open(paths::kCashiers, platform::OpenMode::Update);
    if (!file) return false;
    Cashier read;
    if (!readRecord(*file, number, read)) return false;
    (*t.map)[number] = read;
    found = read;
  }
  return password == found.password && found.isValid();
}

bool readCashier(uint8_t number, Cashier& out) {
  if (!inRange(number)) return false;
  CashierTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto file = platform::env().open(paths::kCashiers, platform::OpenMode::Read);
  if (!file) return false;
  Cashier read;
  if (!readRecord(*file, number, read)) return false;
  out = read;
  return true;
}

bool saveCashier(const Cashier& cashier) {
  if (!inRange(cashier.number)) return false;
  CashierTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const Bytes record = cashier.toRecord();
  // The map changes only once the record is durable: a save that failed
  // leaves the cashier as the file still has it, for the map and the file.
  if (!replaceRecord(offsetOf(cashier.number), record)) return false;
  // The map holds the cashier as the file now has it (name cut to 255 bytes).
  Cashier stored;
  stored.fromRecord(record);
  (*t.map)[cashier.number] = stored;
  return true;
}
