// A board whose power can be cut and whose file writes can fail on purpose.
// FaultEnv wraps another board and models a file system with write-back
// caching: what a file is given stays pending until that file is flushed (or
// the board syncs), and a power cut loses everything pending, to the byte.
// Counting the writes of an operation and cutting the power before each one
// in turn is how the stores prove that no power cut loses, doubles or alters
// an acknowledged document.
//
// The model:
// - A write is File::writeAt, File::truncate, Env::rename, Env::remove and
//   each file a shell touch or rm names (whether or not the file exists).
//   Writes are numbered 1, 2, 3... across all files, from construction or the
//   last restorePower. Opening with Create or Truncate that creates or empties
//   a file is a pending change too, but not a numbered write.
// - Pending changes are visible to reads at once. File::flush makes its file's
//   pending changes durable, its creation included; the shell's sync and
//   syncAll make everything durable. A removal stays pending until a sync.
// - Env::rename is durable at once, as on the device: both names' directory
//   entries are durable (a pending removal of either name is settled, a file
//   the new name replaced is gone for good). Pending content moves with the
//   file and stays pending under the new name; a file renamed before its
//   creation was flushed is, after a cut, an empty file under the new name,
//   as on a real file system without the flush.
// - The EEPROM is written through by its driver: its writes are numbered but
//   durable at once. Directories are created durably at once.
// - A cut at write k: write k is not done, every pending change on every file
//   is undone in reverse order, the cut handler runs, and the board stays dark:
//   every write, flush, rename, removal, directory creation, creating or
//   emptying open and shell command fails and changes nothing until
//   restorePower. Reads go on working.
// - Files opened before restorePower belong to the previous power-on: their
//   writes and flushes fail for good. Reopen after power comes back.
// - The real files of the inner board always hold the latest bytes; FaultEnv
//   keeps, per file, what it takes to undo each pending change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace sim {

class FaultEnv : public platform::Env {
 public:
  // inner must outlive this board, and this board every file opened on it.
  explicit FaultEnv(platform::Env& inner);
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  // What happens at a cut: called with the write's number and board path
  // (for a rename, the new name) after the unflushed changes were undone, with
  // no lock held. The default does nothing more: the board then stays dark
  // until restorePower. okta-sim installs one that prints and exits.
  using CutHandler = std::function<void(uint64_t write, const std::string& boardPath)>;
  void setCutHandler(CutHandler handler);
  // The power goes before write n is done; 0: never.
  void cutPowerAtWrite(uint64_t n);
  // Write n reports failure and changes nothing; 0: never.
  void failWrite(uint64_t n);
  // Writes reached since power-on: failed ones and the one the cut stopped
  // included, none while dark.
  uint64_t writes() const;
  // Successful File::flush calls and shell syncs since power-on.
  uint64_t flushes() const;
  bool powerLost() const;
  // A new power-on: the board as the next start finds it, counters at 0,
  // both plans cleared, nothing pending. Without a cut before it, whatever is
  // still pending is lost first, as switching the device off loses it.
  void restorePower();
  // Everything pending becomes durable, as the board's sync does (not counted
  // as a flush: it is the test's doing, not the firmware's).
  void syncAll();

  std::string path(std::string_view boardPath) const override;
  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override;
  bool exists(std::string_view boardPath) const override;
  bool makeDirectory(std::string_view boardPath) override;
  bool remove(std::string_view boardPath) override;
  bool rename(std::string_view from, std::string_view to) override;
  uint32_t now() const override;
  // touch, rm and sync are done here, on the model; any other command goes to
  // the inner board's shell. "&&" and ";" join commands as in sh.
  int shell(const std::string& command) override;
  bool isMountPoint(std::string_view dir) const override;
  uint64_t availableBytes(std::string_view dir) const override;
  void randomBytes(uint8_t* out, size_t n) override;

 private:
  class FaultFile;

  // One step back towards the durable state.
  struct Undo {
    enum class Kind {
      content,  // size back to oldSize, then bytes back at offset
      created,  // the file did not exist: remove it
      removed,  // the file was removed from key: put it back with bytes
    };
    Kind kind;
    uint64_t seq;  // order of the change, across all files
    uint64_t offset = 0;
    uint64_t oldSize = 0;
    std::string bytes;
    std::string key;  // removed: the name it had

    static Undo content(uint64_t seq, uint64_t offset, uint64_t oldSize, std::string bytes) {
      return {Kind::content, seq, offset, oldSize, std::move(bytes), {}};
    }
    static Undo created(uint64_t seq) { return {Kind::created, seq, 0, 0, {}, {}}; }
    static Undo removed(uint64_t seq, std::string bytes, std::string key) {
      return {Kind::removed, seq, 0, 0, std::move(bytes), std::move(key)};
    }
  };

  // One file (an inode): it keeps its pending changes when it is renamed.
  // Its fields are guarded by mutex_, like the members below.
  struct Node {
    std::string key;  // its board path; empty once unlinked
    std::vector<Undo> undo;
    bool createdPending() const;
  };

  enum class Gate { go, fail, cut };
  // Counts a write and says whether it may go on; on a cut the board has
  // already gone dark and the pending changes are undone.
  Gate beginWrite();
  // Releases lock and runs the cut handler when gate is a cut.
  void finishCut(std::unique_lock<std::mutex>& lock, Gate gate, const std::string& boardPath);

  std::shared_ptr<Node> nodeAt(const std::string& key);
  // A new file at key, its creation pending.
  std::shared_ptr<Node> createdAt(const std::string& key);
  bool writeThrough(const Node& node) const;
  void recordContent(Node& node, platform::File& file, uint64_t offset, uint64_t end);
  void nameDurable(const std::string& key);
  bool removeFile(const std::string& key);
  void undoPending();
  void dropPending();

  int shellTouch(const std::vector<std::string>& words);
  int shellRm(const std::vector<std::string>& words);
  int shellSync();

  platform::Env& inner_;
  const std::string eepromKey_;

  mutable std::mutex mutex_;  // guards every member below
  CutHandler cutHandler_;
  uint64_t cutAt_ = 0;
  uint64_t failAt_ = 0;
  uint64_t writes_ = 0;
  uint64_t flushes_ = 0;
  uint64_t seq_ = 0;
  uint64_t powerOn_ = 0;  // which power-on files were opened in
  bool dark_ = false;
  std::map<std::string, std::shared_ptr<Node>> files_;  // linked files by board path
  std::vector<std::shared_ptr<Node>> removed_;          // files with a pending removal
};

}  // namespace sim
