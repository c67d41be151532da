#include "host/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string_view>

#include "host/frame_trace.h"
#include "host/link_names.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// The codes the link sends with id 0 when it could not read a frame: no
// port or no result (8), bad CRC (9), bad length (11), no start byte (12).
bool isLinkError(uint8_t code) {
  return code == 8 || code == 9 || code == 11 || code == 12;
}

std::string describe(const Reply& reply) {
  return "code " + std::to_string(reply.code) + " (" + codeMeaning(reply.code) + ") id " +
         (reply.hasId ? std::to_string(reply.id) : "-");
}

std::string waitingFor(bool hasId, uint32_t id) {
  return hasId && id != 0 ? "request id " + std::to_string(id) : "request with no id";
}

constexpr std::string_view kTcpScheme = "tcp://";

// A connected socket to HOST:PORT, without Nagle's delay (frames are small
// and each waits for its answer); -1 with errno set when none.
int connectTcp(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    errno = EINVAL;
    return -1;
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found) != 0) {
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

Client::Client() : log_(&std::cerr) {}

Client::~Client() {
  close();
}

bool Client::open(const std::string& ttyPath) {
  close();
  if (ttyPath.starts_with(kTcpScheme)) {
    const int fd = connectTcp(ttyPath.substr(kTcpScheme.size()));
    if (fd < 0) return false;
    fd_ = fd;
    reader_ = FrameReader();
    return true;
  }
  int fd = ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  // Whatever an earlier session left on the line is not an answer to us.
  ::tcflush(fd, TCIFLUSH);
  fd_ = fd;
  reader_ = FrameReader();
  return true;
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (trace_ != nullptr) trace_->hostToDevice(bytes);
  return true;
}

void Client::discardInput(const char* before) {
  // What has already arrived is read rather than only flushed, so that the
  // trace and the log show what was dropped; the flush takes the rest.
  char chunk[4096];
  for (int reads = 0; reads < 16; ++reads) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    const std::string_view bytes(chunk, static_cast<size_t>(n));
    if (trace_ != nullptr) trace_->deviceToHost(bytes);
    reader_.feed(bytes);
  }
  ::tcflush(fd_, TCIFLUSH);
  Bytes body;
  for (auto s = reader_.next(body); s != FrameReader::Status::NeedMore; s = reader_.next(body)) {
    Reply stale;
    if (s == FrameReader::Status::Frame && parseReplyBody(body, stale) && log_ != nullptr) {
      *log_ << "discarded a reply left on the line before the " << before << ": " << describe(stale)
            << "\n";
    }
  }
  reader_ = FrameReader();
}

bool Client::readBodyUntil(Bytes& body, Deadline deadline) {
  for (;;) {
    // Frames with a bad CRC or length are skipped; the next valid one counts.
    for (auto s = reader_.next(body); s != FrameReader::Status::NeedMore; s = reader_.next(body)) {
      if (s == FrameReader::Status::Frame) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const std::string_view bytes(chunk, static_cast<size_t>(n));
    if (trace_ != nullptr) trace_->deviceToHost(bytes);
    reader_.feed(bytes);
  }
}

bool Client::readBody(Bytes& body, int timeoutMs) {
  return readBodyUntil(body, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool Client::readReply(Reply& out, int timeoutMs) {
  Bytes body;
  return readBody(body, timeoutMs) && parseReplyBody(body, out);
}

bool Client::readAnswer(bool hasId, uint32_t id, Reply& out, Deadline deadline) {
  const uint32_t expected = hasId ? id : 0;
  Bytes body;
  while (readBodyUntil(body, deadline)) {
    if (!parseReplyBody(body, out)) continue;
    // A body of the code alone (a reply too long to send) carries no id to
    // compare. Id 0 is never one the device assigns: only a link error
    // with it answers our frame.
    if (!out.hasId) return true;
    if (out.id == 0 ? isLinkError(out.code) : expected == 0 || out.id == expected) return true;
    if (log_ != nullptr) {
      *log_ << "stale reply skipped: " << describe(out) << " while waiting for the "
            << waitingFor(hasId, id) << "\n";
    }
  }
  return false;
}

bool Client::requestBody(std::string_view body, Reply& out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool hasId = body.size() >= 5;
  const uint32_t id = hasId ? le::getU32(body, 1) : 0;
  discardInput(waitingFor(hasId, id).c_str());
  return send(encodeFrame(body)) && readAnswer(hasId, id, out, deadline);
}

bool Client::request(uint8_t command, uint32_t id, std::string_view parameters, Reply& out,
                     int timeoutMs) {
  Bytes body(1, static_cast<char>(command));
  le::putU32(body, id);
  body.append(parameters);
  return requestBody(body, out, timeoutMs);
}

bool Client::enq(Reply& out, int timeoutMs) {
  discardInput("ENQ");
  return send(std::string_view(&kEnq, 1)) && readReply(out, timeoutMs);
}

}  // namespace host
