#include "storage/archive_file.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/crc.h"
#include "fiscal/fiscalization_document.h"
#include "platform/log.h"
#include "storage/internal_storage.h"
#include "storage/sd_card.h"

using namespace archive_layout;

namespace {

constexpr size_t kHeadBlockSize = kHeadBlockEnd - kHeadBlockOffset;

Bytes u32Bytes(uint32_t v) {
  Bytes out;
  le::putU32(out, v);
  return out;
}

Cashier cashierNumbered(uint8_t number) {
  Cashier c;
  c.number = number;
  return c;
}

// The identifier of a new archive: the creation date in the top bits (year
// since 2000, month, day) and a CRC-16 that makes two archives of one day
// differ.
uint32_t makeArchiveId(uint32_t now, const std::string& key) {
  std::srand(now);
  const auto r = static_cast<uint32_t>(std::rand());
  Bytes seed;
  le::putU32(seed, now);
  le::putU32(seed, r);
  seed += key;
  const uint16_t c = crc16(seed);
  const time_t t = now;
  tm local{};
  ::localtime_r(&t, &local);
  const auto year = static_cast<uint32_t>(local.tm_year + 1900 - 2000) & 0x7F;
  const auto month = static_cast<uint32_t>(local.tm_mon + 1) & 0x0F;
  const auto day = static_cast<uint32_t>(local.tm_mday) & 0x1F;
  return year << 25 | month << 21 | day << 16 | c;
}

}  // namespace

// The undo record of one store, kept at kJournalOffset:
//    0  4  marker: kMarker XOR the document number from the store's first
//          write until it is cleared after the answer (or the next store's
//          journal replaces it, or the start clears it); 0 once cleared
//    4  4  CRC-32 of bytes 8 to the end
//    8  4  the document number being stored
//   12  8  the archive's size before the store
//   20  4  CRC-32 of the head block, then the index slot, as the store
//          leaves them (its after-image)
//   24  1  1: bytes 20 to 23 hold the after-image (0 in earlier builds)
//   25  4  0 (once part of the internal storage's length and existence:
//          the storage is no longer part of a store; ignored)
//   29  8  the offset of the document's index slot
//   37 64  that index slot before the store
//  101  …  the head block 16000008…16003171 before the store
// It is written with the record and flushed with it, before the store
// changes anything in place, so a journal whose CRC does not match was never
// complete, and nothing was changed under it. The store's answer does not
// wait for the marker's clear: a marked journal whose after-image is what the
// card holds names a store that finished, and one whose after-image is not
// is undone. The clear writes the marker only; the rest of the journal
// stays, CRC and all, until the next store writes its own over it, so a
// marker names its store. A write of the next journal that the power tears
// after the first four bytes then leaves a marker that does not fit the
// stale journal, instead of reviving it. Journals of earlier builds carry
// kMarker itself, which no number gives, and no after-image: a store of
// theirs left marked was cut short.
struct ArchiveFile::Journal {
  static constexpr uint32_t kMarker = 0x4C4E524A;
  static uint32_t markerFor(uint32_t number) { return kMarker ^ number; }
  static constexpr size_t kAfterCrcOffset = 20;
  static constexpr size_t kAfterFlagOffset = 24;
  static constexpr size_t kUnusedSize = 4;
  static constexpr size_t kSlotOffsetOffset = kAfterFlagOffset + 1 + kUnusedSize;
  static constexpr size_t kSlotOffset = kSlotOffsetOffset + 8;
  static constexpr size_t kFixedSize = kSlotOffset + DocDescriptor::kSize;
  static_assert(kFixedSize == 101);
  static constexpr size_t kSize = kFixedSize + kHeadBlockSize;

  uint32_t number = 0;
  uint64_t archiveSize = 0;
  uint64_t indexOffset = 0;
  Bytes indexEntry;  // 64 bytes
  Bytes head;        // kHeadBlockSize bytes
  // The CRC-32 of the head block and the index slot as the store leaves
  // them; only a journal of this build has one.
  std::optional<uint32_t> afterCrc;

  // The commit record the store started from, as the journal saved it.
  bool lastBefore(DocDescriptor& out) const {
    return out.decode(
        std::string_view(head).substr(kLastDocumentSlot - kHeadBlockOffset, DocDescriptor::kSize));
  }

  Bytes encode() const {
    Bytes body;
    le::putU32(body, number);
    le::put<uint64_t>(body, archiveSize);
    le::putU32(body, afterCrc.value_or(0));
    body += afterCrc ? '\1' : '\0';
    body += Bytes(kUnusedSize, '\0');
    le::put<uint64_t>(body, indexOffset);
    body += indexEntry;
    body += head;
    Bytes out;
    le::putU32(out, markerFor(number));
    le::putU32(out, crc32(body));
    return out + body;
  }

  // True for a complete journal marked for its own store.
  bool decode(std::string_view bytes) {
    if (bytes.size() != kSize) return false;
    const uint32_t marker = le::getU32(bytes, 0);
    if (marker != markerFor(le::getU32(bytes, 8)) && marker != kMarker) return false;
    if (le::getU32(bytes, 4) != crc32(bytes.substr(8))) return false;
    number = le::getU32(bytes, 8);
    archiveSize = le::get<uint64_t>(bytes, 12);
    afterCrc.reset();
    if (marker != kMarker && bytes[kAfterFlagOffset] == 1) {
      afterCrc = le::getU32(bytes, kAfterCrcOffset);
    }
    indexOffset = le::get<uint64_t>(bytes, kSlotOffsetOffset);
    indexEntry = Bytes(bytes.substr(kSlotOffset, DocDescriptor::kSize));
    head = Bytes(bytes.substr(kFixedSize));
    return true;
  }
};

// The head block as a store leaves it, made in memory from the journal's
// copy before anything is written in place: the counters, fixed slots and
// tables are updated here, and the journal carries the result's CRC.
class ArchiveFile::HeadImage : public CounterRecords {
 public:
  explicit HeadImage(Bytes head) : head_(std::move(head)) {}

  const Bytes& bytes() const { return head_; }
  std::string_view at(uint64_t offset, size_t n) const {
    return std::string_view(head_).substr(offset - kHeadBlockOffset, n);
  }
  void put(uint64_t offset, std::string_view bytes) {
    head_.replace(offset - kHeadBlockOffset, bytes.size(), bytes);
  }

  bool readCounters(bool cycle, Counters& out) override {
    return decodeCounters(
        at(cycle ? kCycleCountersOffset : kSinceRegistrationOffset, Counters::kSize), out);
  }
  bool writeCounters(bool cycle, const Counters& record) override {
    put(cycle ? kCycleCountersOffset : kSinceRegistrationOffset, record.encode());
    return true;
  }
  bool readGrossTotals(GrossTotals& out) override {
    return decodeGrossTotals(at(kGrossTotalsOffset, GrossTotals::kSize), out);
  }
  bool writeGrossTotals(const GrossTotals& record) override {
    put(kGrossTotalsOffset, record.encode());
    return true;
  }
  bool readSectionTotals(uint8_t kind, SectionTotals& out) override {
    return kind < kCounterKinds &&
           out.decode(at(kSectionTotalsOffset + kind * SectionTotals::kSize, SectionTotals::kSize));
  }
  bool writeSectionTotals(uint8_t kind, const SectionTotals& record) override {
    if (kind >= kCounterKinds) return false;
    put(kSectionTotalsOffset + kind * SectionTotals::kSize, record.encode());
    return true;
  }

  // The counter records as stored, with the kind bytes 0 to 3 the records
  // leave out.
  static bool decodeCounters(std::string_view bytes, Counters& out) {
    if (!out.decode(bytes)) return false;
    for (uint8_t k = 0; k < kCounterKinds; ++k) out.blocks[k].kind = k;
    return true;
  }
  static bool decodeGrossTotals(std::string_view bytes, GrossTotals& out) {
    if (!out.decode(bytes)) return false;
    for (uint8_t k = 0; k < kCounterKinds; ++k) out.blocks[k].kind = k;
    return true;
  }

 private:
  Bytes head_;
};

ArchiveFile::ArchiveFile(std::string path) : path_(std::move(path)) {}

ArchiveFile::~ArchiveFile() = default;

std::string ArchiveFile::temporaryPath() const {
  return platform::temporaryName(path_);
}

bool ArchiveFile::open() {
  if (file_) return true;
  platform::Env& board = platform::env();
  if (!board.exists(path_)) return false;
  file_ = board.open(path_, platform::OpenMode::Update);
  return file_ != nullptr;
}

void ArchiveFile::close() {
  file_.reset();
  baseNumberLoaded_ = false;
  markerStanding_ = false;  // a marker names the store of the file it is in
}

bool ArchiveFile::readAt(uint64_t offset, void* out, size_t n) {
  return file_ && file_->readAt(offset, out, n) == n;
}

bool ArchiveFile::writeAt(uint64_t offset, const void* data, size_t n) {
  return file_ && file_->writeAt(offset, data, n) == n;
}

bool ArchiveFile::readBytes(uint64_t offset, size_t n, Bytes& out) {
  out.assign(n, '\0');
  return readAt(offset, out.data(), n);
}

bool ArchiveFile::writeBytes(uint64_t offset, const Bytes& bytes) {
  return writeAt(offset, bytes.data(), bytes.size());
}

// Only the index and the four fixed slots hold descriptors.
bool ArchiveFile::readDescriptorAt(uint64_t offset, DocDescriptor& out) {
  if (offset < kIndexOffset || offset > kLastDocumentSlot ||
      (offset - kIndexOffset) % DocDescriptor::kSize != 0) {
    return false;
  }
  Bytes bytes;
  return readBytes(offset, DocDescriptor::kSize, bytes) && out.decode(bytes);
}

bool ArchiveFile::writeDescriptorAt(uint64_t offset, const DocDescriptor& desc) {
  return writeBytes(offset, desc.encode());
}

bool ArchiveFile::slotOffset(uint32_t number, uint64_t& out) {
  const uint32_t base = baseNumber();
  if (number <= base || number - base > kIndexSlots) return false;
  out = kIndexOffset + uint64_t{DocDescriptor::kSize} * (number - base - 1);
  return true;
}

uint32_t ArchiveFile::archiveId() {
  uint8_t bytes[4];
  if (!open() || !readAt(kIdOffset, bytes, sizeof bytes)) return 0;
  return le::load<uint32_t>(bytes);
}

uint32_t ArchiveFile::baseNumber() {
  if (baseNumberLoaded_) return baseNumber_;
  uint8_t bytes[4];
  if (!open() || !readAt(kBaseNumberOffset, bytes, sizeof bytes)) return 0;
  baseNumber_ = le::load<uint32_t>(bytes);
  baseNumberLoaded_ = true;
  return baseNumber_;
}

bool ArchiveFile::readEntry(uint32_t number, DocDescriptor& out) {
  uint64_t offset = 0;
  return open() && slotOffset(number, offset) && readDescriptorAt(offset, out);
}

size_t ArchiveFile::readEntries(uint32_t first, size_t count, DocDescriptor* out) {
  uint64_t offset = 0;
  if (!open() || !slotOffset(first, offset)) return 0;
  const uint64_t slotsLeft = (kLastCycleOpenSlot - offset) / DocDescriptor::kSize;
  count = static_cast<size_t>(std::min<uint64_t>(count, slotsLeft));
  // The buffer stays from call to call: a walk over the index in batches
  // then neither allocates nor clears memory for every batch.
  const size_t n = count * DocDescriptor::kSize;
  if (entryBytes_.size() < n) entryBytes_.resize(n);
  if (!readAt(offset, entryBytes_.data(), n)) return 0;
  const std::string_view view(entryBytes_);
  for (size_t i = 0; i < count; ++i) {
    out[i].decode(view.substr(i * DocDescriptor::kSize, DocDescriptor::kSize));
  }
  return count;
}

bool ArchiveFile::readSlot(Slot slot, DocDescriptor& out) {
  static constexpr uint64_t kOffsets[] = {kLastCycleOpenSlot, kLastCycleCloseSlot,
                                          kLastFiscalizationSlot, kLastDocumentSlot};
  return open() && readDescriptorAt(kOffsets[static_cast<size_t>(slot)], out);
}

ArchiveFile::LastDocument ArchiveFile::lastDocument() {
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return {};
  return {last.fdNumber, last.dateTime};
}

uint32_t ArchiveFile::nextNumber() {
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return 0;
  return last.isEmpty() ? baseNumber() + 1 : last.fdNumber + 1;
}

// ---- counter records -------------------------------------------------------

bool ArchiveFile::readCounters(bool cycle, Counters& out) {
  Bytes bytes;
  return open() &&
         readBytes(cycle ? kCycleCountersOffset : kSinceRegistrationOffset, Counters::kSize,
                   bytes) &&
         HeadImage::decodeCounters(bytes, out);
}

bool ArchiveFile::readGrossTotals(GrossTotals& out) {
  Bytes bytes;
  return open() && readBytes(kGrossTotalsOffset, GrossTotals::kSize, bytes) &&
         HeadImage::decodeGrossTotals(bytes, out);
}

bool ArchiveFile::readSectionTotals(uint8_t kind, SectionTotals& out) {
  Bytes bytes;
  return kind < kCounterKinds && open() &&
         readBytes(kSectionTotalsOffset + kind * SectionTotals::kSize, SectionTotals::kSize,
                   bytes) &&
         out.decode(bytes);
}

bool ArchiveFile::readCountersBytes(bool cycle, Bytes& out) {
  Counters record;
  if (!readCounters(cycle, record)) return false;
  out = record.encode();
  return true;
}

bool ArchiveFile::readGrossTotalsBytes(Bytes& out) {
  GrossTotals record;
  if (!readGrossTotals(record)) return false;
  out = record.encode();
  return true;
}

bool ArchiveFile::readSectionTotalsBytes(size_t count, Bytes& out) {
  if (count < 1 || count > kCounterKinds) return false;
  return open() && readBytes(kSectionTotalsOffset, count * SectionTotals::kSize, out);
}

uint8_t ArchiveFile::fiscalizationCount() {
  uint8_t count = 0;
  if (!open() || !readAt(kFiscalizationCountOffset, &count, 1)) return 0;
  return count;
}

bool ArchiveFile::fiscalizationNumber(uint8_t index, uint32_t& out) {
  uint8_t bytes[4];
  if (index >= kFiscalizationTableSize || index >= fiscalizationCount()) return false;
  if (!readAt(kFiscalizationTableOffset + 4 * uint64_t{index}, bytes, sizeof bytes)) return false;
  out = le::load<uint32_t>(bytes);
  return true;
}

uint32_t ArchiveFile::freeSpaceUnits() {
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return 0;
  const uint32_t base = baseNumber();
  const uint64_t used = last.isEmpty() || last.fdNumber < base ? 0 : last.fdNumber - base;
  const uint64_t slotsLeft = used >= kIndexSlots ? 0 : kIndexSlots - used;
  const uint64_t end = last.isEmpty() ? kDataOffset : last.recordOffset + last.recordSize;
  const uint64_t bytesLeft = end >= kMaxFileSize ? 0 : kMaxFileSize - end;
  const uint64_t fileUnits = bytesLeft / SdCard::kFreeSpaceUnit;
  return static_cast<uint32_t>(
      std::min<uint64_t>({SdCard::freeSpaceUnits(), slotsLeft, fileUnits}));
}

// ---- start check and creation ----------------------------------------------

bool ArchiveFile::prepare() {
  close();
  // Until the checks below pass, nothing is stored on whatever the card holds.
  refused_ = true;
  platform::Env& board = platform::env();
  // A creation that a power cut interrupted left only its temporary file.
  if (board.exists(temporaryPath())) board.remove(temporaryPath());
  if (!board.exists(path_)) {
    refused_ = !create();
    return !refused_;
  }
  {
    auto file = board.open(path_, platform::OpenMode::Read);
    if (!file || !checkMarks(*file)) return false;
  }
  if (!open()) return false;
  bool usable = recover();
  if (usable) {
    adoptArchiveRegistration(*file_);
    usable = checkContent(*file_) && checkLastRecord() && cutAfterLastRecord();
  }
  if (!usable) close();
  refused_ = !usable;
  return usable;
}

namespace {

// Whether a stored record is the one its descriptor names: its type byte,
// and its CRC, which for a receipt covers only a leading run of its elements
// (its own, before the pieces that follow them).
bool recordMatches(std::string_view record, const DocDescriptor& desc) {
  if (record.empty() || static_cast<uint8_t>(record[0]) != desc.type) return false;
  if (desc.type != doc_type::kReceipt) return crc16(record) == desc.recordCrc;
  static const Crc16Table table;
  uint16_t crc = table.update(0xFFFF, record.substr(0, 1));
  for (size_t p = 1; record.size() - p >= 4;) {
    const size_t end = p + 4 + le::getU16(record, p + 2);
    if (end > record.size()) return false;
    crc = table.update(crc, record.substr(p, end - p));
    if (crc == desc.recordCrc) return true;
    p = end;
  }
  return false;
}

}  // namespace

// The file must hold the record its commit record names, whole: a card
// whose file was cut short (as a file system repair on another computer may
// leave it) would otherwise be written on past its end, and the next record
// would follow a gap of zeros.
bool ArchiveFile::checkLastRecord() {
  const auto refuse = [](const std::string& why) {
    FrStatus::setBit(FrStatus::kArchiveUsable, false);
    platform::logLine("ARCHIVE UNUSABLE: " + why);
    return false;
  };
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return refuse("LAST DOCUMENT UNREADABLE");
  if (last.isEmpty()) return true;
  const std::string number = std::to_string(last.fdNumber);
  if (!last.headerCrcValid() || last.recordOffset < kDataOffset || last.recordSize == 0 ||
      last.fdNumber <= baseNumber()) {
    return refuse("DESCRIPTOR OF LAST DOCUMENT " + number + " DAMAGED");
  }
  // The index entry of the last number, as the base number places it, is
  // the commit record itself: when it is not, the base number or the index
  // is damaged, and the next store would fill a slot that another
  // document's entry holds.
  DocDescriptor entry;
  if (!readEntry(last.fdNumber, entry) || !(entry == last)) {
    return refuse("INDEX ENTRY OF LAST DOCUMENT " + number + " DIFFERS FROM THE COMMIT RECORD");
  }
  const uint64_t end = last.recordOffset + last.recordSize;
  if (file_->size() < end) {
    return refuse("FILE ENDS AT " + std::to_string(file_->size()) + ", BEFORE THE END " +
                  std::to_string(end) + " OF LAST DOCUMENT " + number);
  }
  Bytes record;
  if (!readBytes(last.recordOffset, last.recordSize, record) || !recordMatches(record, last)) {
    return refuse("RECORD OF LAST DOCUMENT " + number + " DAMAGED");
  }
  return true;
}

// A store writes its record past the archive's end together with its
// journal, in no order between them: a power cut may keep some of the record
// and none of the journal, and nothing then undoes the record. Whatever lies
// after the last committed record is cut off; the commit record was checked
// above, so the end it gives is the archive's own.
bool ArchiveFile::cutAfterLastRecord() {
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return false;
  const uint64_t end = last.isEmpty() ? kDataOffset : last.recordOffset + last.recordSize;
  if (file_->size() <= end) return true;
  if (file_->truncate(end) && file_->flush()) return true;
  platform::logLine("ARCHIVE UNUSABLE: BYTES AFTER THE LAST RECORD NOT CUT OFF");
  return false;
}

bool ArchiveFile::checkMarks(platform::File& file) {
  uint8_t head[8];
  uint8_t second[4];
  if (file.readAt(0, head, sizeof head) != sizeof head) return false;
  if (file.readAt(kSecondMagicOffset, second, sizeof second) != sizeof second) return false;
  return le::load<uint32_t>(head) == kMagic && le::load<uint32_t>(second) == kMagic &&
         le::load<uint32_t>(head + 4) != 0;
}

// A fiscalization commits in the archive first and reaches the EEPROM after;
// when the power fails between the two, the archive's registration is the
// newer one, and it is taken over here, before the archive is compared with
// the device. Only a registration that this device sealed for its own
// factory data is taken.
void ArchiveFile::adoptArchiveRegistration(platform::File& file) {
  Bytes modelBytes(ModelData::kSize, '\0');
  Bytes regBytes(RegData::kSize, '\0');
  if (file.readAt(kModelDataOffset, modelBytes.data(), modelBytes.size()) != modelBytes.size() ||
      file.readAt(kRegDataOffset, regBytes.data(), regBytes.size()) != regBytes.size()) {
    return;
  }
  ModelData archiveModel;
  RegData archiveReg;
  archiveModel.decode(modelBytes);
  archiveReg.decode(regBytes);
  const ModelData model = device_data::modelDataCopy();
  const RegData current = device_data::regDataCopy();
  const std::string key = device_data::deviceKey();
  if (key.empty() || !(archiveModel == model) || !archiveReg.verify(model.serialText(), key)) {
    return;
  }
  if (archiveReg == current) return;
  // A copy that does not verify is taken over whatever its time says: a
  // write cut between two EEPROM pages leaves the new fields and the new
  // time beside the old check value.
  if (current.verify(model.serialText(), key) && archiveReg.regTime() <= current.regTime()) return;
  if (eeprom::writeRegData(archiveReg)) {
    device_data::setRegData(archiveReg);
    platform::logLine("REGISTRATION DATA RESTORED FROM THE ARCHIVE");
  }
}

bool ArchiveFile::checkContent(platform::File& file) {
  Bytes modelBytes(ModelData::kSize, '\0');
  Bytes regBytes(RegData::kSize, '\0');
  if (file.readAt(kModelDataOffset, modelBytes.data(), modelBytes.size()) != modelBytes.size() ||
      file.readAt(kRegDataOffset, regBytes.data(), regBytes.size()) != regBytes.size()) {
    return false;
  }
  ModelData archiveModel;
  RegData archiveReg;
  archiveModel.decode(modelBytes);
  archiveReg.decode(regBytes);
  if (!(device_data::modelDataCopy() == archiveModel) && archiveModel.isValid()) {
    // Without its own model data (the EEPROM could not be read) the device
    // cannot tell whose archive this is; it does not call it foreign.
    if (!FrStatus::testBits(FrStatus::kDeviceDataError)) {
      FrStatus::setBit(FrStatus::kForeignArchive, true);
    }
    return false;
  }
  if (device_data::regDataCopy() == archiveReg) {
    FrStatus::setBit(FrStatus::kRegistered, true);
    return true;
  }
  if (!archiveReg.isValid()) {
    FrStatus::setBit(FrStatus::kRegistered, false);
    return true;
  }
  FrStatus::setBit(FrStatus::kArchiveUsable, false);
  return false;
}

bool ArchiveFile::create() {
  // Numbering and totals continue from the internal storage; while its
  // rebuild is unfinished it cannot say where they stand.
  if (InternalStorage::lockExists()) {
    platform::logLine("ARCHIVE NOT CREATED: INTERNAL STORAGE INCOMPLETE");
    return false;
  }
  uint32_t base = 0;
  Counters cycle;
  Counters sinceRegistration;
  GrossTotals gross;
  if (InternalStorage::exists()) {
    if (!InternalStorage::cutFragment() ||
        !InternalStorage::sumSinceRegistration(sinceRegistration) ||
        !InternalStorage::sumArchiveTotals(gross)) {
      platform::logLine("ARCHIVE NOT CREATED: INTERNAL STORAGE UNREADABLE");
      return false;
    }
    base = InternalStorage::lastFdNumber();
    cycle.cash = sinceRegistration.cash;
  }
  platform::Env& board = platform::env();
  const std::string temporary = temporaryPath();
  bool built = false;
  {
    auto file = board.open(temporary, platform::OpenMode::Truncate);
    if (!file) return false;
    const Bytes magic = u32Bytes(kMagic);
    const Bytes id = u32Bytes(makeArchiveId(board.now(), device_data::deviceKey()));
    const std::pair<uint64_t, Bytes> writes[] = {
        {0, magic},
        {kIdOffset, id},
        {kSecondMagicOffset, magic},
        {kBaseNumberOffset, u32Bytes(base)},
        {kCycleCountersOffset, cycle.encode()},
        {kSinceRegistrationOffset, sinceRegistration.encode()},
        {kGrossTotalsOffset, gross.encode()},
    };
    built = true;
    for (const auto& [offset, bytes] : writes) {
      built = built && file->writeAt(offset, bytes.data(), bytes.size()) == bytes.size();
    }
    built = built && file->flush() && file->size() == kDataOffset;
  }
  if (built) built = board.rename(temporary, path_);
  if (!built) board.remove(temporary);
  return built;
}

// ---- the store journal -----------------------------------------------------

// What a store of this number may change, as it stands before the store.
bool ArchiveFile::readJournalFor(uint32_t number, uint64_t indexOffset, Journal& out) {
  out.number = number;
  out.indexOffset = indexOffset;
  out.archiveSize = file_->size();
  return readBytes(indexOffset, DocDescriptor::kSize, out.indexEntry) &&
         readBytes(kHeadBlockOffset, kHeadBlockSize, out.head);
}

bool ArchiveFile::clearJournal() {
  markerStanding_ = false;
  const uint8_t zero[4] = {};
  return writeAt(kJournalOffset, zero, sizeof zero) && file_->flush();
}

// Until the marker is cleared, a head block or index slot that changes on
// the card (damage, a hand edit) would read at the next start as this store
// cut short, and the start would undo an answered document; once it is
// cleared, the start reports such damage instead. A clear that fails leaves
// a finished store's marker, which the start clears in turn.
void ArchiveFile::clearStoreMarker() {
  if (markerStanding_ && !refused_ && file_) clearJournal();
}

// A whole journal is used only when it describes the next store of this
// archive: the number after the commit record it saved, that number's index
// slot, and an archive size that holds every committed record. Anything
// else was not written by a store of this archive, and undoing with it
// would write its bytes over this one's head.
bool ArchiveFile::journalFits(const Journal& journal) {
  DocDescriptor last;
  if (!journal.lastBefore(last)) return false;
  uint32_t next = baseNumber() + 1;
  uint64_t end = kDataOffset;
  if (!last.isEmpty()) {
    next = last.fdNumber + 1;
    end = last.recordOffset + last.recordSize;
  }
  uint64_t slot = 0;
  return journal.number == next && slotOffset(journal.number, slot) &&
         slot == journal.indexOffset && journal.archiveSize >= end;
}

// Whether the head block and the index slot on the card are what the
// journal's store leaves: every write in place of the store landed.
bool ArchiveFile::finishedOnCard(const Journal& journal) {
  uint64_t slot = 0;
  Bytes head;
  Bytes entry;
  return journal.afterCrc && slotOffset(journal.number, slot) && slot == journal.indexOffset &&
         readBytes(kHeadBlockOffset, kHeadBlockSize, head) &&
         readBytes(journal.indexOffset, DocDescriptor::kSize, entry) &&
         crc32(head + entry) == *journal.afterCrc;
}

ArchiveFile::JournalState ArchiveFile::journalState() {
  Bytes bytes;
  if (!open() || !readBytes(kJournalOffset, Journal::kSize, bytes)) {
    return JournalState::kUnreadable;
  }
  if (le::getU32(bytes, 0) == 0) return JournalState::kClear;
  Journal journal;
  return journal.decode(bytes) && finishedOnCard(journal) ? JournalState::kFinished
                                                          : JournalState::kCutShort;
}

// The saved bytes back in place and the archive back to its length, flushed
// before the marker is cleared: until then the journal on the card still
// undoes the store, so a cut at any point here is undone again at the next
// start.
bool ArchiveFile::undo(const Journal& journal) {
  return writeBytes(kHeadBlockOffset, journal.head) &&
         writeBytes(journal.indexOffset, journal.indexEntry) &&
         (file_->size() <= journal.archiveSize || file_->truncate(journal.archiveSize)) &&
         file_->flush() && clearJournal();
}

bool ArchiveFile::recover() {
  Bytes bytes;
  if (!readBytes(kJournalOffset, Journal::kSize, bytes)) return false;
  if (le::getU32(bytes, 0) == 0) return true;
  Journal journal;
  // A marked journal with a wrong CRC was never completed: the store that
  // wrote it changed nothing else.
  if (!journal.decode(bytes)) return clearJournal();
  // The store finished, and only its marker was left to clear.
  if (finishedOnCard(journal)) return clearJournal();
  if (!journalFits(journal)) {
    FrStatus::setBit(FrStatus::kArchiveUsable, false);
    platform::logLine("ARCHIVE UNUSABLE: STORE JOURNAL OF DOCUMENT " +
                      std::to_string(journal.number) + " DOES NOT FIT THE ARCHIVE");
    return false;
  }
  if (!undo(journal)) {
    platform::logLine("ARCHIVE: UNDO OF THE UNFINISHED STORE OF DOCUMENT " +
                      std::to_string(journal.number) + " FAILED");
    return false;
  }
  platform::logLine("ARCHIVE: UNFINISHED STORE OF DOCUMENT " + std::to_string(journal.number) +
                    " UNDONE");
  return true;
}

// After a failed write or flush nothing the page cache shows can be trusted:
// a failed flush may have dropped the dirty pages that reads still see, the
// journal among them. So the marked journal and every saved byte are written
// again, from memory, and flushed. The journal is flushed on its own first:
// it may never have reached the card, and a cut that kept some of the undo's
// writes without it would leave a store half undone and no journal to
// finish it.
void ArchiveFile::rollBack(const Journal& journal) {
  if (writeBytes(kJournalOffset, journal.encode()) && file_->flush() && undo(journal)) return;
  refused_ = true;
  FrStatus::setBit(FrStatus::kArchiveUsable, false);
  platform::logLine("ARCHIVE: FAILED STORE OF DOCUMENT " + std::to_string(journal.number) +
                    " NOT UNDONE, NO MORE STORES UNTIL RESTART");
}

// ---- storing ---------------------------------------------------------------

uint32_t ArchiveFile::storeDocument(const std::shared_ptr<BaseWorkDocument>& document) {
  if (!document || !document->canStore() || !doc_type::isKnown(document->type())) {
    return rc::kDocumentNotCreated;
  }
  if (refused_ || !open()) return rc::kArchiveUnusable;
  BaseWorkDocument& doc = *document;
  const uint8_t type = doc.type();

  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return rc::kArchiveUnusable;
  uint8_t baseBytes[4];
  if (!readAt(kBaseNumberOffset, baseBytes, sizeof baseBytes)) return rc::kArchiveUnusable;
  const uint32_t base = le::load<uint32_t>(baseBytes);
  uint32_t number = base + 1;
  uint64_t offset = kDataOffset;
  if (!last.isEmpty()) {
    // A commit record that points into the head or before the base would
    // make the store write over the archive's own structure.
    if (last.recordOffset < kDataOffset || last.fdNumber <= base || last.fdNumber == UINT32_MAX) {
      return rc::kArchiveUnusable;
    }
    number = last.fdNumber + 1;
    offset = last.recordOffset + last.recordSize;
  }
  // A number without an index slot cannot be stored: refused before writing.
  uint64_t indexOffset = 0;
  if (!slotOffset(number, indexOffset)) return rc::kArchiveUnusable;

  uint32_t regFdNumber = number;
  if (type != doc_type::kFiscalization) {
    DocDescriptor fiscalization;
    if (!readSlot(Slot::lastFiscalization, fiscalization)) return rc::kArchiveUnusable;
    regFdNumber = fiscalization.fdNumber;
  }

  // The closing documents print and store their counters; without them
  // they would be stored wrong, so they are not stored at all.
  if (type == doc_type::kCycleClose) {
    Counters cycle;
    if (!readCounters(true, cycle)) return rc::kArchiveUnusable;
    doc.cycleTotals = cycle;
  } else if (type == doc_type::kArchiveClose) {
    Counters sinceRegistration;
    GrossTotals gross;
    if (!readCounters(false, sinceRegistration) || !readGrossTotals(gross)) {
      return rc::kArchiveUnusable;
    }
    doc.sinceRegistration = sinceRegistration;
    doc.grossTotals = gross;
  } else if (type == doc_type::kFiscalization && number >= 2) {
    Counters sinceRegistration;
    if (!readCounters(false, sinceRegistration)) return rc::kArchiveUnusable;
    doc.sinceRegistration = sinceRegistration;
  }

  Bytes record;
  DocDescriptor desc;
  if (!finalize(doc, number, regFdNumber, device_data::deviceKey(), offset, record, desc)) {
    return rc::kNotFinalized;
  }
  std::vector<Bytes> pieces = {record};
  uint64_t total = record.size();
  if (type == doc_type::kReceipt) {
    for (Bytes& piece : doc.storedPieces()) {
      if (piece.empty()) continue;
      total += piece.size();
      if (total > kMaxRecordSize) return rc::kRecordTooLong;
      pieces.push_back(std::move(piece));
    }
    // The receipt's descriptor names its whole record; its record CRC stays
    // that of the first piece.
    desc.recordSize = static_cast<uint16_t>(total);
    desc.sealHeader();
  } else if (total > BaseWorkDocument::kMaxStoredSize) {
    return rc::kRecordTooLong;
  }
  if (offset + total > kMaxFileSize) return rc::kArchiveUnusable;

  Journal journal;
  if (!readJournalFor(number, indexOffset, journal)) return rc::kArchiveUnusable;
  // The slot of a new number is empty; one that holds an entry is another
  // document's, which the store would write over.
  if (journal.indexEntry != Bytes(DocDescriptor::kSize, '\0')) return rc::kArchiveUnusable;
  HeadImage head(journal.head);
  if (!updateHead(doc, desc, head)) return rc::kArchiveUnusable;
  journal.afterCrc = crc32(head.bytes() + desc.encode());
  if (writeStore(journal, pieces, desc, head) != rc::kOk) {
    // Nothing of a failed store stays: the host may send the document again
    // and it gets the same number.
    rollBack(journal);
    return rc::kArchiveUnusable;
  }

  // Committed: from here on the document is stored whatever fails, and the
  // host must hear so, or it would send the document again and have it
  // stored twice.
  appendToStorage(doc, desc);
  if (type == doc_type::kFiscalization) {
    // After the commit: should this write be lost, the next start takes the
    // registration over from the archive.
    eeprom::writeRegData(doc.regData());
    device_data::setRegData(doc.regData());
  }
  return rc::kOk;
}

// What the store changes in the head block: the fixed slots, the data and
// table of a fiscalization, and the counters. Made in memory only.
bool ArchiveFile::updateHead(BaseWorkDocument& doc, const DocDescriptor& desc, HeadImage& head) {
  switch (desc.type) {
    case doc_type::kFiscalization: {
      const auto count = static_cast<uint8_t>(head.at(kFiscalizationCountOffset, 1)[0]);
      head.put(kLastFiscalizationSlot, desc.encode());
      head.put(kModelDataOffset, doc.modelData().encode());
      head.put(kRegDataOffset, doc.regData().encode());
      // The table has room for 50; the status refuses a 51st fiscalization.
      if (count < kFiscalizationTableSize) {
        head.put(kFiscalizationCountOffset, Bytes(1, static_cast<char>(count + 1)));
        head.put(kFiscalizationTableOffset + 4 * uint64_t{count}, u32Bytes(desc.fdNumber));
      }
      if (!resetSinceRegistration(head)) return false;
      break;
    }
    case doc_type::kCycleOpen:
      head.put(kLastCycleOpenSlot, desc.encode());
      if (!startCycle(head, doc.cycleNumber)) return false;
      break;
    case doc_type::kCycleClose:
      head.put(kLastCycleCloseSlot, desc.encode());
      break;
    case doc_type::kCashIn:
    case doc_type::kCashOut: {
      bool deposit = false;
      uint64_t amount = 0;
      if (!doc.cashMovement(deposit, amount) || !applyCash(head, deposit, amount)) return false;
      break;
    }
    case doc_type::kReceipt: {
      const ReceiptContribution* receipt = doc.receiptContribution();
      if (!receipt || !applyReceipt(head, *receipt)) return false;
      break;
    }
    default:
      break;
  }
  head.put(kLastDocumentSlot, desc.encode());
  return true;
}

// Two flushes. The journal and the record go first, together: the record
// lies past the archive's old end, which the journal's undo cuts off (and
// the start, when the journal never reached the card), so the two need no
// order between them. Then the head block and the index slot in place,
// under the flushed journal. The marker is not cleared here: the answer
// does not wait for it (clearStoreMarker, once the answer is out), and
// until then the after-image in the journal tells the next start that the
// store finished.
uint32_t ArchiveFile::writeStore(const Journal& journal, const std::vector<Bytes>& pieces,
                                 const DocDescriptor& desc, const HeadImage& head) {
  if (!writeBytes(kJournalOffset, journal.encode())) return rc::kArchiveUnusable;
  uint64_t at = desc.recordOffset;
  for (const Bytes& piece : pieces) {
    if (!writeBytes(at, piece)) return rc::kArchiveUnusable;
    at += piece.size();
  }
  if (!file_->flush() || !writeDescriptorAt(journal.indexOffset, desc) ||
      !writeBytes(kHeadBlockOffset, head.bytes()) || !file_->flush()) {
    return rc::kArchiveUnusable;
  }
  markerStanding_ = true;
  return rc::kOk;
}

// A closing document's record in the internal storage. A record that does
// not get written here (a failed write, a power cut) is appended when the
// storage is next rolled forward: by the next closing document, or at the
// next start.
void ArchiveFile::appendToStorage(const BaseWorkDocument& doc, const DocDescriptor& desc) {
  if (!InternalStorage::isClosing(desc.type)) return;
  if (storageBehind_) {
    storageBehind_ = !InternalStorage::rollForward(*this);
    return;
  }
  const std::optional<Counters>& counters = InternalStorage::countersOf(doc);
  storageBehind_ = !InternalStorage::append(desc, counters ? &*counters : nullptr);
}

// ---- loading ---------------------------------------------------------------

namespace {

// A fiscalization report does not store the check value of the registration
// it made; a restored one is sealed again with this device's key, as its
// close did, before it signs, prints or lends its registration to others.
void resealRestored(BaseWorkDocument& document) {
  if (auto* report = dynamic_cast<FiscalizationDocument*>(&document)) {
    report->resealRegData(device_data::deviceKey());
  }
}

}  // namespace

uint32_t ArchiveFile::readRecordInto(const DocDescriptor& desc, BaseWorkDocument& document) {
  document.fdNumber = desc.fdNumber;
  document.cycleNumber = desc.cycleNumber;
  document.regFdNumber = desc.regFdNumber;
  document.dateTime = desc.dateTime;
  document.fiscalSign = desc.fiscalSign;
  Bytes record;
  if (!readBytes(desc.recordOffset, desc.recordSize, record)) return rc::kArchiveUnusable;
  const std::string_view view(record);
  size_t p = 1;  // after the type byte
  while (p < view.size()) {
    if (view.size() - p < 4) return rc::kArchiveUnusable;
    const uint16_t tag = le::getU16(view, p);
    const uint16_t length = le::getU16(view, p + 2);
    if (length > view.size() - p - 4) return rc::kArchiveUnusable;
    document.setStoredTag(Tlv(tag, view.substr(p + 4, length)));
    p += 4 + size_t{length};
  }
  resealRestored(document);
  return rc::kOk;
}

RegData ArchiveFile::registrationBefore(uint32_t number) {
  std::shared_ptr<BaseWorkDocument> before;
  if (number < 2 || number - 1 <= baseNumber() || loadDocument(number - 1, before) != rc::kOk ||
      !before) {
    return RegData();
  }
  return before->regData();
}

uint32_t ArchiveFile::loadDocument(uint32_t number, std::shared_ptr<BaseWorkDocument>& out) {
  out.reset();
  DocDescriptor last;
  if (!readSlot(Slot::lastDocument, last)) return rc::kArchiveUnusable;
  if (number > last.fdNumber) return rc::kNotFound;
  DocDescriptor lastFiscalization;
  if (!readSlot(Slot::lastFiscalization, lastFiscalization)) return rc::kArchiveUnusable;
  DocDescriptor desc;
  if (number == last.fdNumber) {
    desc = last;
  } else if (!readEntry(number, desc)) {
    return rc::kArchiveUnusable;
  }
  uint64_t unused = 0;
  if (!slotOffset(number, unused)) return rc::kArchiveUnusable;

  const auto model = std::make_shared<const ModelData>(device_data::modelDataCopy());
  const uint32_t regNumber = desc.regFdNumber;
  std::shared_ptr<const RegData> reg;
  if (regNumber == lastFiscalization.fdNumber) {
    reg = std::make_shared<const RegData>(device_data::regDataCopy());
  } else {
    // Made under an earlier registration: that fiscalization's own record
    // carries the registration data the document was made with.
    DocDescriptor fiscalizationDesc;
    if (regNumber == 0 || regNumber > last.fdNumber) return rc::kArchiveUnusable;
    if (regNumber == last.fdNumber) {
      fiscalizationDesc = last;
    } else if (!readEntry(regNumber, fiscalizationDesc)) {
      return rc::kArchiveUnusable;
    }
    if (fiscalizationDesc.type != doc_type::kFiscalization) return rc::kArchiveUnusable;
    auto fiscalization = createDocument(doc_type::kFiscalization, model, nullptr,
                                        cashierNumbered(fiscalizationDesc.cashierNumber));
    if (!fiscalization) return rc::kArchiveUnusable;
    const uint32_t code = readRecordInto(fiscalizationDesc, *fiscalization);
    if (code != rc::kOk) return code;
    if (number == regNumber) {
      out = fiscalization;
      return rc::kOk;
    }
    reg = std::make_shared<const RegData>(fiscalization->regData());
  }
  auto document = createDocument(desc.type, model, reg, cashierNumbered(desc.cashierNumber));
  if (!document) return rc::kArchiveUnusable;
  const uint32_t code = readRecordInto(desc, *document);
  if (code == rc::kOk) out = document;
  return code;
}

// ---- status ----------------------------------------------------------------

void ArchiveFile::restoreStatus() {
  DocDescriptor opened;
  if (readSlot(Slot::lastCycleOpen, opened)) {
    const uint16_t c = opened.cycleNumber;
    if (c != 0) {
      DocDescriptor closed;
      const bool closeRead = readSlot(Slot::lastCycleClose, closed);
      DocDescriptor last;
      const bool lastRead = readSlot(Slot::lastDocument, last);
      Counters cycle;
      const bool countersRead = readCounters(true, cycle);
      FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus& cs) {
        s.setCycleNumber(c);
        cs.setCycleOpenDocNumber(opened.fdNumber);
        cs.setCycleOpenTime(opened.dateTime);
        if (closeRead) {
          const bool isOpen = closed.cycleNumber < c;
          s.setBits(isOpen ? s.bits() | FrStatus::kCycleOpen : s.bits() & ~FrStatus::kCycleOpen);
          if (!isOpen) {
            cs.setCycleLastDocNumber(closed.fdNumber);
            cs.setCycleCloseTime(closed.dateTime);
          } else {
            cs.setCycleLastDocNumber(lastRead ? last.fdNumber : 0);
            cs.setCycleCloseTime(0);
          }
        }
        if (countersRead) {
          s.setCycleReceipts(static_cast<uint16_t>(cycle.receipts));
          cs.setCash(cycle.cash);
        }
      });
    } else {
      // No cycle in this archive yet: the last cycle closed before it.
      DocDescriptor closed;
      InternalStorage::lastCycleClose(closed);
      if (closed.cycleNumber != 0) {
        Counters sinceRegistration;
        const bool countersRead = readCounters(false, sinceRegistration);
        FrStatus::update([&](FrStatus::StatusStruct& s, FrStatus::CycleStatus& cs) {
          s.setCycleNumber(closed.cycleNumber);
          cs.setCycleOpenDocNumber(closed.fdNumber);
          cs.setCycleLastDocNumber(closed.fdNumber);
          cs.setCycleOpenTime(closed.dateTime);
          cs.setCycleCloseTime(closed.dateTime);
          s.setBits(s.bits() & ~FrStatus::kCycleOpen);
          if (countersRead) {
            s.setCycleReceipts(0);
            cs.setCash(sinceRegistration.cash);
          }
        });
      }
    }
  }
  // Set on every path: a closed archive must refuse documents whatever
  // state its cycles are in.
  DocDescriptor last;
  if (readSlot(Slot::lastDocument, last)) {
    FrStatus::setBit(FrStatus::kArchiveClosed, last.type == doc_type::kArchiveClose);
  }
}
