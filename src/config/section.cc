#include "config/section.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/env.h"
#include "platform/paths.h"

namespace {

using SectionArray = std::array<Section, Section::kCount>;

struct SectionTable {
  std::mutex lock;  // the section lock: guards sections and the file operations
  std::unique_ptr<SectionArray> sections;
};

SectionTable& table() {
  static SectionTable t;
  return t;
}

bool inRange(uint8_t number) {
  return number >= 1 && number <= Section::kCount;
}

uint64_t offsetOf(uint8_t number) {
  return static_cast<uint64_t>(number - 1) * Section::kRecordSize;
}

// Puts one record into the section file, rewritten whole under a temporary
// name and renamed into place, so a failed write or a power cut leaves the
// old file, never a torn record. False, the file as it was, when the file is
// missing, cannot be opened for writing or read whole, or the new file did
// not become durable.
bool replaceRecord(uint64_t offset, const Bytes& record) {
  Bytes content;
  {
    auto file = platform::env().open(paths::kSections, platform::OpenMode::Update);
    if (!file) return false;
    content.resize(file->size());
    if (file->readAt(0, content.data(), content.size()) != content.size()) return false;
  }
  // A short file grows to hold the record, the gap as zero bytes.
  if (content.size() < offset + record.size()) content.resize(offset + record.size(), '\0');
  content.replace(offset, record.size(), record);
  return platform::writeWholeFile(paths::kSections, content);
}

// The name bytes of a record field, up to the first NUL.
Bytes nameOf(std::string_view field) {
  return Bytes(field.substr(0, field.find('\0')));
}

void createArray(SectionTable& t) {
  if (!t.sections) t.sections = std::make_unique<SectionArray>();
  for (uint8_t i = 0; i < Section::kCount; ++i) {
    (*t.sections)[i] = Section{static_cast<uint8_t>(i + 1), {}};
  }
}

}  // namespace

Bytes Section::toRecord() const {
  Bytes record(kRecordSize, '\0');
  if (name.empty()) return record;
  record[0] = static_cast<char>(number);
  record.replace(1, std::min(name.size(), kMaxName), name, 0, kMaxName);
  return record;
}

bool Section::fromRecord(std::string_view record) {
  if (record.size() != kRecordSize) return false;
  number = static_cast<uint8_t>(record[0]);
  name = nameOf(record.substr(1, kMaxName));
  return isValid();
}

Tlv Section::toTlv() const {
  TlvList items{Tlv(kTagNumber, number)};
  if (!name.empty()) items.add(Tlv(kTagName, std::string_view(name)));
  return Tlv(kTag, items);
}

bool Section::fromTlv(const Tlv& element) {
  if (element.tag() != kTag) return false;
  number = 0;
  name.clear();
  const TlvMap items = element.toMap();
  if (auto it = items.find(kTagNumber); it != items.end()) number = it->second.toByte();
  if (auto it = items.find(kTagName); it != items.end()) name = it->second.value();
  return isValid();
}

void loadSections() {
  SectionTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  createArray(t);
  platform::Env& board = platform::env();
  if (!board.exists(paths::kSections)) {
    Bytes content(Section::kRecordSize * Section::kCount, '\0');
    for (uint8_t n = 1; n <= Section::kCount; ++n) content[offsetOf(n)] = static_cast<char>(n);
    // Whole or not at all: a file that could not be made leaves no file and
    // nameless sections, and the next start creates it again.
    platform::writeWholeFile(paths::kSections, content);
    return;
  }
  auto file = board.open(paths::kSections, platform::OpenMode::Update);
  if (!file) return;
  for (uint8_t n = 1; n <= Section::kCount; ++n) {
    // The position decides the number; a short file reads as zero-padded.
    Bytes record(Section::kRecordSize, '\0');
    file->readAt(offsetOf(n), record.data(), record.size());
    (*t.sections)[n - 1].name = nameOf(std::string_view(record).substr(1, Section::kMaxName));
  }
}

void releaseSections() {
  SectionTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.sections.reset();
}

bool findSection(uint8_t number, Section& out) {
  if (!inRange(number)) return false;
  SectionTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  // Before the table is loaded every section exists without a name, as it
  // does when the file cannot be created.
  out = t.sections ? (*t.sections)[number - 1] : Section{number, {}};
  return true;
}

bool saveSection(const Section& section) {
  if (!inRange(section.number)) return false;
  SectionTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const Bytes record = section.toRecord();
  // The array changes only once the record is durable.
  if (!replaceRecord(offsetOf(section.number), record)) return false;
  if (!t.sections) createArray(t);
  Section stored{section.number, nameOf(std::string_view(record).substr(1, Section::kMaxName))};
  (*t.sections)[section.number - 1] = stored;
  return true;
}
