// What the fiscal archive costs on a real file system.
//
// BM_Store / BM_Replay: one store of a typical document (a receipt with a
// record of about 1.5 KiB, a cash-in, a cycle close) against the same
// positioned writes and flushes done directly with pwrite and fdatasync on
// the same files. A store is one transaction under the archive's journal,
// so the flushes, not the bytes, set its price; the counters say how many
// flushes one store makes and how many it would make if every write in
// place were flushed on its own (all writes but the journal's; the head
// block is one write since the store makes it in memory, so this figure
// counts the writes of stores from then on, not those of the stores before
// the journal).
//
// BM_StartToReady: CoreWorker::start on a board whose archive holds
// 250 000 documents against one whose archive is empty. Neither board has a
// printer device, and the printer's pauses are skipped, so that printing
// does not hide the rest; the internal storage exists, so no rebuild runs,
// but every start rolls it forward from the archive. "storage_behind" takes
// the storage's last record away before each start (untimed), so that the
// start walks the index from the close before it and appends it again.
//
// BM_RebuildStorage / BM_ReadIndex: the internal storage rebuilt from the
// full archive (251 closing documents to load and append) against a plain
// sequential read of the archive's 16 MB index.
//
// Variants: "cold" drops the archive's pages from the page cache before
// each run (posix_fadvise), "no_flush" passes the flushes over (they report
// success), which leaves what the operation costs beyond making its writes
// durable.
//
// The full archive is synthesized, not stored document by document (that
// would take hours of flushes): every document is made, numbered and signed
// as a store would, and the index, the fixed slots, the counters and the
// internal storage are written as the stores would have left them. The board
// is kept under the temporary directory, named by kFullBoardVersion, and
// reused by later runs; change the version when the generator changes.
//
// Every board lives under std::filesystem::temp_directory_path() (TMPDIR,
// else /tmp): run it on a disk-backed file system, since fdatasync on tmpfs
// costs nothing. Set ARCHIVE_BENCH_TRACE=1 to print the writes and flushes
// of one store of each kind to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/device_data.h"
#include "config/eeprom.h"
#include "core/core_worker.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/crc.h"
#include "fiscal/base_document.h"
#include "fiscal/counters.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "sim/sim_env.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"
#include "tests/support/test_documents.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::makeTestDocument;
using testing_support::TestDocument;

const std::string kArchivePath =
    std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh directory under the temporary directory.
std::string makeBenchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The folders and the card's partition a start needs.
void layOutBoard(platform::Env& board) {
  for (const char* dir : {"/nv", "/mnt", "/mnt/sd", "/dev"}) board.makeDirectory(dir);
  board.open(paths::kSdPartition, platform::OpenMode::Create);
}

// Drops the file's clean pages from the page cache, so the next reads go to
// the disk (or at least to the virtual disk's host).
void evict(const std::string& hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The times of one run's iterations. Their median goes out as a counter
// beside Google Benchmark's mean: the disk is shared, and a few flushes that
// wait behind someone else's writes pull a mean far up.
class IterationTimes {
 public:
  // Sets the iteration's time and keeps it.
  void add(benchmark::State& state, double seconds) {
    state.SetIterationTime(seconds);
    seconds_.push_back(seconds);
  }
  void report(benchmark::State& state) {
    if (seconds_.empty()) return;
    const auto middle = seconds_.begin() + static_cast<std::ptrdiff_t>(seconds_.size() / 2);
    std::nth_element(seconds_.begin(), middle, seconds_.end());
    state.counters["p50_ms"] = *middle * 1e3;
  }

 private:
  std::vector<double> seconds_;
};

bool traceWanted() {
  const char* v = std::getenv("ARCHIVE_BENCH_TRACE");
  return v && *v && std::string(v) != "0";
}

// ---- recording the I/O of a store ------------------------------------------

// One write or flush as a file of the board saw it.
struct Op {
  enum class Kind { write, flush, truncate };
  Kind kind = Kind::write;
  std::string path;  // board path
  uint64_t offset = 0;
  Bytes bytes;
  // The write started at or beyond the file's end: it grows the file.
  bool append = false;
};

// A board that passes everything to another one and, while recording, logs
// every write and flush of the files opened through it, and counts opens.
// It can also leave the flushes out (they then report success), to show
// what an operation costs apart from making its writes durable.
class RecordingEnv : public platform::Env {
 public:
  explicit RecordingEnv(platform::Env& inner) : inner_(inner) {}

  void skipFlushes(bool skip) { skipFlushes_ = skip; }

  void startRecording() {
    ops_.clear();
    opens_ = 0;
    recording_ = true;
  }
  std::vector<Op> stopRecording() {
    recording_ = false;
    return std::move(ops_);
  }
  size_t opens() const { return opens_; }

  std::string path(std::string_view boardPath) const override { return inner_.path(boardPath); }
  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override;
  bool exists(std::string_view boardPath) const override { return inner_.exists(boardPath); }
  bool makeDirectory(std::string_view boardPath) override {
    return inner_.makeDirectory(boardPath);
  }
  bool remove(std::string_view boardPath) override { return inner_.remove(boardPath); }
  bool rename(std::string_view from, std::string_view to) override {
    return inner_.rename(from, to);
  }
  uint32_t now() const override { return inner_.now(); }
  int shell(const std::string& command) override { return inner_.shell(command); }
  bool isMountPoint(std::string_view dir) const override { return inner_.isMountPoint(dir); }
  uint64_t availableBytes(std::string_view dir) const override {
    return inner_.availableBytes(dir);
  }
  void randomBytes(uint8_t* out, size_t n) override { inner_.randomBytes(out, n); }

 private:
  class RecordingFile;

  platform::Env& inner_;
  bool recording_ = false;
  bool skipFlushes_ = false;
  size_t opens_ = 0;
  std::vector<Op> ops_;
};

class RecordingEnv::RecordingFile : public platform::File {
 public:
  RecordingFile(RecordingEnv& board, std::string path, std::unique_ptr<platform::File> inner)
      : board_(board), path_(std::move(path)), inner_(std::move(inner)) {}

  size_t readAt(uint64_t offset, void* out, size_t n) override {
    return inner_->readAt(offset, out, n);
  }
  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    if (board_.recording_) {
      Op op;
      op.kind = Op::Kind::write;
      op.path = path_;
      op.offset = offset;
      op.bytes.assign(static_cast<const char*>(data), n);
      op.append = offset >= inner_->size();
      board_.ops_.push_back(std::move(op));
    }
    return inner_->writeAt(offset, data, n);
  }
  bool flush() override {
    if (board_.recording_) board_.ops_.push_back({Op::Kind::flush, path_, 0, {}, false});
    return board_.skipFlushes_ || inner_->flush();
  }
  uint64_t size() override { return inner_->size(); }
  bool truncate(uint64_t size) override {
    if (board_.recording_) board_.ops_.push_back({Op::Kind::truncate, path_, size, {}, false});
    return inner_->truncate(size);
  }

 private:
  RecordingEnv& board_;
  std::string path_;
  std::unique_ptr<platform::File> inner_;
};

std::unique_ptr<platform::File> RecordingEnv::open(std::string_view boardPath,
                                                   platform::OpenMode mode) {
  auto file = inner_.open(boardPath, mode);
  if (!file) return nullptr;
  if (recording_) ++opens_;
  return std::make_unique<RecordingFile>(*this, std::string(boardPath), std::move(file));
}

// What one recorded store did.
struct StoreProfile {
  size_t writes = 0;
  size_t journalWrites = 0;  // the journal itself (and, in earlier builds, its clearing)
  size_t flushes = 0;
  size_t recordBytes = 0;  // bytes appended to the archive
  size_t opens = 0;
  // Flushes after the answer: the clear of the store's marker.
  size_t flushesAfterAnswer = 0;
  // Before the journal every write in place was flushed on its own: one
  // flush for each write that is not the journal's.
  size_t flushesBeforeJournal() const { return writes - journalWrites; }
};

StoreProfile profileOf(const std::vector<Op>& ops, size_t opens) {
  StoreProfile p;
  p.opens = opens;
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::flush) {
      ++p.flushes;
    } else if (op.kind == Op::Kind::write) {
      ++p.writes;
      if (op.path == kArchivePath && op.offset == archive_layout::kJournalOffset) {
        ++p.journalWrites;
      }
      if (op.path == kArchivePath && op.append) p.recordBytes += op.bytes.size();
    }
  }
  return p;
}

// The archive's regions by offset, for the trace.
const char* regionOf(const Op& op) {
  using namespace archive_layout;
  if (op.path != kArchivePath) return "internal storage record";
  const uint64_t o = op.offset;
  if (o == kJournalOffset) return op.bytes.size() == 4 ? "journal marker cleared" : "journal";
  if (o >= kDataOffset) return "record";
  if (o >= kIndexOffset && o < kLastCycleOpenSlot) return "index slot";
  if (o == kLastCycleOpenSlot) return "last cycle open slot";
  if (o == kLastCycleCloseSlot) return "last cycle close slot";
  if (o == kLastFiscalizationSlot) return "last fiscalization slot";
  if (o == kLastDocumentSlot) return "last document slot";
  if (o == kCycleCountersOffset) return "cycle counters";
  if (o == kSinceRegistrationOffset) return "counters since registration";
  if (o == kGrossTotalsOffset) return "gross totals";
  if (o >= kSectionTotalsOffset && o < kHeadBlockEnd) return "section totals";
  return "head";
}

void printTrace(const char* name, const std::vector<Op>& ops) {
  std::fprintf(stderr, "one store of a %s:\n", name);
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::Kind::write:
        std::fprintf(stderr, "  write %-18s %10llu %5zu  %s\n", op.path.c_str(),
                     static_cast<unsigned long long>(op.offset), op.bytes.size(), regionOf(op));
        break;
      case Op::Kind::flush:
        std::fprintf(stderr, "  flush %s\n", op.path.c_str());
        break;
      case Op::Kind::truncate:
        std::fprintf(stderr, "  truncate %s to %llu\n", op.path.c_str(),
                     static_cast<unsigned long long>(op.offset));
        break;
    }
  }
}

// ---- documents -------------------------------------------------------------

enum class DocKind { receipt, cashIn, cycleClose };

const char* nameOf(DocKind kind) {
  switch (kind) {
    case DocKind::receipt:
      return "receipt";
    case DocKind::cashIn:
      return "cash-in";
    case DocKind::cycleClose:
      return "cycle close";
  }
  return "";
}

// The size of a typical receipt's stored record: items, taxes and payments
// after the common elements.
constexpr size_t kTypicalReceiptBytes = 1536;
constexpr size_t kReceiptPieces = 6;

// A sale of 123.45 paid in cash whose record (its own elements and the
// pieces after them) comes to about kTypicalReceiptBytes.
void makeTypicalReceipt(TestDocument& doc) {
  doc.kind = 0;
  doc.total = 12345;
  doc.cash = 12345;
  doc.section = 1;
  const size_t own = doc.storedTlv().size();
  const size_t rest = kTypicalReceiptBytes > own ? kTypicalReceiptBytes - own : 0;
  const size_t valueSize = rest / kReceiptPieces > 4 ? rest / kReceiptPieces - 4 : 1;
  doc.pieces.clear();
  for (size_t i = 0; i < kReceiptPieces; ++i) {
    Bytes value(valueSize, ' ');
    for (size_t j = 0; j < valueSize; ++j) value[j] = static_cast<char>('A' + (i + j) % 26);
    doc.pieces.push_back(Tlv(testing_support::kTagTestPiece, std::string_view(value)).encode());
  }
}

std::shared_ptr<TestDocument> makeDocument(DocKind kind, uint32_t now, uint16_t cycle) {
  switch (kind) {
    case DocKind::receipt: {
      auto doc = makeTestDocument(doc_type::kReceipt, now, cycle);
      makeTypicalReceipt(*doc);
      return doc;
    }
    case DocKind::cashIn: {
      auto doc = makeTestDocument(doc_type::kCashIn, now, cycle);
      doc->amount = 500000;
      return doc;
    }
    case DocKind::cycleClose:
      return makeTestDocument(doc_type::kCycleClose, now, cycle);
  }
  return nullptr;
}

// ---- one store against its bare I/O -----------------------------------------

// A temporary board with a registered device and an archive with an open
// cycle, every file opened through a recorder.
struct StoreBoard {
  std::string dir = makeBenchDir("okta-archive-store-");
  sim::SimEnv disk{dir};
  RecordingEnv board{disk};
  std::unique_ptr<ArchiveFile> archive;
  uint32_t now = 1700000000;
  bool ready = false;

  StoreBoard() {
    if (dir.empty()) return;
    platform::setEnv(&board);
    layOutBoard(board);
    testing_support::installTestDocuments();
    testing_support::TestDevice::install();
    FrStatus::reset();
    archive = std::make_unique<ArchiveFile>(kArchivePath);
    ready =
        archive->prepare() && archive->open() &&
        archive->storeDocument(makeTestDocument(doc_type::kFiscalization, next(), 0)) == rc::kOk &&
        archive->storeDocument(makeTestDocument(doc_type::kCycleOpen, next(), 1)) == rc::kOk;
  }
  ~StoreBoard() {
    archive.reset();
    platform::setEnv(nullptr);
    if (!dir.empty()) removeTree(dir);
  }
  StoreBoard(const StoreBoard&) = delete;
  StoreBoard& operator=(const StoreBoard&) = delete;

  uint32_t next() { return now += 30; }
  uint32_t store(DocKind kind) { return archive->storeDocument(makeDocument(kind, next(), 1)); }

  // Stores one document with the recorder on.
  bool recordStore(DocKind kind, std::vector<Op>& ops, StoreProfile& profile) {
    board.startRecording();
    const uint32_t code = store(kind);
    ops = board.stopRecording();
    profile = profileOf(ops, board.opens());
    // What follows the answer is not part of the store's ops (nor of their
    // replay): the clear of the store's marker.
    board.startRecording();
    archive->clearStoreMarker();
    profile.flushesAfterAnswer = profileOf(board.stopRecording(), 0).flushes;
    return code == rc::kOk;
  }
};

void setStoreCounters(benchmark::State& state, const StoreProfile& p) {
  state.counters["flushes"] = static_cast<double>(p.flushes);
  state.counters["flushes_after_answer"] = static_cast<double>(p.flushesAfterAnswer);
  state.counters["flushes_before_journal"] = static_cast<double>(p.flushesBeforeJournal());
  state.counters["writes"] = static_cast<double>(p.writes);
  state.counters["opens"] = static_cast<double>(p.opens);
  state.counters["record_bytes"] = static_cast<double>(p.recordBytes);
}

void BM_Store(benchmark::State& state, DocKind kind, bool noFlush) {
  StoreBoard b;
  if (!b.ready) return state.SkipWithError("the store board could not be set up");
  std::vector<Op> ops;
  StoreProfile profile;
  if (!b.recordStore(kind, ops, profile)) return state.SkipWithError("the recorded store failed");
  // Google Benchmark calls this more than once; one trace a kind is enough.
  static bool traced[3] = {};
  if (traceWanted() && !traced[static_cast<int>(kind)]) {
    traced[static_cast<int>(kind)] = true;
    printTrace(nameOf(kind), ops);
  }
  b.board.skipFlushes(noFlush);
  IterationTimes times;
  for (auto _ : state) {
    auto doc = makeDocument(kind, b.next(), 1);
    const auto start = Clock::now();
    const uint32_t code = b.archive->storeDocument(doc);
    times.add(state, secondsSince(start));
    if (code != rc::kOk) return state.SkipWithError("store failed");
    b.archive->clearStoreMarker();  // after the answer, as the core does
  }
  b.board.skipFlushes(false);
  times.report(state);
  setStoreCounters(state, profile);
}

// The recorded writes and flushes of one store, done again and again with
// pwrite and fdatasync on the same files. Writes in place go where they
// went; writes that grew a file go to its current end, so the files grow
// as under real stores. (The archive's fixed slots get the recorded bytes
// again, so nothing may be stored on this board afterwards.)
void BM_Replay(benchmark::State& state, DocKind kind, bool noFlush) {
  StoreBoard b;
  if (!b.ready) return state.SkipWithError("the store board could not be set up");
  std::vector<Op> ops;
  StoreProfile profile;
  if (!b.recordStore(kind, ops, profile)) return state.SkipWithError("the recorded store failed");

  struct Target {
    int fd = -1;
    uint64_t end = 0;
  };
  std::map<std::string, Target> files;
  bool opened = true;
  for (const Op& op : ops) {
    if (files.count(op.path)) continue;
    Target t;
    t.fd = ::open(b.disk.path(op.path).c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    opened = opened && t.fd >= 0 && ::fstat(t.fd, &st) == 0;
    t.end = static_cast<uint64_t>(st.st_size);
    files[op.path] = t;
  }
  bool ok = opened;
  IterationTimes times;
  for (auto _ : state) {
    if (!ok) break;
    const auto start = Clock::now();
    for (const Op& op : ops) {
      Target& t = files[op.path];
      if (op.kind == Op::Kind::flush) {
        ok = ok && (noFlush || ::fdatasync(t.fd) == 0);
      } else if (op.kind == Op::Kind::write) {
        const uint64_t at = op.append ? t.end : op.offset;
        ok = ok && ::pwrite(t.fd, op.bytes.data(), op.bytes.size(), static_cast<off_t>(at)) ==
                       static_cast<ssize_t>(op.bytes.size());
        if (at + op.bytes.size() > t.end) t.end = at + op.bytes.size();
      }
    }
    times.add(state, secondsSince(start));
    // The clear after the answer, untimed as in BM_Store.
    if (profile.flushesAfterAnswer > 0) {
      const uint8_t zero[4] = {};
      const int fd = files[kArchivePath].fd;
      ok = ok && ::pwrite(fd, zero, sizeof zero, archive_layout::kJournalOffset) == sizeof zero &&
           (noFlush || ::fdatasync(fd) == 0);
    }
  }
  for (auto& entry : files) {
    if (entry.second.fd >= 0) ::close(entry.second.fd);
  }
  if (!ok) return state.SkipWithError("replay failed");
  times.report(state);
  setStoreCounters(state, profile);
}

BENCHMARK_CAPTURE(BM_Store, receipt, DocKind::receipt, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Replay, receipt, DocKind::receipt, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Store, cash_in, DocKind::cashIn, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Replay, cash_in, DocKind::cashIn, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Store, cycle_close, DocKind::cycleClose, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Replay, cycle_close, DocKind::cycleClose, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The same receipt without the flushes: the store's own work against the
// bare writes.
BENCHMARK_CAPTURE(BM_Store, receipt_no_flush, DocKind::receipt, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Replay, receipt_no_flush, DocKind::receipt, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the full archive --------------------------------------------------------

// Bump when the generated board changes.
constexpr const char* kFullBoardVersion = "v2";
constexpr uint32_t kFullDocuments = archive_layout::kIndexSlots;  // the index is full
constexpr uint32_t kCycleLength = 1000;                           // documents a cycle
constexpr uint32_t kFirstTime = 1700000000;
constexpr uint32_t kSecondsBetweenDocuments = 60;

// The counter records as the archive head keeps them, in memory: encoded on
// every write and decoded on every read, so the records end up byte for
// byte what the stores would have written.
class HeadRecords : public CounterRecords {
 public:
  HeadRecords()
      : cycle_(Counters().encode()), since_(Counters().encode()), gross_(GrossTotals().encode()) {
    sections_.fill(Bytes(SectionTotals::kSize, '\0'));
  }

  bool readCounters(bool cycle, Counters& out) override {
    if (!out.decode(cycle ? cycle_ : since_)) return false;
    for (uint8_t k = 0; k < kCounterKinds; ++k) out.blocks[k].kind = k;
    return true;
  }
  bool writeCounters(bool cycle, const Counters& record) override {
    (cycle ? cycle_ : since_) = record.encode();
    return true;
  }
  bool readGrossTotals(GrossTotals& out) override {
    if (!out.decode(gross_)) return false;
    for (uint8_t k = 0; k < kCounterKinds; ++k) out.blocks[k].kind = k;
    return true;
  }
  bool writeGrossTotals(const GrossTotals& record) override {
    gross_ = record.encode();
    return true;
  }
  bool readSectionTotals(uint8_t kind, SectionTotals& out) override {
    return kind < kCounterKinds && out.decode(sections_[kind]);
  }
  bool writeSectionTotals(uint8_t kind, const SectionTotals& record) override {
    if (kind >= kCounterKinds) return false;
    sections_[kind] = record.encode();
    return true;
  }

  const Bytes& cycleBytes() const { return cycle_; }
  const Bytes& sinceBytes() const { return since_; }
  const Bytes& grossBytes() const { return gross_; }
  Bytes sectionBytes() const {
    Bytes out;
    for (const Bytes& s : sections_) out += s;
    return out;
  }

 private:
  Bytes cycle_;
  Bytes since_;
  Bytes gross_;
  std::array<Bytes, kCounterKinds> sections_;
};

// Document n of the full archive: number 1 is the fiscalization; then each
// cycle of kCycleLength documents opens, takes a cash-in, sells and closes;
// the last document closes the last cycle.
struct Planned {
  uint8_t type = 0;
  uint16_t cycle = 0;
};

Planned plan(uint32_t n) {
  if (n == 1) return {doc_type::kFiscalization, 0};
  const uint32_t p = (n - 2) % kCycleLength;
  const auto cycle = static_cast<uint16_t>((n - 2) / kCycleLength + 1);
  if (p == 0) return {doc_type::kCycleOpen, cycle};
  if (p == kCycleLength - 1 || n == kFullDocuments) return {doc_type::kCycleClose, cycle};
  if (p == 1) return {doc_type::kCashIn, cycle};
  return {doc_type::kReceipt, cycle};
}

Bytes u32Bytes(uint32_t v) {
  Bytes out;
  le::putU32(out, v);
  return out;
}

// Writes the full archive and its internal storage on the current board
// (device installed). False when anything failed.
bool writeFullArchive(platform::Env& board) {
  using namespace archive_layout;
  auto file = board.open(kArchivePath, platform::OpenMode::Truncate);
  if (!file) return false;
  const std::string key = device_data::deviceKey();
  HeadRecords records;
  Bytes index(uint64_t{kIndexSlots} * DocDescriptor::kSize, '\0');
  Bytes storage;
  DocDescriptor lastOpen, lastClose, lastFiscalization, lastDocument;
  Bytes modelBytes(ModelData::kSize, '\0');
  Bytes regBytes(RegData::kSize, '\0');
  uint8_t fiscalizations = 0;
  Bytes fiscalizationTable;

  bool ok = true;
  auto put = [&](uint64_t offset, const Bytes& bytes) {
    ok = ok && file->writeAt(offset, bytes.data(), bytes.size()) == bytes.size();
  };
  // Records go out in large pieces.
  Bytes chunk;
  uint64_t chunkOffset = kDataOffset;
  uint64_t offset = kDataOffset;

  for (uint32_t n = 1; n <= kFullDocuments && ok; ++n) {
    const Planned p = plan(n);
    auto doc = makeTestDocument(p.type, kFirstTime + n * kSecondsBetweenDocuments, p.cycle);
    if (p.type == doc_type::kReceipt) makeTypicalReceipt(*doc);
    if (p.type == doc_type::kCashIn) doc->amount = 500000;
    if (p.type == doc_type::kCycleClose) {
      Counters cycle;
      if (!records.readCounters(true, cycle)) return false;
      doc->cycleTotals = cycle;
    }
    const uint32_t regFdNumber =
        p.type == doc_type::kFiscalization ? n : lastFiscalization.fdNumber;
    Bytes record;
    DocDescriptor desc;
    if (!finalize(*doc, n, regFdNumber, key, offset, record, desc)) return false;
    if (p.type == doc_type::kReceipt) {
      for (const Bytes& piece : doc->pieces) record += piece;
      desc.recordSize = static_cast<uint16_t>(record.size());
      desc.sealHeader();
    }
    chunk += record;
    offset += record.size();
    if (chunk.size() >= (8u << 20)) {
      put(chunkOffset, chunk);
      chunkOffset += chunk.size();
      chunk.clear();
    }
    index.replace(uint64_t{n - 1} * DocDescriptor::kSize, DocDescriptor::kSize, desc.encode());

    switch (p.type) {
      case doc_type::kFiscalization:
        lastFiscalization = desc;
        modelBytes = doc->modelData().encode();
        regBytes = doc->regData().encode();
        fiscalizationTable += u32Bytes(n);
        ++fiscalizations;
        ok = ok && resetSinceRegistration(records);
        // The first fiscalization of a device has no counters before it.
        storage += desc.encode() + Bytes(Counters::kSize, '\0');
        break;
      case doc_type::kCycleOpen:
        lastOpen = desc;
        ok = ok && startCycle(records, p.cycle);
        break;
      case doc_type::kCycleClose:
        lastClose = desc;
        storage += desc.encode() + doc->cycleTotals->encode();
        break;
      case doc_type::kCashIn:
        ok = ok && applyCash(records, true, doc->amount);
        break;
      default:
        ok = ok && applyReceipt(records, *doc);
        break;
    }
    lastDocument = desc;
  }
  put(chunkOffset, chunk);
  put(0, u32Bytes(kMagic));
  // Made on 14 November 2023, the day of the first document.
  put(kIdOffset, u32Bytes(23u << 25 | 11u << 21 | 14u << 16 | 0x5A17));
  put(kIndexOffset, index);
  put(kLastCycleOpenSlot, lastOpen.encode());
  put(kLastCycleCloseSlot, lastClose.encode());
  put(kLastFiscalizationSlot, lastFiscalization.encode());
  put(kLastDocumentSlot, lastDocument.encode());
  put(kModelDataOffset, modelBytes);
  put(kRegDataOffset, regBytes);
  put(kCycleCountersOffset, records.cycleBytes());
  put(kSinceRegistrationOffset, records.sinceBytes());
  put(kGrossTotalsOffset, records.grossBytes());
  put(kFiscalizationCountOffset, Bytes(1, static_cast<char>(fiscalizations)));
  put(kFiscalizationTableOffset, fiscalizationTable);
  put(kSectionTotalsOffset, records.sectionBytes());
  put(kBaseNumberOffset, u32Bytes(0));
  put(kSecondMagicOffset, u32Bytes(kMagic));
  ok = ok && file->flush();
  return ok && platform::writeWholeFile(paths::kInternalStorage, storage);
}

std::string fullBoardDir() {
  return (std::filesystem::temp_directory_path() /
          ("okta-archive-bench-full-" + std::string(kFullBoardVersion)))
      .string();
}

// The board with the full archive: made once, then reused from its
// directory. Empty when it could not be made.
const std::string& fullBoard() {
  static const std::string dir = [] {
    const std::string made = fullBoardDir();
    if (std::filesystem::exists(made)) return made;
    const std::string building = makeBenchDir("okta-archive-bench-building-");
    if (building.empty()) return std::string();
    const auto start = Clock::now();
    bool built = false;
    {
      sim::SimEnv board(building);
      platform::setEnv(&board);
      layOutBoard(board);
      testing_support::installTestDocuments();
      testing_support::TestDevice::install();
      built = writeFullArchive(board);
      platform::setEnv(nullptr);
    }
    std::error_code ec;
    if (built) std::filesystem::rename(building, made, ec);
    if (!built || ec) {
      removeTree(building);
      // Another run may have finished the same board first.
      return std::filesystem::exists(made) ? made : std::string();
    }
    std::fprintf(stderr, "archive_bench: made the %u-document board %s in %.1f s\n", kFullDocuments,
                 made.c_str(), secondsSince(start));
    return made;
  }();
  return dir;
}

// ---- start to ready ----------------------------------------------------------

// A board that starts without rebuilding anything: the full board, or a
// fresh one with an empty archive (and an empty internal storage). Its files
// are opened through a recorder.
struct StartBoard {
  std::string dir;
  bool owned = false;
  std::unique_ptr<sim::SimEnv> disk;
  std::unique_ptr<RecordingEnv> board;

  explicit StartBoard(bool full) {
    if (full) {
      dir = fullBoard();
    } else {
      dir = makeBenchDir("okta-archive-start-");
      owned = !dir.empty();
    }
    if (dir.empty()) return;
    disk = std::make_unique<sim::SimEnv>(dir);
    board = std::make_unique<RecordingEnv>(*disk);
    platform::setEnv(board.get());
    testing_support::installTestDocuments();
    if (owned) {
      layOutBoard(*board);
      testing_support::TestDevice::install();
      board->open(paths::kInternalStorage, platform::OpenMode::Create);
    }
  }
  ~StartBoard() {
    platform::setEnv(nullptr);
    if (owned) removeTree(dir);
  }
  StartBoard(const StartBoard&) = delete;
  StartBoard& operator=(const StartBoard&) = delete;

  std::string host(std::string_view boardPath) const { return board->path(boardPath); }
};

void startOnce(CoreWorker& worker) {
  // No printer device on these boards: nothing answers, and the pauses
  // between its status queries are skipped.
  worker.printer().setSleeper([](unsigned) {});
  worker.start();
}

// How a start or a rebuild runs: on a warm page cache or with the archive's
// (and the storage's) pages dropped first; with its flushes or without them.
struct Variant {
  bool cold = false;
  bool noFlush = false;
  bool storageBehind = false;
};

// The storage without its last record, as a power cut between a close's
// commit and its storage record leaves it.
bool dropLastStorageRecord(platform::Env& board) {
  auto file = board.open(paths::kInternalStorage, platform::OpenMode::Update);
  return file && file->size() >= InternalStorage::kRecordSize &&
         file->truncate(file->size() - InternalStorage::kRecordSize) && file->flush();
}

void BM_StartToReady(benchmark::State& state, bool full, Variant variant) {
  StartBoard b(full);
  if (!b.board) return state.SkipWithError("no board");
  // The first start makes the tables (and the empty board's archive); the
  // second runs with the recorder on, for the counters.
  StoreProfile profile;
  for (int run = 0; run < 2; ++run) {
    CoreWorker worker;
    if (run == 1) b.board->startRecording();
    startOnce(worker);
    if (run == 1) profile = profileOf(b.board->stopRecording(), b.board->opens());
    const uint32_t expected = full ? kFullDocuments : 0;
    if (!worker.archive() || !FrStatus::testBits(FrStatus::kArchiveUsable) ||
        FrStatus::lastDocNumber() != expected) {
      return state.SkipWithError("the archive was not usable at start");
    }
  }
  const uint64_t storageRecords = InternalStorage::recordCount();
  b.board->skipFlushes(variant.noFlush);
  IterationTimes times;
  for (auto _ : state) {
    if (variant.storageBehind && !dropLastStorageRecord(*b.board)) {
      return state.SkipWithError("the storage could not be cut back");
    }
    if (variant.cold) {
      evict(b.host(kArchivePath));
      evict(b.host(paths::kInternalStorage));
    }
    CoreWorker worker;
    const auto start = Clock::now();
    startOnce(worker);
    times.add(state, secondsSince(start));
  }
  b.board->skipFlushes(false);
  // A start that had rebuilt the storage would not measure the start; one
  // that did not roll it forward would leave it short.
  if (InternalStorage::recordCount() != storageRecords || InternalStorage::lockExists()) {
    return state.SkipWithError("the internal storage changed during the starts");
  }
  state.counters["documents"] = static_cast<double>(FrStatus::lastDocNumber());
  state.counters["storage_records"] = static_cast<double>(storageRecords);
  state.counters["flushes"] = static_cast<double>(profile.flushes);
  state.counters["opens"] = static_cast<double>(profile.opens);
  times.report(state);
}

BENCHMARK_CAPTURE(BM_StartToReady, empty, false, Variant{})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartToReady, full, true, Variant{})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartToReady, full_storage_behind, true, Variant{false, false, true})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartToReady, full_cold, true, Variant{true, false})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartToReady, empty_no_flush, false, Variant{false, true})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartToReady, full_no_flush, true, Variant{false, true})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- internal storage rebuild against an index read --------------------------

Bytes readWhole(platform::Env& board, std::string_view boardPath) {
  Bytes out;
  auto file = board.open(boardPath, platform::OpenMode::Read);
  if (file) {
    out.assign(file->size(), '\0');
    out.resize(file->readAt(0, out.data(), out.size()));
  }
  return out;
}

void BM_RebuildStorage(benchmark::State& state, Variant variant) {
  StartBoard b(true);
  if (!b.board) return state.SkipWithError("no board");
  RecordingEnv& board = *b.board;
  eeprom::loadDeviceData();
  FrStatus::reset();
  const std::string archiveHost = b.host(kArchivePath);
  const Bytes generated = readWhole(board, paths::kInternalStorage);
  if (generated.empty()) return state.SkipWithError("the board has no internal storage");
  ArchiveFile archive(kArchivePath);
  if (!archive.prepare() || !archive.open()) return state.SkipWithError("archive not usable");

  // One rebuild with the recorder on, for the counters.
  if (!InternalStorage::remove()) return state.SkipWithError("storage not removed");
  board.startRecording();
  const bool recorded = InternalStorage::rebuildFromArchive(archive);
  const StoreProfile profile = profileOf(board.stopRecording(), board.opens());
  if (!recorded) return state.SkipWithError("rebuild failed");

  bool ok = true;
  board.skipFlushes(variant.noFlush);
  IterationTimes times;
  for (auto _ : state) {
    ok = InternalStorage::remove();
    if (variant.cold) evict(archiveHost);
    const auto start = Clock::now();
    ok = ok && InternalStorage::rebuildFromArchive(archive);
    times.add(state, secondsSince(start));
    if (!ok) break;
  }
  board.skipFlushes(false);
  const Bytes rebuilt = readWhole(board, paths::kInternalStorage);
  archive.close();
  // Leave the board as it was made, whatever happened.
  const bool same = rebuilt == generated;
  if (!same) platform::writeWholeFile(paths::kInternalStorage, generated);
  if (!ok) return state.SkipWithError("rebuild failed");
  if (!same) return state.SkipWithError("the rebuilt storage differs from the generated one");
  state.counters["records"] = static_cast<double>(rebuilt.size() / InternalStorage::kRecordSize);
  state.counters["flushes"] = static_cast<double>(profile.flushes);
  state.counters["opens"] = static_cast<double>(profile.opens);
  times.report(state);
}

// The index read straight through, in large reads, from the same file.
void BM_ReadIndex(benchmark::State& state, bool cold) {
  using namespace archive_layout;
  const std::string& dir = fullBoard();
  if (dir.empty()) return state.SkipWithError("no board");
  const std::string archiveHost = platform::LinuxEnv(dir).path(kArchivePath);
  const int fd = ::open(archiveHost.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return state.SkipWithError("no archive");
  constexpr size_t kRead = 1 << 20;
  std::vector<char> buffer(kRead);
  const uint64_t end = kIndexOffset + uint64_t{kIndexSlots} * DocDescriptor::kSize;
  bool ok = true;
  IterationTimes times;
  for (auto _ : state) {
    if (cold) evict(archiveHost);
    const auto start = Clock::now();
    for (uint64_t at = kIndexOffset; at < end && ok; at += kRead) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kRead, end - at));
      ok = ::pread(fd, buffer.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    times.add(state, secondsSince(start));
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  if (!ok) return state.SkipWithError("read failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (end - kIndexOffset)));
  times.report(state);
}

BENCHMARK_CAPTURE(BM_RebuildStorage, warm, Variant{})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadIndex, warm, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildStorage, cold, Variant{true, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadIndex, cold, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildStorage, warm_no_flush, Variant{false, true})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- CRC-16 over records and descriptor heads ------------------------------

// The CRC-16 a byte at a time with one table: how the device computed it
// before it took eight bytes at a step, for comparison.
struct BytewiseCrc16 {
  std::array<uint16_t, 256> table{};
  BytewiseCrc16() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t v = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit) {
        v = static_cast<uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
      }
      table[i] = v;
    }
  }
  uint16_t compute(std::string_view bytes) const {
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
      crc =
          static_cast<uint16_t>(table[((crc >> 8) ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc << 8));
    }
    return crc;
  }
};

// state.range(0): the length of each piece (38: a descriptor's head; 1533:
// a receipt's record); 1 MiB of pieces an iteration.
template <typename Crc>
void BM_Crc16(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  Bytes data(1 << 20, '\0');
  uint32_t x = 1;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  const Crc crc;
  const std::string_view all(data);
  for (auto _ : state) {
    uint16_t sum = 0;
    for (size_t at = 0; at + piece <= all.size(); at += piece)
      sum ^= crc.compute(all.substr(at, piece));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK_TEMPLATE(BM_Crc16, BytewiseCrc16)->Arg(38)->Arg(1533)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Crc16, Crc16Table)->Arg(38)->Arg(1533)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
