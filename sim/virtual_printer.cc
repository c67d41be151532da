/*
 * Plays a receipt printer on the master side of a pty. start links the device path, creates the
 * state file when missing, opens printer.bin and paper.txt for appending, and runs run() on its
 * own thread, which polls the master and the wake pipe. Each read goes to consume: raw bytes to
 * printer.bin, then the decoder, whose status-query callback calls answerQuery and whose finished
 * lines flushLines writes to paper.txt, the sink and the printed_ deque. stop writes one byte to
 * the wake pipe so the thread returns.
 */
#include "sim/virtual_printer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Writes everything, retrying short writes; a full pty waits for room.
void writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A full pty waits up to 100 ms for room, then retries; any other error gives up on the
      // remaining bytes without a report.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;
    }
    done += static_cast<size_t>(w);
  }
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

VirtualPrinter::VirtualPrinter(std::string boardDir, int paperWidthMm)
    : dir_(std::move(boardDir)), paperWidthMm_(paperWidthMm), decoder_(paperWidthMm) {
  // When the pipe fails both ends stay -1, so ok() is false and start refuses.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The decoder calls this from inside feed, so answers are written on the printer thread in the
  // middle of consume.
  decoder_.setStatusQueryHandler([this](uint8_t) { answerQuery(); });
}

VirtualPrinter::~VirtualPrinter() {
  stop();
  if (stream_ >= 0) ::close(stream_);
  if (paper_ >= 0) ::close(paper_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::optional<uint8_t> VirtualPrinter::answerFor(const std::string& state, bool& known) {
  const std::string s = trim(state);
  known = true;
  // Status bytes: ok or an empty text 0x00, near-end 0x03, out 0x0F, off none; any other text sets
  // known to false and answers 0x00.
  if (s == "ok" || s.empty()) return uint8_t{0x00};
  if (s == "near-end") return uint8_t{0x03};
  if (s == "out") return uint8_t{0x0F};
  if (s == "off") return std::nullopt;
  known = false;
  return uint8_t{0x00};
}

bool VirtualPrinter::start(std::string& error) {
  // Starting again while the thread runs succeeds without doing anything.
  if (thread_.joinable()) return true;
  if (!ok()) {
    error = "cannot create the printer's pty";
    return false;
  }
  if (!replaceSymlink(pty_.slavePath(), devicePath())) {
    error = "cannot link " + devicePath() + ": " + std::strerror(errno);
    return false;
  }
  if (::access(statePath().c_str(), F_OK) != 0) {
    // O_EXCL keeps a state file that appeared after the access check instead of overwriting it.
    int fd = ::open(statePath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, "ok\n");
      ::close(fd);
    }
  }
  stream_ = ::open(streamPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  paper_ = ::open(paperPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (stream_ < 0 || paper_ < 0) {
    error =
        "cannot open " + (stream_ < 0 ? streamPath() : paperPath()) + ": " + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void VirtualPrinter::stop() {
  if (!thread_.joinable()) return;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
}

void VirtualPrinter::run() {
  std::string buf(65536, '\0');
  for (;;) {
    pollfd p[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a stop wins over pending input.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      // No slave is open at the moment (the firmware reopens its line);
      // the pty stays, so wait a little instead of spinning.
      if (p[0].revents & (POLLHUP | POLLERR)) ::poll(p + 1, 1, 20);
      continue;
    }
    ssize_t n = ::read(pty_.master(), buf.data(), buf.size());
    if (n <= 0) continue;
    consume(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

void VirtualPrinter::consume(std::string_view bytes) {
  writeAll(stream_, bytes);
  received_ += bytes.size();
  // The width is asked once per read, so a change applies from the next chunk of bytes on.
  if (paperWidthSource_) {
    const int width = paperWidthSource_();
    paperWidthMm_.store(width);
    decoder_.setPaperWidth(width);
  }
  decoder_.feed(bytes);
  flushLines();
}

void VirtualPrinter::answerQuery() {
  // What the firmware sent before its question is on paper before it hears
  // the answer.
  flushLines();
  bool known = true;
  const std::string state = readState();
  std::optional<uint8_t> answer = answerFor(state, known);
  // An unknown text is reported once until the file changes; a known state clears the memory, so
  // the same bad text later is reported again.
  if (!known && state != lastUnknownState_) {
    report("printer state '" + trim(state) +
           "' not understood (ok, near-end, out or off); answering ok");
  }
  lastUnknownState_ = known ? std::string() : state;
  // For "off" nothing is written and answers_ stays unchanged.
  if (!answer) return;
  const char byte = static_cast<char>(*answer);
  ++answers_;  // counted first: whoever reads the answer may look at the count
  writeAll(pty_.master(), std::string_view(&byte, 1));
}

std::string VirtualPrinter::readState() const {
  int fd = ::open(statePath().c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads as "ok"; only the first 64 bytes count, and an empty file returns an
  // empty text, which answerFor takes as ok.
  if (fd < 0) return "ok";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string VirtualPrinter::state() const {
  return trim(readState());
}

void VirtualPrinter::flushLines() {
  for (const std::string& d : decoder_.takeDiagnostics()) report("printer: " + d);
  if (decoder_.lines().empty()) return;
  std::vector<PaperLine> lines = decoder_.takeLines();
  bool known = true;
  const std::string state = trim(readState());
  const std::optional<uint8_t> answer = answerFor(state, known);
  // The mask matches 0x0F ("out") but not 0x03 ("near-end"), so near-end still prints; "out" and
  // "off" drop the lines already taken from the decoder.
  if (!answer || (*answer & 0x0C) == 0x0C) {
    report("printer is " + state + ": " + std::to_string(lines.size()) + " line(s) not printed");
    return;
  }
  std::string text;
  for (const PaperLine& line : lines) {
    text += line.laidOut();
    text.push_back('\n');
  }
  writeAll(paper_, text);
  // The sink runs after paper.txt has the lines and before they move into printed_, outside the
  // mutex.
  if (printedSink_) printedSink_(lines);
  std::lock_guard<std::mutex> lock(printedMutex_);
  for (PaperLine& line : lines) printed_.push_back(std::move(line));
  while (printed_.size() > kPrintedLinesKept) {
    printed_.pop_front();
    // printedFirst_ counts the dropped lines, so numbers never change: after 2,005 lines, printed_
    // holds 2,000 and printedFirst_ is 5.
    ++printedFirst_;
  }
}

VirtualPrinter::Printed VirtualPrinter::printedSince(uint64_t from, size_t max) const {
  std::lock_guard<std::mutex> lock(printedMutex_);
  Printed out;
  out.next = printedFirst_ + printed_.size();
  // With printedFirst_ 5 and 2,000 kept, next is 2,005: from 0 starts at 5, and from 3,000 becomes
  // 2,005 with no lines.
  out.first = std::clamp(from, printedFirst_, out.next);
  const size_t begin = static_cast<size_t>(out.first - printedFirst_);
  const size_t end = std::min(printed_.size(), begin + max);
  out.lines.assign(printed_.begin() + static_cast<std::ptrdiff_t>(begin),
                   printed_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void VirtualPrinter::report(const std::string& text) {
  const std::string line = "okta-sim: " + text + "\n";
  // Descriptor 2 is standard error.
  writeAll(2, line);
}

}  // namespace sim
