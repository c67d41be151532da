/*
 * Implements the simulated board on top of LinuxEnv. It keeps a clock as an offset from PC time,
 * in running, held or stepped mode, and saves it in DIR/rtc. It has a small shell that acts on the
 * board directory, a random source that can be seeded, and SD free space computed from a set card
 * size. The offset sits in offset_ or, after keepClockIn, in a shared atomic, and every reader
 * reaches it through clock_. saveClock writes the clock file and takeClockFile reads it.
 * clockFileText_ holds the last text either one saw, so after start a reread acts only on text
 * another program wrote.
 */
#include "sim/sim_env.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/paths.h"

namespace sim {
namespace {

// The board keeps its clock offset in this file, as a real board keeps its
// hardware clock across power cycles.
constexpr std::string_view kClockFile = "/rtc";

void diagnostic(const std::string& text) {
  std::cerr << "okta-sim: " << text << std::endl;
}

// Whole seconds of the PC's clock.
int64_t pcTime() {
  return static_cast<int64_t>(::time(nullptr));
}

bool parseInteger(std::string_view text, int64_t& out) {
  // The whole text must be the number: "12x" and "" both fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Always returns at least one step, and a step may be empty. Example: "sync; rm -f 'a b'" gives
// {sync} and {rm, -f, "a b"}, while "touch x && sync" marks its second step onlyIfOk.
std::vector<ShellStep> parseShell(const std::string& command) {
  std::vector<ShellStep> steps(1);
  std::string word;
  bool inWord = false;
  char quote = 0;
  auto endWord = [&] {
    if (inWord) steps.back().words.push_back(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      // inWord is set at the opening quote, so '' gives an empty word. There are no backslash
      // escapes.
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == ';' || (c == '&' && i + 1 < command.size() && command[i + 1] == '&')) {
      endWord();
      bool andThen = c == '&';
      // Skips the second '&'.
      if (andThen) ++i;
      steps.push_back({{}, andThen});
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  return steps;
}

SimEnv::SimEnv(std::string boardDir) : platform::LinuxEnv(std::move(boardDir)) {
  loadSavedClock();
}

void SimEnv::loadSavedClock() {
  takeClockFile(true);
}

void SimEnv::keepClockIn(std::atomic<int64_t>& shared) {
  // The current value moves first, so the clock does not jump when clock_ is pointed elsewhere.
  shared.store(clock_->load());
  clock_ = &shared;
}

uint32_t SimEnv::now() const {
  // A held or stepped clock reports its standing time, cut to 32 bits.
  if (mode_ != ClockMode::kRunning) return static_cast<uint32_t>(heldAt_.load());
  return static_cast<uint32_t>(pcTime() + clock_->load());
}

std::optional<SimEnv::ClockFile> SimEnv::parseClockFile(const std::string& text) {
  std::string_view t = text;
  // Trailing newlines, spaces and carriage returns are ignored; leading ones are not.
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  ClockFile out;
  if (t.starts_with("held ")) {
    out.held = true;
    t.remove_prefix(5);
  }
  if (!parseInteger(t, out.value)) return std::nullopt;
  // A held time must fit the 32 bits now() returns, while an offset may be negative. Example:
  // "held 100" is held at 100, and "-3600" is an offset of -3600.
  if (out.held && (out.value < 0 || out.value > 0xFFFFFFFF)) return std::nullopt;
  return out;
}

void SimEnv::takeClockFile(bool atStart) {
  std::ifstream in(path(kClockFile));
  // Without a clock file the clock stays as it is (offset 0, running, on a new board).
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::lock_guard<std::mutex> lock(clockFileMutex_);
  // The file is read outside the lock. Text equal to the last read or write, including this
  // board's own save, is skipped, but at start it is always taken.
  if (!atStart && text == clockFileText_) return;
  clockFileText_ = text;
  const std::optional<ClockFile> clock = parseClockFile(text);
  if (!clock) {
    // An empty file is ignored without a message.
    if (!text.empty()) diagnostic("the clock file " + path(kClockFile) + " is not understood");
    return;
  }
  if (clock->held) {
    heldAt_ = clock->value;
    // The offset is set to match the standing time as well, so it agrees with that time if the
    // mode later changes.
    clock_->store(clock->value - pcTime());
    mode_ = ClockMode::kHeld;
  } else {
    // An offset releases a held clock but leaves a stepped one stepped; that clock takes the new
    // offset at the next request.
    clock_->store(clock->value);
    if (mode_ == ClockMode::kHeld) mode_ = ClockMode::kRunning;
  }
}

int64_t SimEnv::clockOffset() const {
  // A standing clock's offset is measured against now, so it shrinks as PC time passes.
  if (mode_ != ClockMode::kRunning) return heldAt_.load() - pcTime();
  return clock_->load();
}

void SimEnv::holdClock(uint32_t at) {
  heldAt_ = at;
  clock_->store(static_cast<int64_t>(at) - pcTime());
  mode_ = ClockMode::kHeld;
  saveClock();
}

void SimEnv::stepClockAtRequests() {
  // Stepping starts by standing at the time the running clock shows now.
  heldAt_ = pcTime() + clock_->load();
  mode_ = ClockMode::kStepped;
  saveClock();
}

void SimEnv::hostBytesArriving() {
  // The file is taken first, so that a time another program wrote applies to this request; if that
  // file holds the clock, the mode is no longer stepped and the next line does nothing.
  takeClockFile(false);
  if (mode_ == ClockMode::kStepped) heldAt_ = pcTime() + clock_->load();
}

void SimEnv::seedRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(randomMutex_);
  random_.seed(seed);
  seeded_ = true;
}

void SimEnv::randomBytes(uint8_t* out, size_t n) {
  {
    std::lock_guard<std::mutex> lock(randomMutex_);
    if (seeded_) {
      // Takes one 64-bit draw per byte and keeps its top 8 bits, so a given seed always gives the
      // same bytes.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(random_() >> 56);
      return;
    }
  }
  // An unseeded board draws from LinuxEnv, outside the lock.
  platform::LinuxEnv::randomBytes(out, n);
}

bool SimEnv::isMountPoint(std::string_view dir) const {
  // The card's mount point reports the flag that the shell's mount sets; nothing is mounted on the
  // PC.
  if (dir == paths::kSdMountPoint) return mounted_;
  return platform::LinuxEnv::isMountPoint(dir);
}

uint64_t SimEnv::availableBytes(std::string_view dir) const {
  const uint64_t size = cardSize_;
  if (size == 0 || dir != paths::kSdMountPoint) return platform::LinuxEnv::availableBytes(dir);
  uint64_t used = 0;
  std::error_code ec;
  // Adds up the sizes of the regular files under the mount point. Any error gives the largest
  // value. Example: a size of 4294967296 with 1000 bytes used gives 4294966296, and use at or
  // above the size gives 0.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path(dir), ec)) {
    if (entry.is_regular_file(ec)) used += entry.file_size(ec);
  }
  if (ec) return ~uint64_t{0};
  return used < size ? size - used : 0;
}

int SimEnv::shell(const std::string& command) {
  int status = 0;
  for (const ShellStep& step : parseShell(command)) {
    // A failed step skips only the steps joined to it by "&&", and a later ";" step runs again.
    // Example: in "touch a && rm b; sync", a failing touch skips rm, then sync sets the status
    // back to 0.
    if (step.onlyIfOk && status != 0) continue;
    // Empty steps, from ";;" or a trailing ";", keep the status as it was.
    if (step.words.empty()) continue;
    status = runOne(step.words);
  }
  return status;
}

int SimEnv::runOne(const std::vector<std::string>& words) {
  const std::string& name = words[0];
  if (name == "mount") return mount(words);
  if (name == "date") return setDate(words);
  if (name == "sync") return 0;
  // hwclock with any other arguments is refused with 127.
  if (name == "hwclock" && words.size() == 2 && (words[1] == "-w" || words[1] == "--systohc")) {
    saveClock();
    return 0;
  }
  if (name == "touch" && words.size() >= 2) {
    for (size_t i = 1; i < words.size(); ++i) {
      // Stops at the first file it cannot create; files created before it stay.
      auto f = open(words[i], platform::OpenMode::Create);
      if (!f) return 1;
    }
    return 0;
  }
  if (name == "rm" && words.size() >= 2) {
    bool force = false;
    int status = 0;
    for (size_t i = 1; i < words.size(); ++i) {
      // -f, -r, -rf, -fr: recursion changes nothing for the plain files the
      // firmware removes; -f forgives a missing one.
      if (words[i].size() > 1 && words[i][0] == '-' &&
          words[i].find_first_not_of("frR", 1) == std::string::npos) {
        force = force || words[i].find('f') != std::string::npos;
      } else if (!remove(words[i]) && !force) {
        status = 1;
      }
    }
    return status;
  }
  diagnostic("refused shell command: " + name);
  // 127, as a shell answers a command it cannot find.
  return 127;
}

int SimEnv::mount(const std::vector<std::string>& words) {
  // The one mount the firmware performs: the card's partition, vfat, sync.
  const std::vector<std::string> expected = {"mount",
                                             "-t",
                                             std::string(paths::kSdFsType),
                                             std::string(paths::kSdPartition),
                                             std::string(paths::kSdMountPoint),
                                             "-o",
                                             std::string(paths::kSdMountOption)};
  // Only this exact word list is accepted, so options in any other order are refused.
  if (words != expected) {
    diagnostic("refused mount command");
    return 1;
  }
  if (!exists(paths::kSdPartition)) {
    diagnostic("mount: no card in the slot");
    // 32 is the status mount gives on failure. A missing mount point gives it too, without a
    // message.
    return 32;
  }
  if (!exists(paths::kSdMountPoint)) return 32;
  mounted_ = true;
  return 0;
}

int SimEnv::setDate(const std::vector<std::string>& words) {
  if (words.size() != 3 || words[1] != "-s") {
    diagnostic("refused date command");
    return 1;
  }
  tm local{};
  // The whole argument must match the format, in local time; tm_isdst -1 lets mktime decide
  // whether daylight saving applies.
  const char* end = ::strptime(words[2].c_str(), "%Y-%m-%d %H:%M:%S", &local);
  if (!end || *end != '\0') {
    diagnostic("date: invalid date '" + words[2] + "'");
    return 1;
  }
  local.tm_isdst = -1;
  time_t t = ::mktime(&local);
  if (t == static_cast<time_t>(-1)) return 1;
  // Only the offset changes, and the mode and the clock file stay as they are: unless hwclock -w
  // follows, loadSavedClock later brings back the saved clock.
  clock_->store(static_cast<int64_t>(t) - pcTime());
  // A standing clock stands at the time set.
  heldAt_ = static_cast<int64_t>(t);
  return 0;
}

void SimEnv::setClockOffset(int64_t seconds) {
  clock_->store(seconds);
  // heldAt_ moves with the offset, so a held or stepped clock shows the new time too.
  heldAt_ = pcTime() + seconds;
  saveClock();
}

void SimEnv::hostLineServed() {
  // exchange makes only the first call announce, even when several threads call it.
  if (!served_.exchange(true) && announce_) announce_();
}

void SimEnv::saveClock() {
  // A held clock saves its standing time. A running or stepped clock saves its offset, from which
  // a stepped clock computes its time at each request.
  const std::string text = mode_ == ClockMode::kHeld
                               ? "held " + std::to_string(heldAt_.load()) + "\n"
                               : std::to_string(clock_->load()) + "\n";
  std::lock_guard<std::mutex> lock(clockFileMutex_);
  // The text is written and remembered under one lock, so takeClockFile does not take this board's
  // own save for another program's.
  std::ofstream out(path(kClockFile), std::ios::trunc);
  out << text;
  clockFileText_ = text;
}

}  // namespace sim
