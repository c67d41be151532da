/*
 * Wraps a platform::Env as a board whose power can be cut. Each changing call passes beginWrite,
 * which counts writes and may fail one or cut the power at a chosen count; before a change reaches
 * the inner files, its undo is recorded as a Change on the file's Node with a board-wide sequence
 * number. flush, rename and sync make changes durable by dropping their undo. At a cut,
 * settleAtCut undoes all pending changes newest first, then replays in order those the OnCut
 * policy keeps, whole or in part, and may tear the interrupted write; the board then refuses
 * changes until restorePower. One mutex guards the nodes, and the cut handler runs with it
 * released.
 */
#include "sim/fault_env.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/paths.h"
#include "sim/sim_env.h"

namespace sim {
namespace {

// One spelling per file: "nv//A", "/nv/./A" and "/nv/A" are the same file.
std::string keyOf(std::string_view boardPath) {
  // E.g. "nv//A" becomes "/nv/A" and "/nv/" becomes "/nv", so each spelling finds the same node in
  // files_.
  std::string p = std::filesystem::path(boardPath).lexically_normal().generic_string();
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The whole current content of a file, as its undo needs it.
std::optional<std::string> readAll(platform::Env& board, const std::string& key) {
  auto file = board.open(key, platform::OpenMode::Read);
  if (!file) return std::nullopt;
  // A short read, as when the file shrinks between size and read, gives no content, which callers
  // treat as failure.
  std::string bytes(file->size(), '\0');
  if (file->readAt(0, bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
  return bytes;
}

// A simple command back in shell form for the inner board, quoting only the
// words that need it, so that "date -s '2024-01-02 10:00:00'" reads as given.
std::string joinWords(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& w : words) {
    if (!command.empty()) command += ' ';
    // An empty word is not plain and is quoted, so it stays an empty argument.
    const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("-_./:=+,@%").find(c) != std::string_view::npos;
    });
    if (plain) {
      command += w;
    } else {
      // Single quotes unless the word holds one, then double quotes.
      const char quote = w.find('\'') == std::string::npos ? '\'' : '"';
      command += quote + w + quote;
    }
  }
  return command;
}

// These commands run here, so their file changes pass the gate and are recorded; everything else
// goes to the inner shell.
bool isOurs(const std::string& name) {
  return name == "touch" || name == "rm" || name == "sync";
}

// A decimal number, digits only.
bool parseNumber(std::string_view text, uint64_t& out) {
  // Digits only, so signs and spaces fail; from_chars then rejects values past 64 bits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// A well-mixed 64-bit value of x (splitmix64's finaliser): neighbouring
// indexes under one seed give unrelated coins.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// A file of the faulty board: each change goes through the board's gate and
// leaves its undo behind before the inner file is touched.
class FaultEnv::FaultFile : public platform::File {
 public:
  FaultFile(FaultEnv& board, std::unique_ptr<platform::File> inner, std::shared_ptr<Node> node,
            uint64_t powerOn)
      : board_(board),
        inner_(std::move(inner)),
        node_(std::move(node)),
        openedAs_(node_->key),
        powerOn_(powerOn) {}

  size_t readAt(uint64_t offset, void* out, size_t n) override {
    std::lock_guard lock(board_.mutex_);
    // Reads pass no gate: they work after a cut and from a file of an earlier power-on.
    return inner_->readAt(offset, out, n);
  }

  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    std::unique_lock lock(board_.mutex_);
    // The write as settleAtCut may tear it if this is the one the power stops.
    const CutWrite cut{node_.get(), offset, data, n};
    // A failed or cut write reports 0 bytes; undo is recorded only for a write that goes ahead.
    if (!begin(lock, &cut)) return 0;
    if (recording()) board_.recordWrite(*node_, *inner_, offset, data, n);
    return inner_->writeAt(offset, data, n);
  }

  bool truncate(uint64_t size) override {
    std::unique_lock lock(board_.mutex_);
    if (!begin(lock, nullptr)) return false;
    if (recording()) board_.recordResize(*node_, *inner_, size);
    return inner_->truncate(size);
  }

  // A failed flush leaves every change pending, as it was.
  bool flush() override {
    // Slept before taking the mutex, so other files keep working during the delay.
    if (const int64_t us = board_.flushDelayUs_.load(); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    std::lock_guard lock(board_.mutex_);
    // beginFlush counts every flush reaching it, so the one chosen by failFlush fails even when
    // the inner flush would succeed.
    if (stale() || !board_.beginFlush() || !inner_->flush()) return false;
    const bool created = node_->createdPending();
    // The file's writes, resizes and creation are durable now; a pending removal stays until its
    // name is made durable.
    std::erase_if(node_->changes, [](const Change& c) { return c.kind != Change::Kind::kRemove; });
    // A created file's name is durable now, which settles any removal pending under that name.
    if (created && !node_->key.empty()) board_.nameDurable(node_->key);
    return true;
  }

  uint64_t size() override {
    std::lock_guard lock(board_.mutex_);
    return inner_->size();
  }

 private:
  // A file of an earlier power-on belongs to a process that is gone.
  bool stale() const { return board_.dark_ || powerOn_ != board_.powerOn_; }

  bool begin(std::unique_lock<std::mutex>& lock, const CutWrite* cut) {
    if (stale()) return false;
    // An unlinked file has an empty key, so a cut is reported under the name it was opened with.
    const std::string where = node_->key.empty() ? openedAs_ : node_->key;
    const Gate gate = board_.beginWrite(cut);
    // Calls the cut handler only when this write cut the power.
    board_.finishCut(lock, gate, where);
    return gate == Gate::go;
  }

  // Nothing to keep for a file that is written through or unlinked. A file
  // whose creation is pending records its changes too: a cut may keep them.
  bool recording() const { return !node_->key.empty() && !board_.writeThrough(*node_); }

  FaultEnv& board_;
  std::unique_ptr<platform::File> inner_;
  std::shared_ptr<Node> node_;  // its fields guarded by board_.mutex_
  const std::string openedAs_;  // named at the cut once the file is unlinked
  const uint64_t powerOn_;
};

bool FaultEnv::Node::createdPending() const {
  return std::any_of(changes.begin(), changes.end(),
                     [](const Change& c) { return c.kind == Change::Kind::kCreate; });
}

// The EEPROM's key is worked out once; its node is written through, with no undo.
FaultEnv::FaultEnv(platform::Env& inner) : inner_(inner), eepromKey_(keyOf(paths::kEeprom)) {}

void FaultEnv::setCutHandler(CutHandler handler) {
  std::lock_guard lock(mutex_);
  cutHandler_ = std::move(handler);
}

FaultEnv::OnCut FaultEnv::keepNone() {
  // Every pending change is lost at a cut.
  return [](const PendingChange&) -> uint64_t { return 0; };
}

FaultEnv::OnCut FaultEnv::keepAll() {
  // Every pending change reaches the card whole.
  return [](const PendingChange&) { return kWhole; };
}

FaultEnv::OnCut FaultEnv::keepRandom(uint64_t seed) {
  return [seed](const PendingChange& c) -> uint64_t {
    // A change's fate depends only on the seed and its place in pending order, so one seed repeats
    // the same cut.
    return (mix(seed ^ mix(c.index)) & 1) != 0 ? kWhole : 0;
  };
}

FaultEnv::OnCut FaultEnv::keepTorn(uint64_t bytes) {
  return [bytes](const PendingChange& c) {
    // Every write keeps its first `bytes` bytes, all of them when it is shorter; other changes are
    // kept whole.
    return c.kind == PendingChange::Kind::kWrite ? bytes : kWhole;
  };
}

FaultEnv::OnCut FaultEnv::keepMask(uint64_t mask) {
  return [mask](const PendingChange& c) -> uint64_t {
    // Bit i of mask keeps the change with index i; changes with index 64 or more are always lost.
    return c.index < 64 && (mask >> c.index & 1) != 0 ? kWhole : 0;
  };
}

bool FaultEnv::parseOnCut(std::string_view text, OnCut& out, std::string& error) {
  uint64_t n = 0;
  if (text == "keep-none") {
    out = keepNone();
  } else if (text == "keep-all") {
    out = keepAll();
  } else if (text.starts_with("random:") && parseNumber(text.substr(7), n)) {
    out = keepRandom(n);
  } else if (text.starts_with("torn:") && parseNumber(text.substr(5), n)) {
    out = keepTorn(n);
  } else {
    error = "needs keep-none, keep-all, random:SEED or torn:BYTES (SEED and BYTES decimal), not '" +
            std::string(text) + "'";
    return false;
  }
  return true;
}

void FaultEnv::setOnCut(OnCut keep) {
  std::lock_guard lock(mutex_);
  onCut_ = std::move(keep);
}

std::vector<FaultEnv::PendingChange> FaultEnv::pending() const {
  std::lock_guard lock(mutex_);
  // The indexes match those the OnCut policy would see at a cut made now.
  const auto steps = pendingInOrder();
  std::vector<PendingChange> out;
  out.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    out.push_back(describe(i, *steps[i].first, *steps[i].second));
  return out;
}

// n counts gated changes since the last power-on, from 1, so 0 never cuts.
void FaultEnv::cutPowerAtWrite(uint64_t n) {
  std::lock_guard lock(mutex_);
  cutAt_ = n;
}

// Kept until restorePower, so it applies to whichever write is cut.
void FaultEnv::tearCutWrite(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  tearAt_ = bytes;
}

void FaultEnv::failWrite(uint64_t n) {
  std::lock_guard lock(mutex_);
  failAt_ = n;
}

void FaultEnv::failFlush(uint64_t n) {
  std::lock_guard lock(mutex_);
  failFlushAt_ = n;
}

// The next count opens of the path fail; 0 cancels the plan.
void FaultEnv::failOpen(std::string_view boardPath, uint64_t count) {
  std::lock_guard lock(mutex_);
  if (count == 0) {
    failOpens_.erase(keyOf(boardPath));
  } else {
    failOpens_[keyOf(boardPath)] = count;
  }
}

uint64_t FaultEnv::writes() const {
  return writes_.load();
}

uint64_t FaultEnv::flushes() const {
  return flushes_.load();
}

bool FaultEnv::powerLost() const {
  std::lock_guard lock(mutex_);
  return dark_;
}

void FaultEnv::restorePower() {
  std::lock_guard lock(mutex_);
  // Restoring power that was never cut settles as a cut first: the OnCut policy decides what
  // stays, and nothing is torn.
  if (!dark_) settleAtCut(nullptr);
  dark_ = false;
  writes_ = 0;
  flushes_ = 0;
  cutAt_ = 0;
  tearAt_.reset();
  failAt_ = 0;
  failFlushAt_ = 0;
  failOpens_.clear();
  // Files opened before this become stale and refuse writes, resizes and flushes.
  ++powerOn_;
}

void FaultEnv::syncAll() {
  std::lock_guard lock(mutex_);
  // Every pending change becomes durable at once, with no gate and no counting.
  dropPending();
}

std::string FaultEnv::path(std::string_view boardPath) const {
  return inner_.path(boardPath);
}

std::unique_ptr<platform::File> FaultEnv::open(std::string_view boardPath,
                                               platform::OpenMode mode) {
  const std::string key = keyOf(boardPath);
  std::lock_guard lock(mutex_);
  // A planned failure uses up one count and returns null before the inner env is asked.
  if (auto plan = failOpens_.find(key); plan != failOpens_.end()) {
    if (--plan->second == 0) failOpens_.erase(plan);
    return nullptr;
  }
  using platform::OpenMode;
  // Opening in these modes changes nothing; writes through the file are recorded later.
  if (mode == OpenMode::Read || mode == OpenMode::Update) {
    auto file = inner_.open(key, mode);
    if (!file) return nullptr;
    return std::make_unique<FaultFile>(*this, std::move(file), nodeAt(key), powerOn_);
  }
  const bool existed = inner_.exists(key);
  std::shared_ptr<Node> node = existed ? nodeAt(key) : nullptr;
  std::optional<std::string> emptied;
  // Truncating a file that has content records its old bytes as a resize to 0 so that a cut can
  // bring them back; an empty file needs no undo.
  if (existed && mode == OpenMode::Truncate && !writeThrough(*node)) {
    emptied = readAll(inner_, key);
    if (emptied && emptied->empty()) emptied.reset();
  }
  // While dark, an open that would create a file or empty a recorded one is refused; other opens
  // still succeed, and writing through them is refused later.
  if (dark_ && (!existed || emptied)) return nullptr;
  auto file = inner_.open(key, mode);
  if (!file) return nullptr;
  if (!existed) {
    // A new file gets a fresh node holding its creation, so a cut can remove it again.
    node = createdAt(key);
  } else if (emptied) {
    const uint64_t oldSize = emptied->size();
    // The emptying takes the next sequence number, which orders it before any write through this
    // file.
    node->changes.push_back(Change::resize(++seq_, 0, oldSize, std::move(*emptied)));
  }
  return std::make_unique<FaultFile>(*this, std::move(file), node, powerOn_);
}

bool FaultEnv::exists(std::string_view boardPath) const {
  return inner_.exists(boardPath);
}

bool FaultEnv::makeDirectory(std::string_view boardPath) {
  std::lock_guard lock(mutex_);
  return !dark_ && inner_.makeDirectory(boardPath);
}

bool FaultEnv::remove(std::string_view boardPath) {
  const std::string key = keyOf(boardPath);
  std::unique_lock lock(mutex_);
  // A removal counts as one write and may be the one that cuts the power or fails.
  const Gate gate = beginWrite();
  finishCut(lock, gate, key);
  return gate == Gate::go && removeFile(key);
}

bool FaultEnv::rename(std::string_view from, std::string_view to) {
  const std::string fromKey = keyOf(from);
  const std::string toKey = keyOf(to);
  std::unique_lock lock(mutex_);
  const Gate gate = beginWrite();
  // A rename cut here is reported under the target name.
  finishCut(lock, gate, toKey);
  if (gate != Gate::go) return false;
  // Renaming a file to itself leaves the records as they are.
  if (fromKey == toKey) return inner_.rename(fromKey, toKey);
  const bool had = inner_.exists(fromKey);
  const bool ok = inner_.rename(fromKey, toKey);
  // The inner rename may report a failed directory sync after the move.
  if (!had || inner_.exists(fromKey)) return ok;
  // The file replaced at the target loses its node and undo, as the rename made the replacement
  // durable.
  if (auto replaced = files_.find(toKey); replaced != files_.end()) {
    replaced->second->changes.clear();
    replaced->second->key.clear();
    files_.erase(replaced);
  }
  if (auto moved = files_.extract(fromKey); !moved.empty()) {
    std::shared_ptr<Node> node = std::move(moved.mapped());
    node->key = toKey;
    // The name is durable now but the bytes are not: undoing the file's
    // writes leaves it there, empty, as it was created.
    std::erase_if(node->changes, [](const Change& c) { return c.kind == Change::Kind::kCreate; });
    files_[toKey] = std::move(node);
  }
  // Both names are durable now, so removals pending under either name are settled.
  nameDurable(fromKey);
  nameDurable(toKey);
  return ok;
}

uint32_t FaultEnv::now() const {
  return inner_.now();
}

int FaultEnv::shell(const std::string& command) {
  const std::vector<ShellStep> steps = parseShell(command);
  // A command with no touch, rm or sync runs whole in the inner shell; otherwise it runs step by
  // step, so those steps pass the gate.
  const bool mixed = std::any_of(steps.begin(), steps.end(), [](const ShellStep& s) {
    return !s.words.empty() && isOurs(s.words[0]);
  });
  if (!mixed) {
    {
      std::lock_guard lock(mutex_);
      if (dark_) return 1;
    }
    return inner_.shell(command);
  }
  int status = 0;
  for (const ShellStep& step : steps) {
    // A step marked onlyIfOk is skipped while status is non-zero, keeping that status.
    if (step.onlyIfOk && status != 0) continue;
    if (step.words.empty()) continue;
    const std::string& name = step.words[0];
    if (name == "touch") {
      status = shellTouch(step.words);
    } else if (name == "rm") {
      status = shellRm(step.words);
    } else if (name == "sync") {
      status = shellSync();
    } else {
      {
        std::lock_guard lock(mutex_);
        if (dark_) {
          status = 1;
          // While dark, each outside step fails with status 1 without running.
          continue;
        }
      }
      status = inner_.shell(joinWords(step.words));
    }
  }
  return status;
}

bool FaultEnv::isMountPoint(std::string_view dir) const {
  return inner_.isMountPoint(dir);
}

uint64_t FaultEnv::availableBytes(std::string_view dir) const {
  return inner_.availableBytes(dir);
}

void FaultEnv::randomBytes(uint8_t* out, size_t n) {
  inner_.randomBytes(out, n);
}

void FaultEnv::hostLineServed() {
  inner_.hostLineServed();
}

FaultEnv::Gate FaultEnv::beginWrite(const CutWrite* write) {
  // A dark board refuses changes without counting them, so writes() stops at the cut.
  if (dark_) return Gate::fail;
  // Failed and cut changes are counted too; counting from 1 lets a cutAt_ or failAt_ of 0 mean
  // never.
  const uint64_t n = ++writes_;
  if (n == cutAt_) {
    // Pending changes are settled before the board goes dark; this write is torn there or lost.
    settleAtCut(write);
    dark_ = true;
    return Gate::cut;
  }
  return n == failAt_ ? Gate::fail : Gate::go;
}

void FaultEnv::setFlushDelay(std::chrono::microseconds delay) {
  flushDelayUs_ = delay.count();
}

bool FaultEnv::beginFlush() {
  // Counts every flush and fails the one numbered failFlushAt_; counting from 1 makes 0 mean
  // never.
  return ++flushes_ != failFlushAt_;
}

void FaultEnv::finishCut(std::unique_lock<std::mutex>& lock, Gate gate,
                         const std::string& boardPath) {
  if (gate != Gate::cut) return;
  // Handler and write count are copied under the lock, which is released for the call so that the
  // handler may use this board, and taken again before the caller goes on.
  const CutHandler handler = cutHandler_;
  const uint64_t write = writes_.load();
  lock.unlock();
  if (handler) handler(write, boardPath);
  lock.lock();
}

std::shared_ptr<FaultEnv::Node> FaultEnv::nodeAt(const std::string& key) {
  // Creates an empty node on first use; every file opened under one key shares it.
  std::shared_ptr<Node>& node = files_[key];
  if (!node) {
    node = std::make_shared<Node>();
    node->key = key;
  }
  return node;
}

std::shared_ptr<FaultEnv::Node> FaultEnv::createdAt(const std::string& key) {
  std::shared_ptr<Node>& slot = files_[key];
  // A node left behind by a file that vanished behind this board's back.
  if (slot) {
    slot->changes.clear();
    slot->key.clear();
  }
  slot = std::make_shared<Node>();
  slot->key = key;
  // EEPROM creation is not recorded, so a cut never removes it.
  if (!writeThrough(*slot)) slot->changes.push_back(Change::created(++seq_, key));
  return slot;
}

bool FaultEnv::writeThrough(const Node& node) const {
  return node.key == eepromKey_;
}

void FaultEnv::recordWrite(Node& node, platform::File& file, uint64_t offset, const void* data,
                           size_t n) {
  const uint64_t size = file.size();
  std::string old;
  if (offset < size) {
    // Only the bytes overwritten within the old size are saved, e.g. a 10-byte write at 95 into
    // 100 bytes saves 5; undo truncates to the old size, which drops any growth.
    old.resize(std::min<uint64_t>(offset + n, size) - offset);
    old.resize(file.readAt(offset, old.data(), old.size()));
  }
  node.changes.push_back(Change::write(++seq_, offset, size, std::move(old),
                                       std::string(static_cast<const char*>(data), n)));
}

void FaultEnv::recordResize(Node& node, platform::File& file, uint64_t newSize) {
  const uint64_t size = file.size();
  std::string old;
  // Growing saves nothing; shrinking saves the tail from newSize on, e.g. 100 to 60 saves 40
  // bytes.
  if (newSize < size) {
    old.resize(size - newSize);
    old.resize(file.readAt(newSize, old.data(), old.size()));
  }
  node.changes.push_back(Change::resize(++seq_, newSize, size, std::move(old)));
}

void FaultEnv::nameDurable(const std::string& key) {
  // Drops the pending removal of key from every removed node; a node with no removal left is
  // settled, loses its other changes and leaves removed_.
  std::erase_if(removed_, [&](const std::shared_ptr<Node>& node) {
    std::erase_if(node->changes,
                  [&](const Change& c) { return c.kind == Change::Kind::kRemove && c.key == key; });
    const bool settled =
        std::none_of(node->changes.begin(), node->changes.end(),
                     [](const Change& c) { return c.kind == Change::Kind::kRemove; });
    if (settled) node->changes.clear();
    return settled;
  });
}

bool FaultEnv::removeFile(const std::string& key) {
  if (!inner_.exists(key)) return false;
  std::shared_ptr<Node> node = nodeAt(key);
  // No undo is kept for the EEPROM or for a file whose creation is still pending; any other file's
  // whole content is saved first, and a failed read refuses the removal.
  const bool keep = !writeThrough(*node) && !node->createdPending();
  std::optional<std::string> saved;
  if (keep) saved = readAll(inner_, key);
  if (keep && !saved) return false;
  if (!inner_.remove(key)) return false;
  // The node leaves files_ with an empty key, so files still open on it are unlinked and their
  // writes no longer recorded.
  files_.erase(key);
  node->key.clear();
  if (keep) {
    node->changes.push_back(Change::removed(++seq_, std::move(*saved), key));
    removed_.push_back(std::move(node));
  } else {
    node->changes.clear();
  }
  return true;
}

std::vector<std::pair<FaultEnv::Node*, const FaultEnv::Change*>> FaultEnv::pendingInOrder() const {
  std::vector<std::pair<Node*, const Change*>> steps;
  auto collect = [&](const std::shared_ptr<Node>& node) {
    for (const Change& c : node->changes) steps.emplace_back(node.get(), &c);
  };
  for (const auto& entry : files_) collect(entry.second);
  for (const auto& node : removed_) collect(node);
  // seq_ is shared by all files, so sorting by it restores the order of changes across the board.
  std::sort(steps.begin(), steps.end(),
            [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
  return steps;
}

FaultEnv::PendingChange FaultEnv::describe(size_t index, const Node& node, const Change& c) {
  PendingChange out{c.kind, index, node.key, 0, 0};
  switch (c.kind) {
    case Change::Kind::kWrite:
      out.offset = c.offset;
      out.length = c.newBytes.size();
      break;
    case Change::Kind::kResize:
      out.length = c.newSize;
      break;
    case Change::Kind::kCreate:
    case Change::Kind::kRemove:
      out.path = c.key;
      break;
  }
  // A change made before the file's pending removal: the name it had.
  if (out.path.empty()) {
    // When a node holds more than one removal, the last one's name is used.
    for (const Change& other : node.changes) {
      if (other.kind == Change::Kind::kRemove) out.path = other.key;
    }
  }
  return out;
}

void FaultEnv::settleAtCut(const CutWrite* torn) {
  const auto steps = pendingInOrder();
  // Asked in order, before anything moves.
  std::vector<uint64_t> kept(steps.size(), 0);
  if (onCut_) {
    for (size_t i = 0; i < steps.size(); ++i) {
      // The policy sees every change before any undo, so each description still has its current
      // name.
      kept[i] = onCut_(describe(i, *steps[i].first, *steps[i].second));
    }
  }
  // Back to the durable state, newest change first.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    // E.g. a create then a write: the write is undone first, then the file is removed.
    undo(*step->first, *step->second);
  }
  // What reached the card, in the order it was made.
  for (size_t i = 0; i < steps.size(); ++i) {
    // A kept value of 0 drops a change; a positive one redoes it, limiting a write to that many
    // bytes.
    if (kept[i] > 0) redo(*steps[i].first, *steps[i].second, kept[i]);
  }
  // The write the power stopped, as far as it got.
  if (torn && tearAt_ && *tearAt_ > 0 && !torn->node->key.empty()) {
    if (auto file = inner_.open(torn->node->key, platform::OpenMode::Update)) {
      file->writeAt(torn->offset, torn->data, std::min<uint64_t>(torn->n, *tearAt_));
    }
  }
  // Every node is detached and forgotten; open files keep their nodes but are stale once dark_ is
  // set or powerOn_ moves on.
  for (const auto& entry : files_) {
    entry.second->changes.clear();
    entry.second->key.clear();
  }
  for (const auto& node : removed_) {
    node->changes.clear();
    node->key.clear();
  }
  files_.clear();
  removed_.clear();
}

void FaultEnv::undo(Node& node, const Change& c) {
  switch (c.kind) {
    case Change::Kind::kWrite:
    case Change::Kind::kResize:
      if (auto file = inner_.open(node.key, platform::OpenMode::Update)) {
        file->truncate(c.oldSize);
        // Truncating to the old size drops growth; writing the saved bytes back restores what was
        // overwritten or cut off.
        if (!c.oldBytes.empty()) file->writeAt(c.offset, c.oldBytes.data(), c.oldBytes.size());
      }
      break;
    case Change::Kind::kCreate:
      // The node loses its name, so its later writes and resizes are skipped on redo unless the
      // creation is redone.
      inner_.remove(node.key);
      node.key.clear();
      break;
    case Change::Kind::kRemove:
      // The node takes back its old name and the saved bytes recreate the file.
      node.key = c.key;
      if (auto file = inner_.open(node.key, platform::OpenMode::Truncate)) {
        file->writeAt(0, c.oldBytes.data(), c.oldBytes.size());
      }
      break;
  }
}

void FaultEnv::redo(Node& node, const Change& c, uint64_t kept) {
  switch (c.kind) {
    case Change::Kind::kWrite:
      if (node.key.empty()) break;  // its file's creation was lost
      if (auto file = inner_.open(node.key, platform::OpenMode::Update)) {
        file->writeAt(c.offset, c.newBytes.data(), std::min<uint64_t>(kept, c.newBytes.size()));
      }
      break;
    case Change::Kind::kResize:
      if (node.key.empty()) break;
      if (auto file = inner_.open(node.key, platform::OpenMode::Update)) file->truncate(c.newSize);
      break;
    case Change::Kind::kCreate:
      // Over a name whose removal was lost, the new file replaces the old.
      if (inner_.open(c.key, platform::OpenMode::Truncate)) node.key = c.key;
      break;
    case Change::Kind::kRemove:
      if (!node.key.empty()) inner_.remove(node.key);
      node.key.clear();
      break;
  }
}

void FaultEnv::dropPending() {
  for (const auto& entry : files_) entry.second->changes.clear();
  for (const auto& node : removed_) node->changes.clear();
  // Removed nodes are forgotten, their files gone for good.
  removed_.clear();
  // Nodes no open file refers to are found again on the next open.
  std::erase_if(files_, [](const auto& entry) { return entry.second.use_count() == 1; });
}

int FaultEnv::shellTouch(const std::vector<std::string>& words) {
  if (words.size() < 2) return 1;
  int status = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string key = keyOf(words[i]);
    std::unique_lock lock(mutex_);
    const Gate gate = beginWrite();
    finishCut(lock, gate, key);
    if (gate != Gate::go) {
      status = 1;
      continue;
    }
    // Only creation is modelled; a file's times are not.
    if (inner_.exists(key)) continue;
    if (!inner_.open(key, platform::OpenMode::Create)) {
      status = 1;
      continue;
    }
    createdAt(key);
  }
  return status;
}

int FaultEnv::shellRm(const std::vector<std::string>& words) {
  bool force = false;
  size_t i = 1;
  // Leading words starting with '-' are options; only f, r and R are accepted and any other letter
  // fails the command. A lone '-' is an operand.
  for (; i < words.size() && words[i].size() > 1 && words[i][0] == '-'; ++i) {
    if (words[i] == "--") {
      ++i;
      break;
    }
    const std::string_view letters = std::string_view(words[i]).substr(1);
    if (letters.find_first_not_of("frR") != std::string_view::npos) return 1;
    if (letters.find('f') != std::string_view::npos) force = true;
  }
  // With no operands, only -f succeeds.
  if (i == words.size()) return force ? 0 : 1;
  int status = 0;
  for (; i < words.size(); ++i) {
    const std::string key = keyOf(words[i]);
    std::unique_lock lock(mutex_);
    const Gate gate = beginWrite();
    finishCut(lock, gate, key);
    if (gate != Gate::go) {
      status = 1;
    } else if (!inner_.exists(key)) {
      // A missing file is an error unless -f was given.
      if (!force) status = 1;
    } else if (!removeFile(key)) {
      status = 1;
    }
  }
  return status;
}

int FaultEnv::shellSync() {
  std::lock_guard lock(mutex_);
  // sync counts as a flush, so failFlush can make it fail; otherwise every pending change becomes
  // durable.
  if (dark_ || !beginFlush()) return 1;
  dropPending();
  return 0;
}

}  // namespace sim
