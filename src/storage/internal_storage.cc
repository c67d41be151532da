/*
 * Keeps a flat file of fixed-size records, each a descriptor followed by its counters, and reads
 * it only in whole records located at index times kRecordSize. Queries open the file afresh on
 * every call: some walk backwards from the newest record and sum cycle closes until another
 * closing type stops them, while the range reports walk forwards. Writes go through append, which
 * trims a trailing fragment first, or through rebuildFromArchive. That function settles the lock
 * file before anything else, then either rolls an existing file forward or rewrites it under a new
 * lock.
 */
#include "storage/internal_storage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fiscal/base_document.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "storage/archive_file.h"

namespace InternalStorage {
namespace {

// One record decoded in full, with both halves filled by readRecord.
struct Record {
  DocDescriptor desc;
  Counters counters;
};

// A missing file gives nullptr, and callers turn that into false or a count of 0.
std::unique_ptr<platform::File> openForReading() {
  platform::Env& board = platform::env();
  if (!board.exists(paths::kInternalStorage)) return nullptr;
  return board.open(paths::kInternalStorage, platform::OpenMode::Read);
}

// Integer division ignores a trailing fragment: a 1000-byte file holds 2 records of 470 bytes, and
// the last 60 bytes are not read.
uint64_t wholeRecords(platform::File& file) {
  return file.size() / kRecordSize;
}

// A short read or a failed decode of either half gives false. The counters view is everything
// after the descriptor, so with 470-byte records and 406-byte counters the descriptor is the first
// 64 bytes.
bool readRecord(platform::File& file, uint64_t index, Record& out) {
  Bytes bytes(kRecordSize, '\0');
  if (file.readAt(index * kRecordSize, bytes.data(), bytes.size()) != bytes.size()) return false;
  const std::string_view view(bytes);
  return out.desc.decode(view.substr(0, DocDescriptor::kSize)) &&
         out.counters.decode(view.substr(DocDescriptor::kSize));
}

// Reads only the descriptor prefix of a record, for walks that need just its type, number or time.
bool readDescriptor(platform::File& file, uint64_t index, DocDescriptor& out) {
  Bytes bytes(DocDescriptor::kSize, '\0');
  if (file.readAt(index * kRecordSize, bytes.data(), bytes.size()) != bytes.size()) return false;
  return out.decode(bytes);
}

bool readCounters(platform::File& file, uint64_t index, Counters& out) {
  Bytes bytes(Counters::kSize, '\0');
  // The counters start after the record's descriptor: record 2 begins at 2 * 470 + 64 = 1004.
  const uint64_t offset = index * kRecordSize + DocDescriptor::kSize;
  if (file.readAt(offset, bytes.data(), bytes.size()) != bytes.size()) return false;
  return out.decode(bytes);
}

// The header sums every kind of total shares.
template <typename Total>
void addHeader(Total& total, const Counters& closed) {
  // These counts are kept in 16 bits, so adding 1 to 65535 gives 0.
  total.cycles = static_cast<uint16_t>(total.cycles + 1);
  total.deposits = static_cast<uint16_t>(total.deposits + closed.deposits);
  total.withdrawals = static_cast<uint16_t>(total.withdrawals + closed.withdrawals);
  total.depositSum += closed.depositSum;
  total.withdrawalSum += closed.withdrawalSum;
  total.receipts += closed.receipts;
}

// The block's kind is always set to its index, and the reserved fields are added over the closed
// block's length.
template <typename Block>
void addGrossPart(Block& total, const CounterBlock& closed, uint8_t kind) {
  total.kind = kind;
  total.count += closed.count;
  total.total += closed.total;
  total.cash += closed.cash;
  total.cashless += closed.cashless;
  for (size_t i = 0; i < closed.reserved.size(); ++i) total.reserved[i] += closed.reserved[i];
}

// The full Counters form also adds the per-tax totals, which GrossTotals does not carry.
void addCycle(Counters& total, const Counters& closed) {
  addHeader(total, closed);
  for (uint8_t k = 0; k < kCounterKinds; ++k) {
    addGrossPart(total.blocks[k], closed.blocks[k], k);
    for (size_t t = 0; t < CounterBlock::kTaxes; ++t) {
      total.blocks[k].taxes[t] += closed.blocks[k].taxes[t];
    }
  }
}

void addCycle(GrossTotals& total, const Counters& closed) {
  addHeader(total, closed);
  for (uint8_t k = 0; k < kCounterKinds; ++k) addGrossPart(total.blocks[k], closed.blocks[k], k);
}

// The forward walk of the range sums; key picks the compared field.
template <typename Key>
RangeResult sumRange(uint32_t from, uint32_t to, Key key, DocDescriptor& first, DocDescriptor& last,
                     GrossTotals& out) {
  // The totals are reset even when the read fails, while first and last change only once a record
  // is taken.
  out = GrossTotals();
  // Bounds given as (9, 3) are walked as 3 to 9.
  if (from > to) std::swap(from, to);
  auto file = openForReading();
  if (!file) return RangeResult::readFailed;
  const uint64_t count = wholeRecords(*file);
  bool taken = false;
  for (uint64_t i = 0; i < count; ++i) {
    DocDescriptor desc;
    if (!readDescriptor(*file, i, desc)) return RangeResult::readFailed;
    if (desc.type != doc_type::kCycleClose) continue;
    const uint32_t k = key(desc);
    if (k < from) continue;
    // The walk ends at the first key above the range, so any later record is not looked at.
    if (k > to) break;
    Counters closed;
    if (!readCounters(*file, i, closed)) return RangeResult::readFailed;
    // first keeps the earliest matching descriptor and last the latest one.
    if (!taken) first = desc;
    last = desc;
    taken = true;
    addCycle(out, closed);
  }
  return taken ? RangeResult::found : RangeResult::none;
}

// The command's exit status is not what counts: each caller looks at the
// files afterwards.
void runShell(const std::string& command) {
  platform::env().shell(command);
}

}  // namespace

bool exists() {
  return platform::env().exists(paths::kInternalStorage);
}

uint64_t recordCount() {
  auto file = openForReading();
  return file ? wholeRecords(*file) : 0;
}

bool cutFragment() {
  platform::Env& board = platform::env();
  // A missing file counts as whole, so append and the start can go on.
  if (!board.exists(paths::kInternalStorage)) return true;
  auto file = board.open(paths::kInternalStorage, platform::OpenMode::Update);
  if (!file) return false;
  const uint64_t size = file->size();
  // A 1000-byte file is cut back to 940 bytes.
  const uint64_t whole = size - size % kRecordSize;
  if (whole == size) return true;
  return file->truncate(whole) && file->flush();
}

bool length(uint64_t& out) {
  out = 0;
  auto file = openForReading();
  if (!file) return false;
  out = file->size();
  return true;
}

bool isClosing(uint8_t type) {
  return type == doc_type::kFiscalization || type == doc_type::kCycleClose ||
         type == doc_type::kArchiveClose;
}

const std::optional<Counters>& countersOf(const BaseWorkDocument& document) {
  return document.type() == doc_type::kCycleClose ? document.cycleTotals
                                                  : document.sinceRegistration;
}

bool append(const DocDescriptor& desc, const Counters* counters) {
  // Only a fiscalization may be written without counters.
  if (!counters && desc.type != doc_type::kFiscalization) return false;
  // Cutting the fragment first makes the new record start on a record boundary.
  if (!cutFragment()) return false;
  auto file = platform::env().open(paths::kInternalStorage, platform::OpenMode::Create);
  if (!file) return false;
  Bytes record = desc.encode();
  record += counters ? counters->encode() : Bytes(Counters::kSize, '\0');
  // After the cut, the size is a multiple of kRecordSize, and a failed write is truncated back to
  // this point.
  const uint64_t end = file->size();
  const bool written = file->writeAt(end, record.data(), record.size()) == record.size();
  if (written && file->flush()) return true;
  // Leave whole records behind, as the next reader expects.
  if (file->truncate(end)) file->flush();
  return false;
}

uint32_t lastFdNumber() {
  auto file = openForReading();
  if (!file) return 0;
  const uint64_t count = wholeRecords(*file);
  DocDescriptor desc;
  // An empty file or an unreadable last descriptor gives 0, the same result as a missing file.
  if (count == 0 || !readDescriptor(*file, count - 1, desc)) return 0;
  return desc.fdNumber;
}

bool sumSinceRegistration(Counters& out) {
  out = Counters();
  auto file = openForReading();
  if (!file) return false;
  const uint64_t count = wholeRecords(*file);
  // The index runs from count - 1 down to 0, and the test comes before the decrement so the
  // unsigned value never wraps.
  for (uint64_t i = count; i-- > 0;) {
    Record record;
    if (!readRecord(*file, i, record)) return false;
    // The drawer is the last record's, whatever closed it.
    if (i == count - 1) out.cash = record.counters.cash;
    // The first fiscalization or archive close ends the sum without being added, and the drawer
    // has already been taken from the newest record.
    if (record.desc.type != doc_type::kCycleClose) return true;
    addCycle(out, record.counters);
  }
  return true;
}

bool sumArchiveTotals(GrossTotals& out) {
  out = GrossTotals();
  auto file = openForReading();
  if (!file) return false;
  for (uint64_t i = wholeRecords(*file); i-- > 0;) {
    Record record;
    if (!readRecord(*file, i, record)) return false;
    // Fiscalizations are passed over, and any other record that is not a cycle close ends the
    // walk.
    if (record.desc.type == doc_type::kFiscalization) continue;
    if (record.desc.type != doc_type::kCycleClose) return true;
    addCycle(out, record.counters);
  }
  return true;
}

bool lastCycleClose(DocDescriptor& out) {
  out = DocDescriptor();
  auto file = openForReading();
  if (!file) return false;
  // When no cycle close is found, the loop leaves out holding record 0, the last one read.
  for (uint64_t i = wholeRecords(*file); i-- > 0;) {
    if (!readDescriptor(*file, i, out)) return false;
    if (out.type == doc_type::kCycleClose) break;
  }
  return true;
}

RangeResult sumCycles(uint32_t from, uint32_t to, DocDescriptor& first, DocDescriptor& last,
                      GrossTotals& out) {
  return sumRange(
      from, to, [](const DocDescriptor& d) { return uint32_t{d.cycleNumber}; }, first, last, out);
}

RangeResult sumPeriod(uint32_t from, uint32_t to, DocDescriptor& first, DocDescriptor& last,
                      GrossTotals& out) {
  return sumRange(
      from, to, [](const DocDescriptor& d) { return d.dateTime; }, first, last, out);
}

bool remove() {
  // The shell status is ignored; only the file's absence afterwards decides the result.
  runShell("rm -rf " + std::string(paths::kInternalStorage) + " && sync");
  return !exists();
}

bool createLock() {
  runShell("touch " + std::string(paths::kInternalStorageLock) + " && sync");
  return lockExists();
}

bool removeLock() {
  runShell("rm -rf " + std::string(paths::kInternalStorageLock) + " && sync");
  return !lockExists();
}

bool lockExists() {
  return platform::env().exists(paths::kInternalStorageLock);
}

bool rollForward(ArchiveFile& archive) {
  if (!cutFragment()) return false;
  DocDescriptor lastDoc;
  if (!archive.readSlot(ArchiveFile::Slot::lastDocument, lastDoc)) return false;
  // An empty last-document slot means the archive has nothing to replay.
  if (lastDoc.isEmpty()) return true;
  // Where the storage stands; a file that exists but cannot be read says
  // nothing, and appending to it could double its records.
  uint32_t storageLast = 0;
  if (exists()) {
    auto file = openForReading();
    if (!file) return false;
    const uint64_t count = wholeRecords(*file);
    DocDescriptor desc;
    if (count > 0) {
      if (!readDescriptor(*file, count - 1, desc)) return false;
      storageLast = desc.fdNumber;
    }
  }
  // Records numbered at or below the base came from earlier cards.
  const uint64_t first = uint64_t{std::max(storageLast, archive.baseNumber())} + 1;
  const uint32_t last = lastDoc.fdNumber;
  constexpr size_t kBatch = 1024;
  std::vector<DocDescriptor> batch(kBatch);
  // Because n is 64 bits wide, the loop ends even when last is the largest 32-bit number.
  for (uint64_t n = first; n <= last;) {
    // With n at 121 and last at 130, 10 entries are asked for.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBatch, last - n + 1));
    const size_t got = archive.readEntries(static_cast<uint32_t>(n), want, batch.data());
    // A batch that returns no entries fails the call instead of looping forever.
    if (got == 0) return false;
    for (size_t i = 0; i < got; ++i) {
      if (!isClosing(batch[i].type)) continue;
      std::shared_ptr<BaseWorkDocument> document;
      if (archive.loadDocument(static_cast<uint32_t>(n + i), document) != 0) return false;
      const std::optional<Counters>& counters = countersOf(*document);
      // Each append is flushed on its own, so a failure keeps the records already added, and the
      // next roll forward starts after them.
      if (!append(batch[i], counters ? &*counters : nullptr)) return false;
    }
    n += got;
  }
  return true;
}

bool rebuildFromArchive(ArchiveFile& archive) {
  // A lock left behind means an earlier rebuild stopped partway, so its partial file is deleted
  // and the rebuild starts again.
  if (lockExists() && !remove()) return false;
  if (exists()) return rollForward(archive);
  // The lock is in place before any byte is written, so an interruption from here on is seen at
  // the next start.
  if (!createLock()) return false;

  DocDescriptor lastDoc;
  if (!archive.readSlot(ArchiveFile::Slot::lastDocument, lastDoc)) return false;
  const uint32_t first = archive.baseNumber() + 1;
  // An empty slot gives last 0, so the loop does not run and no file is created.
  const uint32_t last = lastDoc.isEmpty() ? 0 : lastDoc.fdNumber;
  // The records are gathered into writes of up to 64 KB and flushed once at
  // the end: until the lock is gone an interrupted rebuild starts again from
  // scratch, so a write or a flush per record would buy nothing.
  std::unique_ptr<platform::File> file;
  uint64_t end = 0;
  Bytes pending;
  constexpr size_t kWriteAtOnce = 64 * 1024;
  // Writes the gathered bytes at end and moves end past them, so successive writes follow one
  // another.
  const auto writePending = [&] {
    if (file->writeAt(end, pending.data(), pending.size()) != pending.size()) return false;
    end += pending.size();
    pending.clear();
    return true;
  };
  // The index is read in large batches: a full archive has 250 000 entries.
  constexpr size_t kBatch = 1024;
  std::vector<DocDescriptor> batch(kBatch);
  for (uint64_t n = first; n <= last;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBatch, last - n + 1));
    const size_t got = archive.readEntries(static_cast<uint32_t>(n), want, batch.data());
    if (got == 0) return false;
    for (size_t i = 0; i < got; ++i) {
      const DocDescriptor& desc = batch[i];
      if (!isClosing(desc.type)) continue;
      std::shared_ptr<BaseWorkDocument> document;
      if (archive.loadDocument(static_cast<uint32_t>(n + i), document) != 0) return false;
      const std::optional<Counters>& counters = countersOf(*document);
      // Only a fiscalization may lack its counters (the first one has none).
      if (!counters && desc.type != doc_type::kFiscalization) return false;
      // The file is truncated lazily, only once a first closing document has to be written.
      if (!file) {
        file = platform::env().open(paths::kInternalStorage, platform::OpenMode::Truncate);
        if (!file) return false;
      }
      pending += desc.encode() + (counters ? counters->encode() : Bytes(Counters::kSize, '\0'));
      if (pending.size() >= kWriteAtOnce && !writePending()) return false;
    }
    n += got;
  }
  // The remainder is written and one flush makes the whole file durable, and only then is the lock
  // removed.
  if (file && !(writePending() && file->flush())) return false;
  return removeLock();
}

}  // namespace InternalStorage
