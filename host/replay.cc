/*
 * Plays a parsed recording to a device and manages an okta-sim process started for that. Player
 * walks the events in file order. Clock, printer and card events rewrite files in the board
 * directory, and requests go out through the Client. Each reply is read and compared byte for byte
 * without its CRC. Recorded paper lines are queued and matched in order against the lines
 * PaperRoll reads from paper.txt. Before each request, printer change or card change, paperUpTo
 * waits until every queued line has been printed. The first difference fills
 * ReplayResult::difference and ends the replay. startSimulator, simulatorGone and stopSimulator
 * fork, watch and end okta-sim, and share its log in the board directory.
 */
#include "host/replay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "host/frame_codec.h"
#include "host/link_names.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file counts as 0 bytes, so a roll not yet created is read from its start.
  return ec ? 0 : static_cast<size_t>(size);
}

// Replaces a file whole: the board reads it at any moment.
bool writeWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".replay";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  // Writing elsewhere and then renaming swaps the whole file in one step, so the board never reads
  // a half-written clock or printer state.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(b));
  return text;
}

// The lines printed on a board's paper roll since the replay began.
class PaperRoll {
 public:
  // Without fromStart, the lines already printed do not count: the roll
  // is taken once it has been still for settleMs (a device that has just
  // started may still be printing its greeting), or after ten seconds.
  PaperRoll(std::string path, bool fromStart, int settleMs) : path_(std::move(path)) {
    // With fromStart the offset stays 0, so the power-on greeting is compared too.
    if (fromStart) return;
    offset_ = sizeOf(path_);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto still = Clock::now();
    // Each change in size restarts the still period. With settleMs 300 and a file that grows until
    // 100 ms, the loop ends at about 400 ms. The ten-second deadline stops a roll that never
    // settles.
    while (Clock::now() - still < std::chrono::milliseconds(settleMs) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t size = sizeOf(path_);
      if (size != offset_) still = Clock::now();
      offset_ = size;
    }
  }
  // Takes the lines written since the last call.
  void poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // For "AB\nCD", only "AB" is taken and the offset moves by 3, so "CD" is read again on a later
    // poll once it has its newline.
    offset_ += start;  // a line not yet ended is read again with its end
  }

  size_t count() const { return lines_.size(); }
  const std::string& line(size_t i) const { return lines_[i]; }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::vector<std::string> lines_;
};

// expected_ holds pointers into recording_.events, which stay valid because the recording is held
// by const reference and never changed during a run.
class Player {
 public:
  Player(const Recording& recording, Client& client, const ReplayOptions& options)
      : recording_(recording),
        client_(client),
        options_(options),
        roll_(options.board + "/paper.txt", options.paperFromPowerOn, options.paperSettleMs) {}

  ReplayResult run() {
    const auto start = Clock::now();
    // Because of &&, paperAtTheEnd runs only when play found no difference, so difference always
    // names the first one.
    result_.same = play() && paperAtTheEnd();
    result_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result_;
  }

 private:
  bool play() {
    // Until the first request, recorded paper belongs to the power-on. It is compared only when
    // okta-sim was started for this replay.
    bool requestSeen = false;
    for (const RecordedEvent& e : recording_.events) {
      lastLine_ = e.line;
      switch (e.kind) {
        case RecordedEvent::Kind::kPaper:
          // A device already running when the replay began printed its
          // power-on long ago.
          if (requestSeen || options_.paperFromPowerOn) expected_.push_back(&e);
          break;
        case RecordedEvent::Kind::kClock:
          if (!writeWhole(options_.board + "/rtc", "held " + std::to_string(e.clock) + "\n")) {
            return differs(e, "cannot set the board clock in " + options_.board + "/rtc");
          }
          break;
        case RecordedEvent::Kind::kPrinter:
          // The lines before the change are printed as they were.
          if (!paperUpTo()) return false;
          if (!writeWhole(options_.board + "/printer", e.text + "\n")) {
            return differs(e, "cannot set the printer in " + options_.board + "/printer");
          }
          break;
        case RecordedEvent::Kind::kCard:
          if (!paperUpTo()) return false;
          if (!setCard(e.text == "in")) {
            return differs(e, "cannot put the card " + e.text + " in " + options_.board);
          }
          break;
        case RecordedEvent::Kind::kToDevice:
          requestSeen = true;
          if (!paperUpTo()) return false;
          if (result_.requests == 0) firstSent_ = Clock::now();
          // The reply is not awaited here. The next kFromDevice event reads it, so two requests
          // recorded with no reply between them go out back to back.
          if (!client_.send(e.bytes)) return differs(e, "cannot write to the line");
          ++result_.requests;
          break;
        case RecordedEvent::Kind::kFromDevice:
          if (!compareReply(e)) return false;
          ++result_.replies;
          // This is updated at each reply, so in the end it runs from the first request to the
          // last reply.
          result_.frameSeconds = std::chrono::duration<double>(Clock::now() - firstSent_).count();
          break;
      }
    }
    return true;
  }

  bool setCard(bool in) {
    const std::string path = options_.board + "/dev/mmcblk0p1";
    // Taking the card out deletes the file, and a card already out counts as success. Putting it
    // in creates an empty file, or keeps an existing one untouched since there is no O_TRUNC.
    if (!in) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  // The next reply, read in short slices so that a device that is gone
  // is told at once.
  bool readReply(const RecordedEvent& e, Bytes& body) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.replyTimeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      // Each slice is at most 200 ms, so deviceGone is asked about five times a second. A
      // replyTimeoutMs of 1000 gives up to five slices.
      if (client_.readBody(body, static_cast<int>(std::min<int64_t>(left, 200)))) return true;
      if (options_.deviceGone) {
        const std::string why = options_.deviceGone();
        if (!why.empty()) {
          return differs(e, "no reply: " + why + "; the recording has " + toHexLower(e.bytes, ' '));
        }
      }
    }
    return differs(e, "no reply within " + std::to_string(options_.replyTimeoutMs) +
                          " ms, where the recording has " + toHexLower(e.bytes, ' '));
  }

  bool compareReply(const RecordedEvent& e) {
    Bytes body;
    if (!readReply(e, body)) return false;
    // The body is framed again so it can be compared with the recorded frame. Its last two bytes
    // are the CRC, and they are left out of the comparison.
    const Bytes got = encodeFrame(body);
    // The reader takes only frames whose CRC holds, so the CRC says nothing
    // the bytes before it do not; a person who edits a recorded reply need
    // not compute it.
    const size_t end = got.size() - 2;
    if (e.bytes.size() == got.size() && e.bytes.compare(0, end, got, 0, end) == 0) return true;
    size_t at = 0;
    while (at < end && at < e.bytes.size() && got[at] == e.bytes[at]) ++at;
    std::string what;
    // Offset 3 of a reply frame holds the result code, so the difference is named with both codes'
    // meanings.
    if (at == 3 && at < e.bytes.size() && at < got.size()) {
      const auto had = static_cast<uint8_t>(e.bytes[at]), has = static_cast<uint8_t>(got[at]);
      what = "result code " + std::to_string(has) + " (" + codeMeaning(has) +
             ") where the recording has " + std::to_string(had) + " (" + codeMeaning(had) + ")";
    } else if (at >= end || at >= e.bytes.size()) {
      what = "the reply is " + std::to_string(got.size()) +
             " bytes long where the recording's is " + std::to_string(e.bytes.size());
    } else {
      what = hexByte(static_cast<uint8_t>(got[at])) + " where the recording has " +
             hexByte(static_cast<uint8_t>(e.bytes[at]));
    }
    return differs(e, "reply byte " + std::to_string(at) + ": " + what + "; the device sent " +
                          toHexLower(got, ' '));
  }

  // Waits for the recorded paper lines not yet printed, comparing each.
  bool paperUpTo() {
    // The deadline starts again after each matched line. paperTimeoutMs therefore limits the gap
    // between two lines, not the whole wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(options_.paperTimeoutMs);
    for (;;) {
      roll_.poll();
      // compared_ indexes the roll, so a line printed before its recorded place just waits in the
      // roll until its expected line is queued.
      while (!expected_.empty() && compared_ < roll_.count()) {
        const RecordedEvent& e = *expected_.front();
        const std::string& got = roll_.line(compared_);
        if (got != e.text) {
          return differs(e,
                         "paper line \"" + got + "\" where the recording has \"" + e.text + "\"");
        }
        expected_.pop_front();
        ++compared_;
        ++result_.paperLines;
        deadline = Clock::now() + std::chrono::milliseconds(options_.paperTimeoutMs);
      }
      // Extra roll lines do not fail here. They are matched against later recorded lines, or
      // caught by paperAtTheEnd.
      if (expected_.empty()) return true;
      if (Clock::now() > deadline) {
        return differs(*expected_.front(), "the paper line \"" + expected_.front()->text +
                                               "\" was not printed (nothing more came within " +
                                               std::to_string(options_.paperTimeoutMs) + " ms)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The recorded paper, then a moment for a line the recording lacks.
  bool paperAtTheEnd() {
    if (!paperUpTo()) return false;
    // The pause gives a line the recording lacks time to reach the paper before the final poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.paperSettleMs));
    roll_.poll();
    if (compared_ < roll_.count()) {
      // An extra printed line has no line of its own in the file, so the last event's line is
      // named.
      result_.difference = options_.file + ":" + std::to_string(lastLine_) +
                           ": after the last line the device printed \"" + roll_.line(compared_) +
                           "\", which the recording does not have";
      return false;
    }
    return true;
  }

  // It always returns false, so callers can return its result directly.
  bool differs(const RecordedEvent& e, const std::string& what) {
    result_.difference = options_.file + ":" + std::to_string(e.line) + ": " + what;
    return false;
  }

  const Recording& recording_;
  Client& client_;
  const ReplayOptions& options_;
  PaperRoll roll_;
  std::deque<const RecordedEvent*> expected_;  // recorded paper lines not yet printed
  size_t compared_ = 0;                        // roll lines compared
  size_t lastLine_ = 0;
  Clock::time_point firstSent_;
  ReplayResult result_;
};

}  // namespace

ReplayResult replay(const Recording& recording, Client& client, const ReplayOptions& options) {
  return Player(recording, client, options).run();
}

pid_t startSimulator(const std::vector<std::string>& command, const std::string& board,
                     const Recording& recording, std::string& error) {
  uint32_t clock = 0;
  if (command.empty() || !recording.startClock(clock)) {
    error = "the recording has no clock line, so the board's clock cannot be set";
    return -1;
  }
  std::vector<std::string> args = command;
  // For example "--board DIR --clock 1772442000 --hold-clock", then "--random-seed" and
  // "--card-size" only when the head gave them.
  args.insert(args.end(), {"--board", board, "--clock", std::to_string(clock), "--hold-clock"});
  if (recording.hasSeed) args.insert(args.end(), {"--random-seed", std::to_string(recording.seed)});
  if (recording.cardSize > 0) {
    args.insert(args.end(), {"--card-size", std::to_string(recording.cardSize)});
  }
  const std::string log = board + "/okta-sim.log";
  // The log is opened before the fork, so the child's stdout and stderr go there. dup2'd
  // descriptors do not carry O_CLOEXEC, so they survive execvp.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) {
    error = "cannot write " + log + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    // The device prints its times in the zone of the recording.
    if (!recording.zone.empty()) ::setenv("TZ", recording.zone.c_str(), 1);
    ::execvp(argv[0], argv.data());
    // This is reached only when execvp fails. The message goes to the log, which the parent
    // reports, and exit status 127 follows.
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(logFd);
  if (pid < 0) {
    error = std::string("cannot start okta-sim: ") + std::strerror(errno);
    return -1;
  }
  // The board's power-on (a new archive, the greeting) is over when it
  // says it serves the line.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The log is checked every 10 ms. A child that has ended is reaped by waitpid. One still running
  // after 60 seconds is stopped, and the log's text becomes the error.
  while (readWhole(log).find("okta-sim: ready") == std::string::npos) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || Clock::now() > deadline) {
      if (Clock::now() > deadline) stopSimulator(pid);
      error = "okta-sim did not start on " + board + ": " + readWhole(log);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

std::string simulatorGone(pid_t pid, const std::string& board) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable so stopSimulator can still reap it. With WNOHANG,
  // si_pid stays 0 while the child runs.
  if (pid <= 0 ||
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return {};
  }
  // Any si_code other than CLD_EXITED means a signal ended it, and si_status then holds that
  // signal's number.
  std::string how = info.si_code == CLD_EXITED
                        ? "okta-sim ended with status " + std::to_string(info.si_status)
                        : "okta-sim was killed by signal " + std::to_string(info.si_status);
  // Its last two lines: why it ended (a power cut, a sanitizer's report)
  // comes just before the counts it prints last.
  std::string log = readWhole(board + "/okta-sim.log");
  while (!log.empty() && log.back() == '\n') log.pop_back();
  size_t from = log.find_last_of('\n');
  // For a log of "a\nb\nc", from becomes 1 and end becomes "b\nc", which is printed as "b c". A
  // log of one line is taken whole.
  if (from != std::string::npos && from > 0) from = log.find_last_of('\n', from - 1);
  std::string end = from == std::string::npos ? log : log.substr(from + 1);
  std::replace(end.begin(), end.end(), '\n', ' ');
  if (!end.empty()) how += " (" + board + "/okta-sim.log ends: " + end + ")";
  return how;
}

void stopSimulator(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // SIGTERM gets up to 500 × 10 ms = five seconds. After that comes SIGKILL and a blocking wait.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace host
