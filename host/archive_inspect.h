// okta-archive: looks into the fiscal archive without a running device. The
// target is a board directory (laid out like the simulated board: nv/,
// mnt/sd/, the EEPROM under sys/) or one archive file copied off a card.
//
// Everything is read through the firmware's own archive, storage, document
// and counter code, so the tool sees the archive exactly as the device does.
// It never writes: the target is opened through a read-only view of the
// board, so even the firmware's loaders that write on the device (the device
// key is written back at every start) leave the evidence as it was.
//
// Commands: list, show N, counters, verify; each prints text or, with
// --json, one JSON object (written with nlohmann-json). The command line is
// parsed with CLI11, as okta-host's is. The code lives in one file per
// command, host/archive_open.cc to archive_cli.cc (see archive_common.h).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "encoding/bytes.h"
#include "fiscal/doc_descriptor.h"
#include "platform/env.h"
#include "storage/archive_file.h"

namespace host::archive_inspect {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFaults = 1;  // verify found faults; show of a missing document
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotOpen = 3;

struct Options {
  std::string target;   // board directory or archive file
  std::string command;  // list, show, counters, verify
  uint32_t number = 0;  // show
  bool json = false;
  bool help = false;
};

// False with a message on a usage error: CLI11's, which names the option or
// argument it could not take ("N: the document number must be ...", "The
// following argument was not expected: --jsn").
bool parseArguments(const std::vector<std::string>& args, Options& out, std::string& error);
void printUsage(std::ostream& out);

// The whole tool: arguments (without the program name) to exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// An opened target. For its lifetime the process's board is a read-only view
// of the target (a board directory, or "/" for a single archive file); the
// board that was installed before comes back when it ends. On a board the
// device data (model data, registration data, device key) are the board's.
class Inspection {
 public:
  // Nothing on a failure, with the reason in error.
  static std::unique_ptr<Inspection> open(const std::string& target, std::string& error);
  ~Inspection();
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // False for a single archive file: no EEPROM and no internal storage.
  bool onBoard() const { return onBoard_; }
  ArchiveFile& archive() { return *archive_; }
  // The board's device key; empty when the target has none.
  const std::string& deviceKey() const { return key_; }
  // What a reader should know about the target (card out of the slot, no
  // device key, ...).
  const std::vector<std::string>& notes() const { return notes_; }

  uint64_t archiveSize();
  // Raw bytes of the archive file; false when they lie beyond its end.
  bool readArchive(uint64_t offset, size_t n, Bytes& out);

 private:
  class ReadOnlyBoard;
  Inspection() = default;

  platform::Env* previous_ = nullptr;
  std::unique_ptr<ReadOnlyBoard> board_;
  std::unique_ptr<ArchiveFile> archive_;
  std::unique_ptr<platform::File> raw_;
  bool onBoard_ = false;
  std::string key_;
  std::vector<std::string> notes_;
};

// One finding of verify; number 0 when it concerns no single document.
struct Finding {
  uint32_t number = 0;
  std::string what;
};

struct VerifyReport {
  uint32_t baseNumber = 0;
  uint32_t lastNumber = 0;  // 0 for an empty archive
  uint32_t documents = 0;   // index entries walked
  std::vector<Finding> faults;
  std::vector<Finding> warnings;
  bool ok() const { return faults.empty(); }
};

// Every check of the archive (and on a board, of its internal storage and
// fiscal signs): index entries, numbering, record placement and CRCs, the
// fixed slots and the fiscalization table, signs, the internal storage and
// the store journal. Faults come ordered by document number, those of the
// archive as a whole first.
VerifyReport verify(Inspection& source);

// The commands; each writes to out and answers the exit status.
int listDocuments(Inspection& source, std::ostream& out, bool json);
int showDocument(Inspection& source, uint32_t number, std::ostream& out, std::ostream& err,
                 bool json);
int showCounters(Inspection& source, std::ostream& out, bool json);
int printVerifyReport(Inspection& source, const VerifyReport& report, std::ostream& out, bool json);

}  // namespace host::archive_inspect
