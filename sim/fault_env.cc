#include "sim/fault_env.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/paths.h"
#include "sim/sim_env.h"

namespace sim {
namespace {

// One spelling per file: "nv//A", "/nv/./A" and "/nv/A" are the same file.
std::string keyOf(std::string_view boardPath) {
  std::string p = std::filesystem::path(boardPath).lexically_normal().generic_string();
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The whole current content of a file, as its undo needs it.
std::optional<std::string> readAll(platform::Env& board, const std::string& key) {
  auto file = board.open(key, platform::OpenMode::Read);
  if (!file) return std::nullopt;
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
    const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("-_./:=+,@%").find(c) != std::string_view::npos;
    });
    if (plain) {
      command += w;
    } else {
      const char quote = w.find('\'') == std::string::npos ? '\'' : '"';
      command += quote + w + quote;
    }
  }
  return command;
}

bool isOurs(const std::string& name) {
  return name == "touch" || name == "rm" || name == "sync";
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
    return inner_->readAt(offset, out, n);
  }

  size_t writeAt(uint64_t offset, const void* data, size_t n) override {
    std::unique_lock lock(board_.mutex_);
    if (!begin(lock)) return 0;
    if (recording()) board_.recordContent(*node_, *inner_, offset, offset + n);
    return inner_->writeAt(offset, data, n);
  }

  bool truncate(uint64_t size) override {
    std::unique_lock lock(board_.mutex_);
    if (!begin(lock)) return false;
    if (recording()) board_.recordContent(*node_, *inner_, size, inner_->size());
    return inner_->truncate(size);
  }

  bool flush() override {
    std::lock_guard lock(board_.mutex_);
    if (stale() || !inner_->flush()) return false;
    ++board_.flushes_;
    const bool created = node_->createdPending();
    std::erase_if(node_->undo, [](const Undo& u) { return u.kind != Undo::Kind::removed; });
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

  bool begin(std::unique_lock<std::mutex>& lock) {
    if (stale()) return false;
    const std::string where = node_->key.empty() ? openedAs_ : node_->key;
    const Gate gate = board_.beginWrite();
    board_.finishCut(lock, gate, where);
    return gate == Gate::go;
  }

  // Nothing to keep for a file that is written through, unlinked, or whose
  // creation is pending (a cut removes it whole).
  bool recording() const {
    return !node_->key.empty() && !board_.writeThrough(*node_) && !node_->createdPending();
  }

  FaultEnv& board_;
  std::unique_ptr<platform::File> inner_;
  std::shared_ptr<Node> node_;  // its fields guarded by board_.mutex_
  const std::string openedAs_;  // named at the cut once the file is unlinked
  const uint64_t powerOn_;
};

bool FaultEnv::Node::createdPending() const {
  return std::any_of(undo.begin(), undo.end(),
                     [](const Undo& u) { return u.kind == Undo::Kind::created; });
}

FaultEnv::FaultEnv(platform::Env& inner) : inner_(inner), eepromKey_(keyOf(paths::kEeprom)) {}

void FaultEnv::setCutHandler(CutHandler handler) {
  std::lock_guard lock(mutex_);
  cutHandler_ = std::move(handler);
}

void FaultEnv::cutPowerAtWrite(uint64_t n) {
  std::lock_guard lock(mutex_);
  cutAt_ = n;
}

void FaultEnv::failWrite(uint64_t n) {
  std::lock_guard lock(mutex_);
  failAt_ = n;
}

uint64_t FaultEnv::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

uint64_t FaultEnv::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

bool FaultEnv::powerLost() const {
  std::lock_guard lock(mutex_);
  return dark_;
}

void FaultEnv::restorePower() {
  std::lock_guard lock(mutex_);
  if (!dark_) undoPending();
  dark_ = false;
  writes_ = 0;
  flushes_ = 0;
  cutAt_ = 0;
  failAt_ = 0;
  ++powerOn_;
}

void FaultEnv::syncAll() {
  std::lock_guard lock(mutex_);
  dropPending();
}

std::string FaultEnv::path(std::string_view boardPath) const {
  return inner_.path(boardPath);
}

std::unique_ptr<platform::File> FaultEnv::open(std::string_view boardPath,
                                               platform::OpenMode mode) {
  const std::string key = keyOf(boardPath);
  std::lock_guard lock(mutex_);
  using platform::OpenMode;
  if (mode == OpenMode::Read || mode == OpenMode::Update) {
    auto file = inner_.open(key, mode);
    if (!file) return nullptr;
    return std::make_unique<FaultFile>(*this, std::move(file), nodeAt(key), powerOn_);
  }
  const bool existed = inner_.exists(key);
  std::shared_ptr<Node> node = existed ? nodeAt(key) : nullptr;
  // Emptying a file that already has a pending undo changes nothing the undo
  // does not already restore.
  std::optional<std::string> emptied;
  if (existed && mode == OpenMode::Truncate && !writeThrough(*node) && !node->createdPending()) {
    emptied = readAll(inner_, key);
    if (emptied && emptied->empty()) emptied.reset();
  }
  if (dark_ && (!existed || emptied)) return nullptr;
  auto file = inner_.open(key, mode);
  if (!file) return nullptr;
  if (!existed) {
    node = createdAt(key);
  } else if (emptied) {
    node->undo.push_back(Undo::content(++seq_, 0, emptied->size(), *emptied));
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
  const Gate gate = beginWrite();
  finishCut(lock, gate, key);
  return gate == Gate::go && removeFile(key);
}

bool FaultEnv::rename(std::string_view from, std::string_view to) {
  const std::string fromKey = keyOf(from);
  const std::string toKey = keyOf(to);
  std::unique_lock lock(mutex_);
  const Gate gate = beginWrite();
  finishCut(lock, gate, toKey);
  if (gate != Gate::go) return false;
  if (fromKey == toKey) return inner_.rename(fromKey, toKey);
  const bool had = inner_.exists(fromKey);
  const bool ok = inner_.rename(fromKey, toKey);
  // The inner rename may report a failed directory sync after the move.
  if (!had || inner_.exists(fromKey)) return ok;
  if (auto replaced = files_.find(toKey); replaced != files_.end()) {
    replaced->second->undo.clear();
    replaced->second->key.clear();
    files_.erase(replaced);
  }
  if (auto moved = files_.extract(fromKey); !moved.empty()) {
    std::shared_ptr<Node> node = std::move(moved.mapped());
    node->key = toKey;
    // The name is durable now but the bytes are not: after a cut the file is
    // there, empty, unless it is flushed first.
    for (Undo& u : node->undo) {
      if (u.kind == Undo::Kind::created) u = Undo::content(u.seq, 0, 0, {});
    }
    files_[toKey] = std::move(node);
  }
  nameDurable(fromKey);
  nameDurable(toKey);
  return ok;
}

uint32_t FaultEnv::now() const {
  return inner_.now();
}

int FaultEnv::shell(const std::string& command) {
  const std::vector<ShellStep> steps = parseShell(command);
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

FaultEnv::Gate FaultEnv::beginWrite() {
  if (dark_) return Gate::fail;
  ++writes_;
  if (writes_ == cutAt_) {
    undoPending();
    dark_ = true;
    return Gate::cut;
  }
  return writes_ == failAt_ ? Gate::fail : Gate::go;
}

void FaultEnv::finishCut(std::unique_lock<std::mutex>& lock, Gate gate,
                         const std::string& boardPath) {
  if (gate != Gate::cut) return;
  const CutHandler handler = cutHandler_;
  const uint64_t write = writes_;
  lock.unlock();
  if (handler) handler(write, boardPath);
  lock.lock();
}

std::shared_ptr<FaultEnv::Node> FaultEnv::nodeAt(const std::string& key) {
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
    slot->undo.clear();
    slot->key.clear();
  }
  slot = std::make_shared<Node>();
  slot->key = key;
  if (!writeThrough(*slot)) slot->undo.push_back(Undo::created(++seq_));
  return slot;
}

bool FaultEnv::writeThrough(const Node& node) const {
  return node.key == eepromKey_;
}

void FaultEnv::recordContent(Node& node, platform::File& file, uint64_t offset, uint64_t end) {
  Undo u = Undo::content(++seq_, offset, file.size(), {});
  if (offset < u.oldSize) {
    u.bytes.resize(std::min(end, u.oldSize) - offset);
    u.bytes.resize(file.readAt(offset, u.bytes.data(), u.bytes.size()));
  }
  node.undo.push_back(std::move(u));
}

void FaultEnv::nameDurable(const std::string& key) {
  std::erase_if(removed_, [&](const std::shared_ptr<Node>& node) {
    std::erase_if(node->undo,
                  [&](const Undo& u) { return u.kind == Undo::Kind::removed && u.key == key; });
    const bool settled = std::none_of(node->undo.begin(), node->undo.end(),
                                      [](const Undo& u) { return u.kind == Undo::Kind::removed; });
    if (settled) node->undo.clear();
    return settled;
  });
}

bool FaultEnv::removeFile(const std::string& key) {
  if (!inner_.exists(key)) return false;
  std::shared_ptr<Node> node = nodeAt(key);
  const bool keep = !writeThrough(*node) && !node->createdPending();
  std::optional<std::string> saved;
  if (keep) saved = readAll(inner_, key);
  if (keep && !saved) return false;
  if (!inner_.remove(key)) return false;
  files_.erase(key);
  node->key.clear();
  if (keep) {
    node->undo.push_back(Undo::removed(++seq_, std::move(*saved), key));
    removed_.push_back(std::move(node));
  } else {
    node->undo.clear();
  }
  return true;
}

void FaultEnv::undoPending() {
  std::vector<std::pair<Node*, const Undo*>> steps;
  auto collect = [&](const std::shared_ptr<Node>& node) {
    for (const Undo& u : node->undo) steps.emplace_back(node.get(), &u);
  };
  for (const auto& entry : files_) collect(entry.second);
  for (const auto& node : removed_) collect(node);
  std::sort(steps.begin(), steps.end(),
            [](const auto& a, const auto& b) { return a.second->seq > b.second->seq; });
  for (const auto& [node, u] : steps) {
    switch (u->kind) {
      case Undo::Kind::content:
        if (auto file = inner_.open(node->key, platform::OpenMode::Update)) {
          file->truncate(u->oldSize);
          if (!u->bytes.empty()) file->writeAt(u->offset, u->bytes.data(), u->bytes.size());
        }
        break;
      case Undo::Kind::created:
        inner_.remove(node->key);
        node->key.clear();
        break;
      case Undo::Kind::removed:
        node->key = u->key;
        if (auto file = inner_.open(node->key, platform::OpenMode::Truncate)) {
          file->writeAt(0, u->bytes.data(), u->bytes.size());
        }
        break;
    }
  }
  for (const auto& entry : files_) {
    entry.second->undo.clear();
    entry.second->key.clear();
  }
  for (const auto& node : removed_) {
    node->undo.clear();
    node->key.clear();
  }
  files_.clear();
  removed_.clear();
}

void FaultEnv::dropPending() {
  for (const auto& entry : files_) entry.second->undo.clear();
  for (const auto& node : removed_) node->undo.clear();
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
  for (; i < words.size() && words[i].size() > 1 && words[i][0] == '-'; ++i) {
    if (words[i] == "--") {
      ++i;
      break;
    }
    const std::string_view letters = std::string_view(words[i]).substr(1);
    if (letters.find_first_not_of("frR") != std::string_view::npos) return 1;
    if (letters.find('f') != std::string_view::npos) force = true;
  }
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
      if (!force) status = 1;
    } else if (!removeFile(key)) {
      status = 1;
    }
  }
  return status;
}

int FaultEnv::shellSync() {
  std::lock_guard lock(mutex_);
  if (dark_) return 1;
  dropPending();
  ++flushes_;
  return 0;
}

}  // namespace sim
