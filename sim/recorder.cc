/*
 * Writes the file for okta-sim --record. open creates it and writes its head; then the relay's
 * hostToDevice and deviceToHost pass the bytes through a private frame trace, which writes into an
 * in-memory stream, and takeTraceLines moves that text into the file line by line. Before each
 * line of host bytes, writeStateChanges adds the board clock, the printer state and the card
 * state, but only those that differ from what the file last got. Every public call holds the
 * mutex, and until open succeeds trace_ is null, so the calls write nothing.
 */
#include "sim/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/recording.h"
#include "platform/paths.h"
#include "sim/sim_env.h"

namespace sim {

Recorder::Recorder(SimEnv& board, std::function<std::string()> printerState)
    : board_(board), printerState_(std::move(printerState)) {}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Recorder::timeZone() {
  // A TZ that is set but empty counts as unset.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz;
  std::error_code ec;
  // A /etc/localtime that is not a link, or is missing, sets ec and gives UTC; a link to
  // /usr/share/zoneinfo/Europe/Paris gives Europe/Paris, 9 being the length of "zoneinfo/".
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const size_t at = target.find("zoneinfo/");
  if (!ec && at != std::string::npos) return target.substr(at + 9);
  return "UTC";
}

bool Recorder::open(const std::string& path, uint64_t seed, uint64_t cardSize, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // O_TRUNC replaces an earlier recording. fd_ takes the result before the check, so on failure it
  // stays negative.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot write the recording " + path + ": " + std::strerror(errno);
    return false;
  }
  // The trace exists only once the file is open, and its presence is what the other calls test.
  trace_ = std::make_unique<host::FrameTrace>(traceText_);
  writeLine(
      "# okta-sim recording: the host line's frames (as the frame trace writes them),\n"
      "# the board clock at each request, the printer's and the card's state when\n"
      "# they change, and the paper printed in between, from a new board's power-on.\n"
      "# Play it again with: okta-host replay FILE --board NEW_DIR\n"
      "zone " +
      timeZone() + "\nseed " + std::to_string(seed) +
      (cardSize > 0 ? "\ncard-size " + std::to_string(cardSize) : std::string()));
  // On the first call hasClock_ is false and printer_ and card_ are empty, so the head always ends
  // with all three state lines.
  writeStateChanges();
  return true;
}

void Recorder::hostToDevice(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!trace_) return;
  trace_->hostToDevice(bytes);
  takeTraceLines(true);
}

void Recorder::deviceToHost(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!trace_) return;
  trace_->deviceToHost(bytes);
  takeTraceLines(false);
}

void Recorder::printed(const std::vector<PaperLine>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!trace_) return;
  std::string text;
  // The lines are joined by newlines without a final one, because writeLine adds it; an empty list
  // still writes one empty line.
  for (const PaperLine& line : lines) text += host::paperLine(line.laidOut()) + "\n";
  if (!text.empty()) text.pop_back();
  writeLine(text);
}

void Recorder::takeTraceLines(bool toDevice) {
  // The stream is taken whole and emptied, so each call sees only what the trace wrote since the
  // last one.
  const std::string text = traceText_.str();
  traceText_.str({});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still written as a line; start then passes the end and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    if (toDevice) writeStateChanges();
    writeLine(text.substr(start, end - start));
    start = end + 1;
  }
}

void Recorder::writeStateChanges() {
  const uint32_t now = board_.now();
  // The clock is written on the first call, and afterwards only when its value moved.
  if (!hasClock_ || now != clock_) writeLine(host::clockLine(now));
  hasClock_ = true;
  clock_ = now;
  std::string printer = printerState_();
  if (printer != "ok" && printer != "near-end" && printer != "out" && printer != "off") {
    printer = "ok";  // the printer answers ok to a state it does not know
  }
  if (printer != printer_) writeLine("printer " + printer);
  printer_ = printer;
  const std::string card = board_.exists(paths::kSdPartition) ? "in" : "out";
  if (card != card_) writeLine("card " + card);
  card_ = card;
}

void Recorder::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  // Short writes are resumed and EINTR is retried; any other error, or a write of 0, drops the
  // rest of the line without a report.
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace sim
