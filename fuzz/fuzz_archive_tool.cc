// okta-archive's list, show, counters and verify on archive files and board
// folders that may hold anything, called in-process as its main calls them,
// with the output in string streams.
//
// An archive is a 16 MiB head that is nearly all zeros, so an input does not
// carry the files byte for byte: it describes them by their non-zero runs.
//   byte 0     bits 0-1 the command (list, show, verify, counters), bit 2
//              --json, bit 3 a board folder (otherwise one archive file)
//   bytes 1-4  show's document number, little-endian
//   then runs  a file byte (modulo 4: the archive, the EEPROM, the internal
//              storage, the card's partition), a u32 offset, a u16 length
//              and that many bytes (fewer at the end)
// A file exists when a run names it; it ends at the end of its last run (a
// run of length 0 makes a file that long). The archive file alone is used
// without a board folder. fuzz/make_board_seeds.py writes real boards in this
// form.
//
// Invariants, each aborting with its condition named:
//   - the exit status is 0, 1 (faults found, a document that is not there,
//     counters that cannot be read) or 3 (the target cannot be opened),
//     never 2 for arguments that are right; 3 comes with one message line
//     on the error stream and nothing on the answer stream, and every
//     message line names the tool;
//   - with --json the answer is one JSON object;
//   - a record that show prints lies inside the archive file, after its
//     head, and an element it calls damaged starts inside the record;
//   - verify's exit status says whether it found faults, and every document
//     it finds no fault with has a record inside the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/device_data.h"
#include "config/model_data.h"
#include "config/reg_data.h"
#include "encoding/bytes.h"
#include "fuzz/fuzz_check.h"
#include "host/archive_inspect.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "tests/support/fake_env.h"

namespace {

namespace inspect = host::archive_inspect;
using namespace archive_layout;

// Runs past these ends are dropped: enough for the head and a few hundred
// records, and the memory file system holds a few such files at most.
constexpr uint64_t kArchiveLimit = kDataOffset + (uint64_t{1} << 20);
constexpr uint64_t kFileLimit = uint64_t{1} << 20;

// Answers longer than this (a whole index of damaged entries) are not
// parsed again: the fuzzer's instrumented parser would take seconds on them.
constexpr size_t kParsedJsonLimit = size_t{1} << 20;

const char* const kCommands[] = {"list", "show", "verify", "counters"};

// The folder of this process's targets, removed at exit.
class Targets {
 public:
  Targets() : root_(testing_support::makeTempDir()) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/board/mnt/sd");
    fs::create_directories(root_ + "/board/nv");
    fs::create_directories(root_ + "/board/dev");
    fs::create_directories(fs::path(root_ + "/board" + std::string(paths::kEeprom)).parent_path());
  }
  ~Targets() { testing_support::removeTree(root_); }

  std::string board() const { return root_ + "/board"; }
  std::string single() const { return root_ + "/archive.bin"; }
  // The host path of file 0 to 3 on the board (or the single file).
  std::string file(size_t index, bool onBoard) const {
    if (!onBoard) return index == 0 ? single() : std::string();
    static const std::string kPaths[] = {
        std::string(paths::kSdMountPoint) + std::string(paths::kArchiveName),
        std::string(paths::kEeprom), std::string(paths::kInternalStorage),
        std::string(paths::kSdPartition)};
    return board() + kPaths[index];
  }

 private:
  std::string root_;
};

Targets& targets() {
  static Targets* t = new Targets();
  static const bool registered = std::atexit([] { delete t; }) == 0;
  (void)registered;
  return *t;
}

// Lays the input's files out; the archive's size in `archiveSize` (0 when
// there is none).
void unpack(std::string_view runs, bool onBoard, uint64_t& archiveSize) {
  Targets& t = targets();
  for (size_t f = 0; f < 4; ++f) {
    const std::string path = t.file(f, true);
    ::unlink(path.c_str());
  }
  ::unlink(t.single().c_str());
  int fds[4] = {-1, -1, -1, -1};
  uint64_t ends[4] = {};
  size_t p = 0;
  while (runs.size() - p >= 7) {
    const size_t f = static_cast<uint8_t>(runs[p]) % 4;
    const uint64_t offset = le::getU32(runs, p + 1);
    const size_t length = std::min<size_t>(le::getU16(runs, p + 5), runs.size() - p - 7);
    const std::string_view bytes = runs.substr(p + 7, length);
    p += 7 + length;
    const std::string path = t.file(f, onBoard);
    if (path.empty() || offset + length > (f == 0 ? kArchiveLimit : kFileLimit)) continue;
    if (fds[f] < 0) fds[f] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fds[f] < 0) continue;
    if (!bytes.empty()) {
      FUZZ_CHECK(::pwrite(fds[f], bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(bytes.size()));
    }
    ends[f] = std::max(ends[f], offset + length);
  }
  for (size_t f = 0; f < 4; ++f) {
    if (fds[f] < 0) continue;
    FUZZ_CHECK(::ftruncate(fds[f], static_cast<off_t>(ends[f])) == 0);
    ::close(fds[f]);
  }
  archiveSize = fds[0] >= 0 ? ends[0] : 0;
}

// Every line of the error stream names the tool.
void checkMessages(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    FUZZ_CHECK(line.starts_with("okta-archive: "));
  }
}

// A record show printed lies after the head and inside the file.
void checkShown(const std::string& out, bool json, uint64_t archiveSize) {
  if (json) {
    if (out.empty()) return;
    const nlohmann::json j = nlohmann::json::parse(out);
    if (!j.contains("record")) return;
    const uint64_t offset = j["descriptor"]["recordOffset"].get<uint64_t>();
    const uint64_t size = j["descriptor"]["recordSize"].get<uint64_t>();
    FUZZ_CHECK(size > 0 && offset >= kDataOffset && offset + size <= archiveSize);
    if (j["record"].contains("damagedAt")) {
      FUZZ_CHECK(j["record"]["damagedAt"].get<uint64_t>() < size);
    }
    return;
  }
  if (out.find("\nStored record") == std::string::npos) return;
  // The descriptor's lines come first; the first of them that places the
  // record is its own.
  const size_t placed = out.find(" bytes at offset ");
  FUZZ_CHECK(placed != std::string::npos);
  const size_t line = out.rfind('\n', placed) + 1;
  unsigned long long size = 0;
  unsigned long long offset = 0;
  FUZZ_CHECK(std::sscanf(out.c_str() + line, " record %llu bytes at offset %llu", &size, &offset) ==
             2);
  FUZZ_CHECK(size > 0 && offset >= kDataOffset && offset + size <= archiveSize);
  // A damaged element is named on the last line.
  const std::string damaged = "  (the element at byte ";
  const size_t last = out.rfind('\n', out.size() - 2) + 1;
  if (out.compare(last, damaged.size(), damaged) == 0) {
    unsigned long long byte = 0;
    FUZZ_CHECK(std::sscanf(out.c_str() + last + damaged.size(), "%llu", &byte) == 1);
    FUZZ_CHECK(byte < size);
  }
}

// verify's findings against the index: every document it finds no fault
// with has an entry of its number placing a record inside the file.
void checkReport(inspect::Inspection& source, const inspect::VerifyReport& report, int status,
                 uint64_t archiveSize) {
  FUZZ_CHECK(report.ok() == (status == inspect::kExitOk));
  FUZZ_CHECK(source.archiveSize() == archiveSize);
  if (report.lastNumber == 0) return;
  FUZZ_CHECK(report.lastNumber > report.baseNumber);
  FUZZ_CHECK(report.lastNumber - report.baseNumber <= kIndexSlots);
  std::set<uint32_t> faulty;
  for (const inspect::Finding& f : report.faults) faulty.insert(f.number);
  std::vector<DocDescriptor> entries(report.documents);
  FUZZ_CHECK(source.archive().readEntries(report.baseNumber + 1, entries.size(), entries.data()) ==
             entries.size());
  for (uint32_t i = 0; i < report.documents; ++i) {
    const uint32_t n = report.baseNumber + 1 + i;
    const DocDescriptor& d = entries[i];
    // A run of empty slots is named by its first number alone.
    if (faulty.count(n) != 0 || d.encode() == Bytes(DocDescriptor::kSize, '\0')) continue;
    FUZZ_CHECK(d.fdNumber == n && d.recordSize > 0);
    FUZZ_CHECK(d.recordOffset >= kDataOffset && d.recordOffset + d.recordSize <= archiveSize);
  }
}

// verify as the tool's run does it (open, notes, report), keeping the
// report for the checks: a whole archive's index is walked once.
int runVerify(const std::string& target, bool json, std::ostream& out, std::ostream& err,
              uint64_t archiveSize) {
  std::string error;
  auto source = inspect::Inspection::open(target, error);
  if (!source) {
    err << "okta-archive: " << error << "\n";
    return inspect::kExitCannotOpen;
  }
  if (!json) {
    for (const std::string& note : source->notes()) err << "okta-archive: " << note << "\n";
  }
  const inspect::VerifyReport report = inspect::verify(*source);
  const int status = inspect::printVerifyReport(*source, report, out, json);
  checkReport(*source, report, status, archiveSize);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Standard output is the firmware's diagnostic line; the tool's answer
  // goes to a string stream, as okta-archive's main keeps it apart.
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t head = data[0];
  const std::string command = kCommands[head & 3];
  const bool json = (head & 4) != 0;
  const bool onBoard = (head & 8) != 0;
  const uint32_t number = le::getU32(input, 1);
  uint64_t archiveSize = 0;
  unpack(input.substr(5), onBoard, archiveSize);

  // Each run starts as a new process would: no device data of the last one.
  device_data::setModelData(ModelData());
  device_data::setRegData(RegData());
  device_data::setDeviceKey(std::string());

  Targets& t = targets();
  const std::string target = onBoard ? t.board() : t.single();
  std::vector<std::string> args = {target, command};
  if (command == "show") args.push_back(std::to_string(number == 0 ? 1 : number));
  if (json) args.push_back("--json");
  std::ostringstream out;
  std::ostringstream err;
  const int status = command == "verify" ? runVerify(target, json, out, err, archiveSize)
                                         : inspect::run(args, out, err);

  FUZZ_CHECK(status == inspect::kExitOk || status == inspect::kExitFaults ||
             status == inspect::kExitCannotOpen);
  checkMessages(err.str());
  if (status == inspect::kExitCannotOpen) {
    FUZZ_CHECK(out.str().empty());
    FUZZ_CHECK(!err.str().empty() && err.str().find('\n') == err.str().size() - 1);
    return 0;
  }
  FUZZ_CHECK(archiveSize >= kDataOffset);
  if (json) {
    // show's refusals are messages on the error stream alone.
    if (out.str().size() > kParsedJsonLimit) {
      FUZZ_CHECK(out.str().starts_with('{') && out.str().ends_with("}\n"));
    } else if (!out.str().empty()) {
      const nlohmann::json j = nlohmann::json::parse(out.str(), nullptr, false);
      FUZZ_CHECK(!j.is_discarded() && j.is_object());
    } else {
      FUZZ_CHECK(command == "show" && status == inspect::kExitFaults && !err.str().empty());
    }
  }
  if (command == "show") {
    // A refusal says why: a message, or in JSON the record's problem.
    if (status == inspect::kExitFaults) {
      FUZZ_CHECK(!err.str().empty() ||
                 (json && out.str().find("\"problem\"") != std::string::npos));
    }
    checkShown(out.str(), json, archiveSize);
  } else if (command == "verify") {
    // Checked with its report.
  } else if (status == inspect::kExitFaults) {
    FUZZ_CHECK(command == "counters");
  }
  return 0;
}
