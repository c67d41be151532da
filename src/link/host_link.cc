/*
 * Serves the host's request frames one at a time on a HostLine and answers each with a reply
 * frame. A request is a start byte, a little-endian u16 body length, the body (command byte, then
 * data) and a u16 CRC over the length and body. Direct commands are answered here and every other
 * command goes through the core queue. The last reply sent is kept, so an ENQ byte met while
 * hunting for a start byte gets it again.
 */
#include "link/host_link.h"

#include <cstdio>
#include <utility>

#include "core/result_codes.h"
#include "link/direct_commands.h"
#include "platform/env.h"
#include "platform/log.h"

HostLink::HostLink(std::string devicePath)
    : HostLink(std::make_unique<SerialHostLine>(std::move(devicePath))) {}

HostLink::HostLink(std::unique_ptr<HostLine> line)
    : line_(std::move(line)),
      queue_(std::make_unique<CoreQueue>()),
      crc_(std::make_unique<Crc16Table>()) {}

HostLink::~HostLink() {
  if (line_) line_->close();
}

void HostLink::setSleeper(std::function<void(unsigned)> sleeper) {
  sleeper_ = std::move(sleeper);
}

// A sleeper installed by setSleeper replaces the platform sleep for every reply and refusal pause.
void HostLink::pause(unsigned milliseconds) {
  if (sleeper_) {
    sleeper_(milliseconds);
  } else {
    platform::sleepMs(milliseconds);
  }
}

void HostLink::run() {
  // Until a real reply is sent, an ENQ is answered with kNotFound.
  lastReply_ = CoreApiResult(rc::kNotFound);
  stopRequested_ = false;
  // The host line is reported as served only when the line opens.
  if (line_ && line_->open()) platform::env().hostLineServed();
  for (;;) {
    if (stopRequested_) {
      if (line_) line_->close();
      return;
    }
    if (!line_) return;
    serveFrame();
  }
}

void HostLink::serveFrame() {
  CoreTransaction transaction;
  const int r = readFrame(transaction);
  if (r != 0) {
    sendRefusal(r);
    return;
  }
  CoreApiResult result;
  // A false return from handle is answered with kNoResult.
  if (!handle(transaction, result)) result = CoreApiResult(rc::kNoResult);
  pause(kReplyPauseMs);
  sendReply(result);
}

void HostLink::sendRefusal(int reason) {
  pause(kRefusalPauseMs);
  sendReply(CoreApiResult(static_cast<uint32_t>(reason)));
}

// An empty partial falls back to buffer_, which holds the last bytes read from the line.
std::string HostLink::dump(const Bytes& partial) const {
  const Bytes& shown = partial.empty() ? buffer_ : partial;
  return shown.empty() ? "EMPTY BUF" : toHex(shown);
}

void HostLink::logError(int reason, const std::string& rest) {
  platform::logLine("read " + std::to_string(reason) + " " + rest);
}

// Fails when no byte comes within kInterByteTimeoutMs or a read fails; out keeps the bytes already
// taken.
bool HostLink::readRest(Bytes& out, size_t need) {
  out.clear();
  // A USB serial gadget delivers a frame in packets, so the rest of a frame
  // may still be on its way: wait for it as long as bytes keep coming.
  while (out.size() < need) {
    if (!line_->waitReadable(kInterByteTimeoutMs)) return false;
    Bytes chunk;
    // Only the missing count is asked for, so bytes of the next frame stay on the line.
    int n = line_->read(chunk, static_cast<int>(need - out.size()));
    if (n <= 0) return false;
    buffer_ = chunk;
    out += chunk;
  }
  return true;
}

int HostLink::readFrame(CoreTransaction& transaction) {
  transaction.setId(0);
  if (!line_) return rc::kNoResult;

  // Bytes before the start byte are logged with the time and dropped, one at a time.
  int n = line_->read(buffer_, 1);
  while (n == 1 && buffer_[0] != kStartByte) {
    char line[32];
    std::snprintf(line, sizeof line, "<< %x ",
                  static_cast<unsigned>(static_cast<uint8_t>(buffer_[0])));
    platform::logLine(line + std::to_string(platform::env().now()));
    if (buffer_[0] == kEnq) sendReply(lastReply_);
    n = line_->read(buffer_, 1);
  }
  if (n != 1) {
    logError(104, dump({}));
    return rc::kNoStartByte;
  }

  Bytes lengthBytes;
  if (!readRest(lengthBytes, 2)) {
    logError(110, dump(lengthBytes));
    return rc::kBadLength;
  }
  // The length covers the command byte and data but not the CRC: a length of 3 reads 5 more bytes,
  // that is the command, 2 data bytes and 2 CRC bytes.
  const size_t length = le::getU16(lengthBytes, 0);
  if (length > kMaxRequestBody) {
    logError(117, dump(lengthBytes) + " " + std::to_string(length));
    return rc::kBadLength;
  }
  if (length == 0) {
    // A frame without a command code is a framing error. Its CRC bytes are
    // taken off the line so that they are not read as noise.
    Bytes crcBytes;
    readRest(crcBytes, 2);
    logError(117, toHex(lengthBytes) + " 0");
    return rc::kBadLength;
  }

  Bytes rest;
  if (!readRest(rest, length + 2)) {
    logError(124, " " + std::to_string(length) + " " + dump(rest));
    return rc::kBadLength;
  }

  // The CRC of the length bytes is continued over the body, so the start byte is left out.
  const uint16_t expected =
      crc_->update(crc_->compute(lengthBytes), std::string_view(rest).substr(0, length));
  if (le::getU16(rest, length) != expected) return rc::kCrcMismatch;

  transaction.setCommand(static_cast<uint8_t>(rest[0]));
  transaction.setData(rest.substr(1, length - 1));
  // Frames that fail keep the id 0 set on entry.
  transaction.computeId();
  return 0;
}

bool HostLink::handle(const CoreTransaction& transaction, CoreApiResult& result) {
  if (serveDirectCommand(transaction, result, *queue_)) {
    // The id is set here because serveDirectCommand leaves it to the caller.
    result.setId(transaction.id());
    return true;
  }
  return queue_->exec(transaction, result);
}

Bytes HostLink::encodeReply(const CoreApiResult& result, const Crc16Table& crc) {
  Bytes body;
  // An oversized result is replaced by a body holding only the kBadLength code.
  if (4 + result.data().size() > kMaxReplyPayload) {
    body.push_back(static_cast<char>(rc::kBadLength));
  } else {
    // Only the low byte of the result code goes on the wire.
    body.push_back(static_cast<char>(result.code() & 0xFF));
    body += result.wireForm();
  }
  Bytes frame;
  frame.push_back(kStartByte);
  le::putU16(frame, static_cast<uint16_t>(body.size()));
  frame += body;
  // The CRC covers everything after the start byte: the length and the body.
  le::putU16(frame, crc.compute(std::string_view(frame).substr(1)));
  return frame;
}

void HostLink::sendReply(const CoreApiResult& result) {
  // The reply is kept even without a line, for a later ENQ.
  lastReply_ = result;
  if (line_) line_->write(encodeReply(result, *crc_));
}
