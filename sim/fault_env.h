// A board whose power can be cut and whose files can fail on purpose.
// FaultEnv wraps another board and models a file system with write-back
// caching: what a file is given stays pending until that file is flushed (or
// the board syncs), and a power cut decides what becomes of everything
// pending: by default it is lost, to the byte; a test may let the cut keep
// any subset of it, or a torn prefix of each write. Counting the writes of an
// operation and cutting the power before each one in turn is how the stores
// prove that no power cut loses, doubles or alters an acknowledged document.
//
// The model:
// - A write is File::writeAt, File::truncate, Env::rename, Env::remove and
//   each file a shell touch or rm names (whether or not the file exists).
//   Writes are numbered 1, 2, 3... across all files, from construction or the
//   last restorePower. Opening with Create or Truncate that creates or empties
//   a file is a pending change too, but not a numbered write.
// - A flush is File::flush or a shell sync; flushes are numbered 1, 2, 3...
//   the same way. syncAll is the test's own and is not numbered.
// - Pending changes are visible to reads at once. File::flush makes its file's
//   pending changes durable, its creation included; the shell's sync and
//   syncAll make everything durable. A removal stays pending until a sync.
//   A failed flush (failFlush) makes nothing durable: its changes stay
//   pending and readable, a later flush of the file may still make them
//   durable, and a cut before that treats them as any other pending change.
// - Env::rename is durable at once, as on the device: both names' directory
//   entries are durable (a pending removal of either name is settled, a file
//   the new name replaced is gone for good). Pending content moves with the
//   file and stays pending under the new name; a file renamed before its
//   creation was flushed is, after a cut that keeps none of its changes, an
//   empty file under the new name, as on a real file system without the flush.
// - The EEPROM is written through by its driver: its writes are numbered but
//   durable at once. Directories are created durably at once.
// - A cut at write k: write k is not done (or, after tearCutWrite(n) and when
//   it is a File::writeAt, only its first n bytes are, durably), every pending
//   change on every file is undone in reverse order, then the changes the
//   cut keeps (setOnCut) are done again in the order they were made, each
//   whole or, for a write, its first bytes only; then the torn cut write
//   lands, the cut handler runs, and the board stays dark: every write,
//   flush, rename, removal, directory creation, creating or emptying open and
//   shell command fails and changes nothing until restorePower. Reads go on
//   working.
// - What a cut keeps is chosen per pending change (PendingChange): a write of
//   bytes, a resize (truncate, or an open that empties the file), a creation
//   or a removal. A change to a file whose creation is not kept is lost with
//   it; a kept creation over a name whose removal was not kept replaces the
//   old file. A file created and removed again before a flush was never on
//   the card and offers nothing.
// - Files opened before restorePower belong to the previous power-on: their
//   writes and flushes fail for good. Reopen after power comes back.
// - The real files of the inner board always hold the latest bytes; FaultEnv
//   keeps, per file, what it takes to undo each pending change and to do it
//   again.
//
// Thread: every member may be called from any thread; writes() and flushes()
// take no lock, so that a signal handler may report them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // (for a rename, the new name) after the unflushed changes were settled,
  // with no lock held. The default does nothing more: the board then stays
  // dark until restorePower. okta-sim installs one that prints and exits.
  using CutHandler = std::function<void(uint64_t write, const std::string& boardPath)>;
  void setCutHandler(CutHandler handler);

  // One unflushed change, as a cut is asked about it.
  struct PendingChange {
    enum class Kind {
      kWrite,   // length bytes written at offset
      kResize,  // the file's size set to length (truncate, or emptied by open)
      kCreate,  // the file was created
      kRemove,  // the file was removed from path
    };
    Kind kind;
    size_t index;      // 0, 1, 2... in the order the changes were made, all files
    std::string path;  // the file's board path (its name now, or the one removed)
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // What a cut keeps of one pending change: how many of its bytes reach the
  // card. 0 drops it; a write keeps its first n bytes (all of them when n is
  // its length or more); any other change is kept whole for any n > 0.
  using OnCut = std::function<uint64_t(const PendingChange&)>;
  static constexpr uint64_t kWhole = UINT64_MAX;
  // Nothing pending survives (the default).
  static OnCut keepNone();
  // Everything pending survives: a cut then equals a clean sync.
  static OnCut keepAll();
  // Each change kept or dropped by a coin seeded with seed and the change's
  // index: the same seed keeps the same changes of the same run.
  static OnCut keepRandom(uint64_t seed);
  // Every change kept, each write cut to its first bytes (a shorter write
  // is kept whole).
  static OnCut keepTorn(uint64_t bytes);
  // Change i kept when bit i of mask is set; changes from index 64 on are
  // dropped. To try every subset a cut may keep: run once with an OnCut that
  // counts the changes it is asked about (kept or not), then once with each
  // mask below 2^count.
  static OnCut keepMask(uint64_t mask);
  // okta-sim's spelling: "keep-none", "keep-all", "random:SEED",
  // "torn:BYTES" (decimal). False, with error saying why, for anything else.
  static bool parseOnCut(std::string_view text, OnCut& out, std::string& error);

  // What every later cut (and a restorePower without one) keeps; an empty
  // function keeps nothing. Stays across restorePower, as the handler does.
  // It is asked once per pending change, oldest first, with the board's lock
  // held: it must not use the board.
  void setOnCut(OnCut keep);
  // The changes a cut now would be asked about, oldest first.
  std::vector<PendingChange> pending() const;

  // The plans below number writes and flushes as writes() and flushes() do,
  // and restorePower clears them all. 0 (or a count of 0): never.
  // The power goes before write n is done.
  void cutPowerAtWrite(uint64_t n);
  // The write the cut stops, when it is a File::writeAt, is done in part:
  // its first `bytes` bytes (all of it when shorter) reach the board durably,
  // after whatever the cut keeps, as a sector or an EEPROM page write does
  // when the power goes in the middle of it. Other writes the cut stops are
  // not done at all; 0: none is done.
  void tearCutWrite(uint64_t bytes);
  // Write n reports failure and changes nothing.
  void failWrite(uint64_t n);
  // Flush n reports failure and makes nothing durable.
  void failFlush(uint64_t n);
  // The next count opens of this file, in any mode, fail and change nothing.
  void failOpen(std::string_view boardPath, uint64_t count);
  // Every File::flush takes this long more, as a card's synchronous write
  // does on the device (2 to 30 ms), before it does anything else; it
  // holds no lock while it waits. Not a plan: restorePower keeps it.
  void setFlushDelay(std::chrono::microseconds delay);

  // Writes reached since power-on: failed ones and the one the cut stopped
  // included, none while dark.
  uint64_t writes() const;
  // Flushes reached since power-on, failed ones included, none while dark
  // or through a file of an earlier power-on.
  uint64_t flushes() const;
  bool powerLost() const;
  // A new power-on: the board as the next start finds it, counters at 0,
  // every plan cleared, nothing pending. Without a cut before it, what is
  // still pending is settled first as a cut settles it (by default: lost),
  // as switching the device off does.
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
  void hostLineServed() override;

 private:
  class FaultFile;

  // One pending change: what takes it back towards the durable state, and
  // what does it again when a cut keeps it.
  struct Change {
    using Kind = PendingChange::Kind;
    Kind kind;
    uint64_t seq;  // order of the change, across all files
    // kWrite, kResize: undone by setting the size back to oldSize and
    // putting oldBytes back at offset (for a resize, offset is the new size).
    uint64_t offset = 0;
    uint64_t oldSize = 0;
    std::string oldBytes;  // kRemove: the whole file
    // Done again: kWrite writes newBytes at offset; kResize sets newSize.
    std::string newBytes;
    uint64_t newSize = 0;
    std::string key;  // kCreate: the name created; kRemove: the name it had

    static Change write(uint64_t seq, uint64_t offset, uint64_t oldSize, std::string oldBytes,
                        std::string newBytes) {
      return {Kind::kWrite, seq, offset, oldSize, std::move(oldBytes), std::move(newBytes), 0, {}};
    }
    static Change resize(uint64_t seq, uint64_t newSize, uint64_t oldSize, std::string oldBytes) {
      return {Kind::kResize, seq, newSize, oldSize, std::move(oldBytes), {}, newSize, {}};
    }
    static Change created(uint64_t seq, std::string key) {
      return {Kind::kCreate, seq, 0, 0, {}, {}, 0, std::move(key)};
    }
    static Change removed(uint64_t seq, std::string bytes, std::string key) {
      return {Kind::kRemove, seq, 0, 0, std::move(bytes), {}, 0, std::move(key)};
    }
  };

  // One file (an inode): it keeps its pending changes when it is renamed.
  // Its fields are guarded by mutex_, like the members below.
  struct Node {
    std::string key;  // its board path; empty once unlinked
    std::vector<Change> changes;
    bool createdPending() const;
  };

  // The write a cut stops, when it may tear: a File::writeAt.
  struct CutWrite {
    Node* node;
    uint64_t offset;
    const void* data;
    size_t n;
  };

  enum class Gate { go, fail, cut };
  // Counts a write and says whether it may go on; on a cut the board has
  // already gone dark and the pending changes are settled.
  Gate beginWrite(const CutWrite* write = nullptr);
  // Counts a flush and says whether it may go on.
  bool beginFlush();
  // Releases lock and runs the cut handler when gate is a cut.
  void finishCut(std::unique_lock<std::mutex>& lock, Gate gate, const std::string& boardPath);

  std::shared_ptr<Node> nodeAt(const std::string& key);
  // A new file at key, its creation pending.
  std::shared_ptr<Node> createdAt(const std::string& key);
  bool writeThrough(const Node& node) const;
  void recordWrite(Node& node, platform::File& file, uint64_t offset, const void* data, size_t n);
  void recordResize(Node& node, platform::File& file, uint64_t size);
  void nameDurable(const std::string& key);
  bool removeFile(const std::string& key);
  // Every pending change with its file, oldest first.
  std::vector<std::pair<Node*, const Change*>> pendingInOrder() const;
  // What a power loss leaves: everything pending undone, the changes onCut_
  // keeps done again, then the torn part of the cut write; nothing pending.
  static PendingChange describe(size_t index, const Node& node, const Change& change);
  void settleAtCut(const CutWrite* torn);
  void undo(Node& node, const Change& change);
  // Does change again, or for a write its first kept bytes.
  void redo(Node& node, const Change& change, uint64_t kept);
  void dropPending();

  int shellTouch(const std::vector<std::string>& words);
  int shellRm(const std::vector<std::string>& words);
  int shellSync();

  platform::Env& inner_;
  const std::string eepromKey_;

  mutable std::mutex mutex_;  // guards every member below but the counters
  CutHandler cutHandler_;
  OnCut onCut_;
  uint64_t cutAt_ = 0;
  std::optional<uint64_t> tearAt_;
  uint64_t failAt_ = 0;
  uint64_t failFlushAt_ = 0;
  std::atomic<int64_t> flushDelayUs_ = 0;      // read without the lock
  std::map<std::string, uint64_t> failOpens_;  // board path: opens still to fail
  // Changed under mutex_, read without it.
  std::atomic<uint64_t> writes_ = 0;
  std::atomic<uint64_t> flushes_ = 0;
  uint64_t seq_ = 0;
  uint64_t powerOn_ = 0;  // which power-on files were opened in
  bool dark_ = false;
  std::map<std::string, std::shared_ptr<Node>> files_;  // linked files by board path
  std::vector<std::shared_ptr<Node>> removed_;          // files with a pending removal
};

}  // namespace sim
