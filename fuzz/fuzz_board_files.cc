// The device's start on damaged files. Once per process a fake board lives a
// short fiscal day through the real commands (tables, fiscalization, cycle
// open, three receipts, cycle close), and its files are kept as the
// reference. Every input puts the reference files back, damages some of them
// as it says, starts a fresh core worker on the board (the firmware's own
// start sequence) and lives another short day: cycle open, a receipt,
// cycle close.
//
// An input is a list of operations, each an operation byte (taken modulo 8)
// and a region byte (taken modulo the number of regions), then operands.
// A region is a whole file of the device (the /nv tables and settings, the
// internal storage and its lock, the EEPROM, the archive, the card's
// partition), or a part the layout names: the archive's marks, base number,
// fixed slots, model and registration data, counter records, fiscalization
// table, store journal, and each document's index entry and record; each
// record of the internal storage; the EEPROM's model data, registration
// data and key. u16 and u32 are little-endian; chunk8 and chunk16 a length
// of that width and that many bytes (fewer at the end):
//   0  flip: u16 position in the region, a mask byte (0 flips all bits)
//   1  set: u16 position, a count byte (1 to 8), that many bytes
//   2  replace: u16 position (may reach past the region), chunk8
//   3  fix the check value that covers the region, as the device would
//      have written it: a descriptor's header CRC, a record's CRC in its
//      index entry and fixed slots, the journal's CRC, the model and
//      registration data sealed with the EEPROM's key
//   4  truncate the file at u16 position in the region
//   5  extend the file: u16 count, a fill byte
//   6  a byte: even removes the file, odd replaces it whole with chunk16
//   7  a marked journal of the next store, CRC and all, with the byte at
//      u16 position of its body xor a mask byte before the CRC is taken
//
// Invariants, each aborting with its condition named:
//   - every command answers 0 or a refusal that command may give;
//   - a document closed with 0 is stored whole: the archive's commit record
//     and index entry name it with the next number, the index slot it took
//     was empty (no other document's entry written over), its record follows the
//     previous one inside the file, matches its CRC, loads back as its type
//     and its sign verifies with the device's key; and the status said the
//     card and archive were usable, not foreign, not closed;
//   - a refused close stores nothing;
//   - the device touches only the files it owns: no new file appears on the
//     board but those, no temporary file stays, and a file it does not own
//     (the card's partition) is not opened for writing, removed or changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cashier.h"
#include "config/device_data.h"
#include "config/discount.h"
#include "config/eeprom.h"
#include "config/fr_settings.h"
#include "config/model_data.h"
#include "config/printer_settings.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/base_worker.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/bytes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "fiscal/base_document.h"
#include "fiscal/receipt_doc.h"
#include "fuzz/file_image.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_script.h"
#include "host/command_codes.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/request_bytes.h"
#include "tests/support/test_documents.h"

namespace {

using testing_support::element;
using testing_support::login;
using testing_support::serviceLogin;

using namespace archive_layout;

// ---- the board -------------------------------------------------------------

const std::string kArchive = std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);

// The files an input may damage, in the order the whole-file regions take.
// All but the card's partition are the device's own.
const std::string kFiles[] = {
    std::string(paths::kCashiers),
    std::string(paths::kDiscounts),
    std::string(paths::kSections),
    std::string(paths::kFrSettings),
    std::string(paths::kPrinterSettings),
    std::string(paths::kInternalStorage),
    std::string(paths::kInternalStorageLock),
    std::string(paths::kEeprom),
    kArchive,
    std::string(paths::kSdPartition),
};
constexpr size_t kStorageFile = 5;
constexpr size_t kEepromFile = 7;
constexpr size_t kArchiveFile = 8;
constexpr size_t kPartitionFile = 9;

bool ownedByDevice(const std::string& boardPath) {
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (i == kPartitionFile) continue;
    if (boardPath == kFiles[i] || boardPath == platform::temporaryName(kFiles[i])) return true;
  }
  return false;
}

// The fake board with a shell that does what the internal storage asks of
// it (touch, rm -rf, sync), a random source that gives the same bytes every
// run, and a record of every path the firmware opens for writing, creates,
// removes or renames.
class FuzzBoard : public testing_support::FakeEnv {
 public:
  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override {
    if (mode != platform::OpenMode::Read) note(boardPath);
    return FakeEnv::open(boardPath, mode);
  }
  bool remove(std::string_view boardPath) override {
    note(boardPath);
    return FakeEnv::remove(boardPath);
  }
  bool rename(std::string_view from, std::string_view to) override {
    note(from);
    note(to);
    return FakeEnv::rename(from, to);
  }
  bool makeDirectory(std::string_view boardPath) override {
    note(boardPath);
    return FakeEnv::makeDirectory(boardPath);
  }
  int shell(const std::string& command) override {
    int status = 0;
    size_t from = 0;
    while (from <= command.size() && status == 0) {
      const size_t and_ = command.find(" && ", from);
      const std::string step =
          command.substr(from, and_ == std::string::npos ? std::string::npos : and_ - from);
      status = runStep(step);
      if (and_ == std::string::npos) break;
      from = and_ + 4;
    }
    return status;
  }
  void randomBytes(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  }

  // Paths the firmware wrote since the last call.
  std::set<std::string> takeTouched() { return std::exchange(touched_, {}); }
  void startWatching() { watching_ = true; }

 private:
  void note(std::string_view boardPath) {
    if (watching_) touched_.insert(std::string(boardPath));
  }
  int runStep(const std::string& step) {
    if (step == "sync") return 0;
    if (step.starts_with("touch ")) {
      const std::string target = step.substr(6);
      note(target);
      return FakeEnv::open(target, platform::OpenMode::Create) ? 0 : 1;
    }
    if (step.starts_with("rm -rf ")) {
      const std::string target = step.substr(7);
      note(target);
      FakeEnv::remove(target);
      return 0;
    }
    // With the card out of its slot the start tries to mount it, and fails
    // as the board would. The firmware asks this board for nothing else.
    if (step.starts_with("mount ")) return 1;
    std::fprintf(stderr, "shell: %s\n", step.c_str());
    FUZZ_CHECK(false);
    return 1;
  }

  std::set<std::string> touched_;
  bool watching_ = false;
};

// ---- host file helpers (the input's damage bypasses the board) -----------

std::string hostPath(platform::Env& board, const std::string& boardPath) {
  return board.path(boardPath);
}

bool hostExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

uint64_t hostSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Bytes hostRead(const std::string& path, uint64_t offset, size_t n) {
  Bytes out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

Bytes hostReadAll(const std::string& path) {
  return hostRead(path, 0, static_cast<size_t>(hostSize(path)));
}

void hostWrite(const std::string& path, uint64_t offset, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
}

void hostTruncate(const std::string& path, uint64_t size) {
  (void)!::truncate(path.c_str(), static_cast<off_t>(size));
}

// Every entry below a folder (files, links), by its path relative to it.
std::set<std::string> listFiles(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) {
      out.insert("/" + it->path().lexically_relative(root).string());
    }
  }
  return out;
}

// ---- commands ----------------------------------------------------------------

// One piece of bread at 45.50 under tax 1.
Bytes item() {
  Bytes price;
  le::putU32(price, 4550);
  return element(item_tags::kItem, element(item_tags::kName, toCp866("Хлеб")) +
                                       element(item_tags::kPrice, price) +
                                       element(item_tags::kQuantity, Bytes("\x00\x01", 2)) +
                                       element(item_tags::kTaxNumber, Bytes(1, 1)));
}

// An exact payment in cash: zeros for cash and cashless.
const Bytes kExactCash(ReceiptDoc::kCloseDataSize, '\0');
namespace cmd = host::cmd;

// The refusals a document's open, element or close may answer on a board
// whose files may say anything: none of them is a crash or a wrong frame.
bool isDocumentRefusal(uint32_t code) {
  switch (code) {
    case rc::kDocumentNotCreated:
    case rc::kNotFinalized:
    case rc::kArchiveUnusable:
    case rc::kNoArchiveSpace:
    case rc::kRecordTooLong:
    case rc::kModelDataInvalid:
    case rc::kNoSdCard:
    case rc::kNoRights:
    case rc::kAuthFailed:
    case rc::kMalformed:
    case rc::kWrongLength:
    case rc::kClockTooEarly:
    case rc::kDeviceDataError:
    case rc::kCycleOpen:
    case rc::kCycleNotOpen:
    case rc::kDocumentOpen:
    case rc::kNoDocumentOpen:
    case rc::kArchiveClosed:
    case rc::kForeignArchive:
    case rc::kFiscalizationLimit:
    case rc::kElementNotAccepted:
    case rc::kRegistrationInvalid:
    case rc::kMissingData:
    case rc::kNoRegistrationData:
    case rc::kNoCash:
    case rc::kBadSection:
    case rc::kBadDiscount:
    case rc::kBadTax:
    case rc::kBadItem:
    case rc::kUnderpaid:
    case rc::kOverpaid:
    case rc::kCycleReceiptLimit:
    case rc::kCycleTooLong:
    case rc::kPrinterNotAnswering:
    case rc::kPaperOut:
      return true;
    default:
      return false;
  }
}

// Whether a stored record is the one its descriptor names: its type byte and
// its CRC, which for a receipt covers a leading run of its elements.
bool recordMatches(std::string_view record, const DocDescriptor& desc) {
  if (record.empty() || static_cast<uint8_t>(record[0]) != desc.type) return false;
  if (desc.type != doc_type::kReceipt) return crc16(record) == desc.recordCrc;
  for (size_t p = 1; record.size() - p >= 4;) {
    const size_t end = p + 4 + le::getU16(record, p + 2);
    if (end > record.size()) return false;
    if (crc16(record.substr(0, end)) == desc.recordCrc) return true;
    p = end;
  }
  return false;
}

class Device {
 public:
  Device() {
    board_.setNow(BaseWorker::buildTime() + 3600);
    for (const char* dir : {"/nv", "/mnt", "/mnt/sd"}) board_.makeDirectory(dir);
    board_.writeFile(paths::kSdPartition, "");
    board_.setMounted(true);
    printer_.answer(0x00);
    FrSettings::installRoundingSource();
    testing_support::TestDevice::install();
    {
      CoreWorker worker;
      worker.printer().setSleeper([](unsigned) {});
      worker.start();
      FUZZ_CHECK(worker.archive() != nullptr);
      liveReferenceDay(worker);
    }
    dayStart_ = board_.now() + 600;
    for (const std::string& name : listFiles(board_.root())) {
      const std::string path = hostPath(board_, name);
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) continue;
      FUZZ_CHECK(reference_[name].capture(path));
    }
    FUZZ_CHECK(reference_.count(kArchive) == 1);
    findRegions();
    std::fprintf(stderr, "fuzz_board_files: %zu regions, %zu reference files\n", regions_.size(),
                 reference_.size());
    board_.startWatching();
  }

  FuzzBoard& board() { return board_; }
  testing_support::PrinterPty& printer() { return printer_; }
  uint32_t dayStart() const { return dayStart_; }

  // The reference files back in place, and nothing else on the board.
  void restore() {
    for (const std::string& name : listFiles(board_.root())) {
      if (reference_.count(name) == 0 && name != paths::kHostTty && name != paths::kPrinterTty) {
        std::filesystem::remove(hostPath(board_, name));
      }
    }
    for (const auto& [name, image] : reference_) FUZZ_CHECK(image.restore(hostPath(board_, name)));
    board_.setNow(dayStart_);
  }

  bool isKnownName(const std::string& name) const {
    return reference_.count(name) != 0 || name == paths::kPrinterTty ||
           (ownedByDevice(name) && name.find(".tmp") == std::string::npos);
  }

  struct Region {
    size_t file = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    enum class Kind { plain, descriptor, record, journal, model, reg } kind = Kind::plain;
    uint32_t number = 0;  // a record's document number
  };
  const std::vector<Region>& regions() const { return regions_; }
  const std::string& file(size_t index) const { return kFiles[index]; }

 private:
  CoreApiResult run(CoreWorker& w, uint32_t command, const Bytes& data = "") {
    board_.advance(60);
    return w.dispatch(CoreTransaction(command, 1, data));
  }

  void liveReferenceDay(CoreWorker& w) {
    FUZZ_CHECK(saveSection(Section{1, toCp866("Бакалея")}));
    FUZZ_CHECK(saveSection(Section{2, toCp866("Молочный отдел")}));
    FUZZ_CHECK(saveDiscount(Discount{1, Discount::kTypePercent, 1000, toCp866("Скидка 10%")}));
    Cashier cashier;
    cashier.number = 5;
    cashier.rights = Cashier::kRightSales | Cashier::kRightReturns | Cashier::kRightReports;
    cashier.password = 1234;
    cashier.name = toCp866("Иванова");
    FUZZ_CHECK(saveCashier(cashier));
    FrSettings rounding;
    rounding.roundingMode = 1;
    FUZZ_CHECK(rounding.save());
    PrinterSettings paper;
    paper.paperWidth = 80;
    FUZZ_CHECK(paper.save());

    FUZZ_CHECK(run(w, 8, serviceLogin()).code() == rc::kOk);
    FUZZ_CHECK(
        run(w, cmd::kAddDocumentData, element(RegData::kTagUserName, toCp866("ООО \"Ромашка\"")))
            .code() == rc::kOk);
    FUZZ_CHECK(
        run(w, cmd::kAddDocumentData, element(RegData::kTagSettlementPlace, toCp866("Магазин №1")))
            .code() == rc::kOk);
    FUZZ_CHECK(run(w, cmd::kAddDocumentData,
                   element(RegData::kTagSettlementAddress, toCp866("г. Москва, ул. Тверская, 1")))
                   .code() == rc::kOk);
    TaxEntry vat;
    vat.setKind(TaxEntry::kKindIncluded);
    vat.setRate(2000);
    FUZZ_CHECK(vat.setName(toCp866("НДС 20%")));
    FUZZ_CHECK(run(w, cmd::kAddDocumentData, vat.toTlv(0).encode()).code() == rc::kOk);
    FUZZ_CHECK(run(w, 9, Bytes("770123456789") + "9999078900012345").code() == rc::kOk);

    const Bytes cashier5 = login(5, 1234);
    FUZZ_CHECK(run(w, 17, cashier5).code() == rc::kOk);
    FUZZ_CHECK(run(w, 18).code() == rc::kOk);
    for (uint8_t kind : {receipt_kind::kSale, receipt_kind::kSale, receipt_kind::kSaleReturn}) {
      FUZZ_CHECK(run(w, 21, cashier5 + Bytes(1, static_cast<char>(kind))).code() == rc::kOk);
      FUZZ_CHECK(run(w, cmd::kAddDocumentData, item()).code() == rc::kOk);
      FUZZ_CHECK(run(w, 22, kExactCash).code() == rc::kOk);
    }
    FUZZ_CHECK(run(w, 19, cashier5).code() == rc::kOk);
    FUZZ_CHECK(run(w, 20).code() == rc::kOk);
  }

  // The regions of the reference files an input may pick.
  void findRegions() {
    using Kind = Region::Kind;
    auto sizeOf = [&](size_t file) {
      auto it = reference_.find(kFiles[file]);
      return it == reference_.end() ? uint64_t{0} : it->second.size();
    };
    for (size_t f = 0; f < std::size(kFiles); ++f) regions_.push_back({f, 0, sizeOf(f)});
    const size_t a = kArchiveFile;
    regions_.push_back({a, 0, 8});
    regions_.push_back({a, kBaseNumberOffset, 8});
    for (uint64_t slot :
         {kLastCycleOpenSlot, kLastCycleCloseSlot, kLastFiscalizationSlot, kLastDocumentSlot}) {
      regions_.push_back({a, slot, DocDescriptor::kSize, Kind::descriptor});
    }
    regions_.push_back({a, kModelDataOffset, ModelData::kSize, Kind::model});
    regions_.push_back({a, kRegDataOffset, RegData::kSize, Kind::reg});
    regions_.push_back({a, kCycleCountersOffset, Counters::kSize});
    regions_.push_back({a, kSinceRegistrationOffset, Counters::kSize});
    regions_.push_back({a, kGrossTotalsOffset, GrossTotals::kSize});
    regions_.push_back({a, kFiscalizationCountOffset, 1 + 4 * kFiscalizationTableSize});
    regions_.push_back({a, kSectionTotalsOffset, kHeadBlockEnd - kSectionTotalsOffset});
    regions_.push_back({a, kJournalOffset, kJournalSize, Kind::journal});
    // Each document of the reference archive: its index entry and record.
    const std::string archive = hostPath(board_, kArchive);
    const uint32_t base = le::getU32(hostRead(archive, kBaseNumberOffset, 4), 0);
    DocDescriptor last;
    FUZZ_CHECK(last.decode(hostRead(archive, kLastDocumentSlot, DocDescriptor::kSize)));
    for (uint32_t n = base + 1; n <= last.fdNumber; ++n) {
      const uint64_t slot = kIndexOffset + uint64_t{DocDescriptor::kSize} * (n - base - 1);
      DocDescriptor d;
      FUZZ_CHECK(d.decode(hostRead(archive, slot, DocDescriptor::kSize)));
      regions_.push_back({a, slot, DocDescriptor::kSize, Kind::descriptor, n});
      regions_.push_back({a, d.recordOffset, d.recordSize, Kind::record, n});
    }
    for (uint64_t r = 0; r < sizeOf(kStorageFile) / InternalStorage::kRecordSize; ++r) {
      const uint64_t at = r * InternalStorage::kRecordSize;
      regions_.push_back({kStorageFile, at, DocDescriptor::kSize, Kind::descriptor});
      regions_.push_back({kStorageFile, at + DocDescriptor::kSize, Counters::kSize});
    }
    regions_.push_back({kEepromFile, eeprom::kModelDataOffset, ModelData::kSize, Kind::model});
    regions_.push_back({kEepromFile, eeprom::kRegDataOffset, RegData::kSize, Kind::reg});
    regions_.push_back({kEepromFile, eeprom::kDeviceKeyOffset, eeprom::kDeviceKeySize});
  }

 public:
  // The store journal as the archive lays it out: marker, CRC-32 of the
  // rest, number, archive size, 9 unused bytes, index slot offset, the slot,
  // the head block.
  static constexpr uint32_t kJournalMarker = 0x4C4E524A;
  static constexpr size_t kJournalFixed = 101;
  static constexpr uint64_t kJournalSize = kJournalFixed + (kHeadBlockEnd - kHeadBlockOffset);

 private:
  FuzzBoard board_;
  testing_support::PrinterPty printer_;
  std::map<std::string, fuzz_support::FileImage> reference_;
  std::vector<Region> regions_;
  uint32_t dayStart_ = 0;
};

Device* gDevice = nullptr;

void removeBoardFolder() {
  if (gDevice != nullptr) testing_support::removeTree(gDevice->board().root());
}

Device& device() {
  if (gDevice == nullptr) {
    std::atexit(removeBoardFolder);
    gDevice = new Device();
  }
  return *gDevice;
}

// ---- the input's damage ------------------------------------------------------

class Damage {
 public:
  explicit Damage(Device& d) : d_(d) {}

  void apply(FuzzScript& s) {
    while (!s.done()) {
      const uint8_t op = s.byte() % 8;
      const Device::Region& r = d_.regions()[s.byte() % d_.regions().size()];
      const std::string path = hostPath(d_.board(), d_.file(r.file));
      const uint64_t span = std::max<uint64_t>(r.size, 1);
      switch (op) {
        case 0: {
          const uint64_t at = r.offset + s.u16() % span;
          const uint8_t mask = s.byte();
          Bytes b = hostRead(path, at, 1);
          if (b.empty()) b.assign(1, '\0');
          b[0] = static_cast<char>(b[0] ^ (mask == 0 ? 0xFF : mask));
          hostWrite(path, at, b);
          break;
        }
        case 1: {
          const uint64_t at = r.offset + s.u16() % span;
          hostWrite(path, at, s.take(1 + s.byte() % 8));
          break;
        }
        case 2: {
          const uint64_t at = r.offset + s.u16() % (r.size + 1);
          hostWrite(path, at, s.chunk8());
          break;
        }
        case 3:
          fix(r, path);
          break;
        case 4:
          hostTruncate(path, std::min(hostSize(path), r.offset + s.u16() % (r.size + 1)));
          break;
        case 5: {
          const uint16_t count = s.u16();
          const Bytes fill(count, static_cast<char>(s.byte()));
          hostWrite(path, hostSize(path), fill);
          break;
        }
        case 6:
          if (s.byte() % 2 == 0) {
            ::unlink(path.c_str());
          } else {
            ::unlink(path.c_str());
            hostWrite(path, 0, s.chunk16());
          }
          break;
        default: {
          const uint16_t at = s.u16();
          writeJournal(at, s.byte());
          break;
        }
      }
    }
  }

 private:
  void resealDescriptorAt(const std::string& path, uint64_t offset, uint32_t number,
                          const uint16_t* recordCrc) {
    DocDescriptor d;
    if (!d.decode(hostRead(path, offset, DocDescriptor::kSize))) return;
    if (recordCrc != nullptr) {
      if (d.fdNumber != number) return;
      d.recordCrc = *recordCrc;
    }
    d.sealHeader();
    hostWrite(path, offset, d.encode());
  }

  void fix(const Device::Region& r, const std::string& path) {
    using Kind = Device::Region::Kind;
    const std::string eepromPath = hostPath(d_.board(), d_.file(kEepromFile));
    const Bytes key = hostRead(eepromPath, eeprom::kDeviceKeyOffset, eeprom::kDeviceKeySize);
    switch (r.kind) {
      case Kind::plain:
        return;
      case Kind::descriptor:
        resealDescriptorAt(path, r.offset, 0, nullptr);
        return;
      case Kind::record: {
        // The record as its (perhaps damaged) index entry places it now.
        DocDescriptor entry;
        const uint32_t base = le::getU32(hostRead(path, kBaseNumberOffset, 4) + Bytes(4, '\0'), 0);
        if (r.number <= base) return;
        const uint64_t entryAt =
            kIndexOffset + uint64_t{DocDescriptor::kSize} * (r.number - base - 1);
        if (entryAt >= kLastCycleOpenSlot) return;
        if (!entry.decode(hostRead(path, entryAt, DocDescriptor::kSize))) return;
        const Bytes record = hostRead(path, entry.recordOffset, entry.recordSize);
        const uint16_t crc = crc16(record);
        resealDescriptorAt(path, entryAt, r.number, &crc);
        for (uint64_t fixed :
             {kLastCycleOpenSlot, kLastCycleCloseSlot, kLastFiscalizationSlot, kLastDocumentSlot}) {
          resealDescriptorAt(path, fixed, r.number, &crc);
        }
        return;
      }
      case Kind::journal: {
        const Bytes body = hostRead(path, r.offset + 8, Device::kJournalSize - 8);
        Bytes crc;
        le::putU32(crc, crc32(body));
        hostWrite(path, r.offset + 4, crc);
        return;
      }
      case Kind::model: {
        ModelData model;
        if (!model.decode(hostRead(path, r.offset, ModelData::kSize))) return;
        model.seal(key);
        hostWrite(path, r.offset, model.encode());
        return;
      }
      case Kind::reg: {
        ModelData model;
        RegData reg;
        if (!model.decode(hostRead(eepromPath, eeprom::kModelDataOffset, ModelData::kSize)) ||
            !reg.decode(hostRead(path, r.offset, RegData::kSize))) {
          return;
        }
        reg.seal(model.serialText(), key);
        hostWrite(path, r.offset, reg.encode());
        return;
      }
    }
  }

  // The journal the next store would write before anything else, with one
  // byte of its body changed before its CRC is taken.
  void writeJournal(uint16_t at, uint8_t mask) {
    const std::string path = hostPath(d_.board(), kArchive);
    DocDescriptor last;
    const uint32_t base = le::getU32(hostRead(path, kBaseNumberOffset, 4) + Bytes(4, '\0'), 0);
    if (!last.decode(hostRead(path, kLastDocumentSlot, DocDescriptor::kSize))) return;
    const uint32_t number = last.isEmpty() ? base + 1 : last.fdNumber + 1;
    const uint64_t slot =
        kIndexOffset + uint64_t{DocDescriptor::kSize} * (uint64_t{number} - base - 1);
    Bytes body;
    le::putU32(body, number);
    le::put<uint64_t>(body, hostSize(path));
    body += Bytes(9, '\0');
    le::put<uint64_t>(body, slot);
    Bytes entry = hostRead(path, slot, DocDescriptor::kSize);
    entry.resize(DocDescriptor::kSize, '\0');
    body += entry;
    Bytes head = hostRead(path, kHeadBlockOffset, kHeadBlockEnd - kHeadBlockOffset);
    head.resize(kHeadBlockEnd - kHeadBlockOffset, '\0');
    body += head;
    if (mask != 0) body[at % body.size()] = static_cast<char>(body[at % body.size()] ^ mask);
    Bytes journal;
    le::putU32(journal, Device::kJournalMarker);
    le::putU32(journal, crc32(body));
    hostWrite(path, kJournalOffset, journal + body);
  }

  Device& d_;
};

// ---- the day after -----------------------------------------------------------

class Day {
 public:
  Day(Device& d, CoreWorker& w) : d_(d), w_(w) {}

  void live() {
    status();
    const Bytes cashier = login(5, 1234);
    document(17, cashier, {}, 18, "", doc_type::kCycleOpen);
    document(21, cashier + Bytes(1, static_cast<char>(receipt_kind::kSale)), {item()}, 22,
             kExactCash, doc_type::kReceipt);
    document(19, cashier, {}, 20, "", doc_type::kCycleClose);
    status();
  }

 private:
  uint32_t run(uint32_t command, const Bytes& data) {
    d_.board().advance(60);
    const uint32_t code = w_.dispatch(CoreTransaction(command, 1, data)).code();
    FUZZ_CHECK(code == rc::kOk || isDocumentRefusal(code));
    return code;
  }

  // The status report as the link answers it: the printer polled first,
  // then the status record, refused without a factory number. A board
  // without an archive, or one the start refused, must not call it usable.
  void status() {
    // The scripted printer answers at once, but a loaded machine may keep
    // its thread past the port's 200 ms: that is the one other answer.
    const uint32_t printer = w_.dispatch(CoreTransaction(192, 1, "")).code();
    FUZZ_CHECK(printer == rc::kOk || printer == rc::kPrinterNotAnswering);
    const ModelData model = device_data::modelDataCopy();
    if (model.isValid()) FUZZ_CHECK(!FrStatus::statusReport(model.serialText()).empty());
    if (w_.archive() == nullptr) FUZZ_CHECK(!FrStatus::testBits(FrStatus::kArchiveUsable));
  }

  // The commit record, or an empty one without an archive or when it
  // cannot be read.
  DocDescriptor lastSlot() {
    DocDescriptor last;
    if (w_.archive() == nullptr || !w_.archive()->readSlot(ArchiveFile::Slot::lastDocument, last)) {
      return DocDescriptor();
    }
    return last;
  }

  void document(uint32_t open, const Bytes& openData, const std::vector<Bytes>& elements,
                uint32_t close, const Bytes& closeData, uint8_t type) {
    const DocDescriptor before = lastSlot();
    const uint32_t base = w_.archive() ? w_.archive()->baseNumber() : 0;
    const uint16_t bits = FrStatus::bits();
    // The index slot the next document takes, as the archive's base number
    // places it: a store may only fill an empty one.
    const uint32_t next = before.isEmpty() ? base + 1 : before.fdNumber + 1;
    const uint64_t slot =
        kIndexOffset + uint64_t{DocDescriptor::kSize} * (uint64_t{next} - base - 1);
    const Bytes slotBefore = slot < kLastCycleOpenSlot ? hostRead(hostPath(d_.board(), kArchive),
                                                                  slot, DocDescriptor::kSize)
                                                       : Bytes();
    if (run(open, openData) != rc::kOk) {
      FUZZ_CHECK(FrStatus::openDocType() == 0);
      return;
    }
    for (const Bytes& element : elements) run(cmd::kAddDocumentData, element);
    if (run(close, closeData) != rc::kOk) {
      FUZZ_CHECK(lastSlot() == before);
      if (FrStatus::openDocType() != 0) FUZZ_CHECK(run(cmd::kCancelDocument, "") == rc::kOk);
      FUZZ_CHECK(FrStatus::openDocType() == 0);
      return;
    }
    // No other document's index entry was written over.
    FUZZ_CHECK(slotBefore.find_first_not_of('\0') == std::string::npos);
    checkStored(before, base, bits, type);
  }

  void checkStored(const DocDescriptor& before, uint32_t base, uint16_t bits, uint8_t type) {
    FUZZ_CHECK(w_.archive() != nullptr);
    ArchiveFile& archive = *w_.archive();
    FUZZ_CHECK((bits & (FrStatus::kSdCardPresent | FrStatus::kArchiveUsable)) ==
               (FrStatus::kSdCardPresent | FrStatus::kArchiveUsable));
    FUZZ_CHECK((bits & (FrStatus::kForeignArchive | FrStatus::kArchiveClosed)) == 0);

    // The commit record names the next number, and so do the index and the status.
    const DocDescriptor last = lastSlot();
    const uint32_t number = before.isEmpty() ? base + 1 : before.fdNumber + 1;
    FUZZ_CHECK(last.fdNumber == number);
    FUZZ_CHECK(last.type == type);
    FUZZ_CHECK(last.headerCrcValid());
    FUZZ_CHECK(FrStatus::lastDocNumber() == number);
    DocDescriptor entry;
    FUZZ_CHECK(archive.readEntry(number, entry));
    FUZZ_CHECK(entry == last);

    // The record follows the previous one, inside the file, and is whole.
    const uint64_t expected =
        before.isEmpty() ? kDataOffset : before.recordOffset + before.recordSize;
    FUZZ_CHECK(last.recordOffset == expected);
    FUZZ_CHECK(last.recordOffset >= kDataOffset);
    const std::string path = hostPath(d_.board(), kArchive);
    FUZZ_CHECK(last.recordOffset + last.recordSize <= hostSize(path));
    FUZZ_CHECK(recordMatches(hostRead(path, last.recordOffset, last.recordSize), last));

    // It loads back as what was stored, signed with this device's key.
    std::shared_ptr<BaseWorkDocument> loaded;
    FUZZ_CHECK(archive.loadDocument(number, loaded) == rc::kOk);
    FUZZ_CHECK(loaded != nullptr && loaded->type() == type && loaded->fdNumber == number);
    FUZZ_CHECK(
        loaded->verifySign(device_data::deviceKey(), device_data::modelDataCopy().serialText()));
  }

  Device& d_;
  CoreWorker& w_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The firmware writes its diagnostic lines to standard output; libFuzzer
  // reports on standard error.
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // The board lives in memory when it can: every input rewrites its files.
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device& d = device();
  d.restore();
  FuzzScript script(data, size);
  Damage(d).apply(script);

  FuzzBoard& board = d.board();
  const std::string partition = hostPath(board, std::string(paths::kSdPartition));
  const bool cardIn = hostExists(partition);
  const Bytes partitionBefore = cardIn ? hostReadAll(partition) : Bytes();
  board.setMounted(cardIn);
  board.takeTouched();

  // A fresh process: nothing of the last input's device data or settings.
  device_data::setModelData(ModelData());
  device_data::setRegData(RegData());
  device_data::setDeviceKey(std::string());
  FrSettings().reload();
  {
    CoreWorker worker;
    worker.printer().setSleeper([](unsigned) {});
    worker.start();
    Day(d, worker).live();
  }

  // Only the device's own files were written, and no stray file is left.
  for (const std::string& name : board.takeTouched()) {
    if (!ownedByDevice(name)) {
      std::fprintf(stderr, "written: %s\n", name.c_str());
      FUZZ_CHECK(ownedByDevice(name));
    }
  }
  for (const std::string& name : listFiles(board.root())) {
    if (!d.isKnownName(name)) {
      std::fprintf(stderr, "new file: %s\n", name.c_str());
      FUZZ_CHECK(d.isKnownName(name));
    }
  }
  FUZZ_CHECK(hostExists(partition) == cardIn);
  if (cardIn) FUZZ_CHECK(hostReadAll(partition) == partitionBefore);
  d.printer().clear();
  return 0;
}
