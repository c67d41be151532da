/*
 * Connects one TCP client at a time to the host line's tty. start parses and binds the address and
 * starts a thread running serve, which accepts a client and hands it to carry. carry opens the
 * host line, copies bytes both ways until either side ends, and answers any further connection
 * with kBusy and closes it. The wake_ pipe breaks every poll: the destructor sets stop_, writes a
 * byte to it and joins the thread. After a client leaves, carry reads and drops what the line
 * sends for a while, so the next client starts clean.
 */
#include "sim/tcp_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "link/host_link.h"

namespace sim {

namespace {

// All of the bytes, or false when the other end is gone.
bool writeAll(int fd, const char* data, size_t n) {
  // Short writes are resumed and EINTR is retried; an error or a write of 0 gives false.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The host line as a serial program opens it: raw bytes, nothing left from
// before this client.
int openHostLine(const std::string& path) {
  // The line is opened again for each client. Any input already waiting is then flushed, so
  // nothing from before this client reaches it. CLOCAL ignores the modem lines.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  // When the line is not a terminal its settings are left as they are, and the descriptor is still
  // returned.
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  ::tcflush(fd, TCIFLUSH);
  return fd;
}

}  // namespace

bool parseTcpAddress(std::string_view address, std::string& host, int& port, std::string& error) {
  // The last colon splits the address, so an IPv6 literal keeps its colons: "::1:9100" gives host
  // ::1, port 9100, and ":9100" gives 127.0.0.1. A missing or empty port, a sign or a port above
  // 65535 is refused.
  const size_t colon = address.rfind(':');
  unsigned number = 0;
  const std::string_view digits =
      colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (colon == std::string_view::npos || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || number > 65535) {
    error = "give the TCP line as HOST:PORT (PORT from 0, any free port, to 65535), not '" +
            std::string(address) + "'";
    return false;
  }
  // This machine only, unless another address is given.
  host = colon == 0 ? std::string("127.0.0.1") : std::string(address.substr(0, colon));
  port = static_cast<int>(number);
  return true;
}

TcpLine::TcpLine(std::string hostTty) : hostTty_(std::move(hostTty)) {}

TcpLine::~TcpLine() {
  stop_ = true;
  // The byte wakes whichever poll the thread is in, serve's or carry's; the write's result does
  // not matter.
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  // The descriptors are closed only after the join, so the thread never polls a closed one.
  for (const int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool TcpLine::start(const std::string& address, std::string& listening, std::string& error) {
  std::string host;
  int port = 0;
  if (!parseTcpAddress(address, host, port, error)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV because the service is digits. Port 0 leaves the choice to the kernel, and the
  // chosen port is read back below.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "the TCP line cannot listen on " + address + ": " + ::gai_strerror(rc);
    return false;
  }
  int fd = -1;
  int lastError = 0;
  // The first address that binds and listens is kept; if none does, the error of the last failure
  // is reported.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
      lastError = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    error = "the TCP line cannot listen on " + address + ": " + std::strerror(lastError);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  char name[INET6_ADDRSTRLEN] = "";
  int boundPort = 0;
  if (bound.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, name, sizeof name);
    boundPort = ntohs(in6->sin6_port);
    listening = "[" + std::string(name) + "]:" + std::to_string(boundPort);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &in->sin_addr, name, sizeof name);
    boundPort = ntohs(in->sin_port);
    listening = std::string(name) + ":" + std::to_string(boundPort);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    error = "the TCP line cannot start: " + std::string(std::strerror(errno));
    return false;
  }
  listen_ = fd;
  // The thread starts last, because serve reads listen_ and wake_.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void TcpLine::serve() {
  while (!stop_) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends serve, without reading stop_.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // A client is served inline on this thread, so no other connection is accepted here until
    // carry returns. TCP_NODELAY sends small frames at once.
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    carry(client);
    ::close(client);
  }
}

void TcpLine::refuse() {
  const int other = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (other < 0) return;
  writeAll(other, kBusy.data(), kBusy.size());
  ::close(other);
}

void TcpLine::carry(int client) {
  const int line = openHostLine(hostTty_);
  // When the host line cannot be opened, serve closes the client at once.
  if (line < 0) return;
  char buffer[4096];
  bool clientLeft = false;
  for (;;) {
    pollfd fds[4] = {
        {client, POLLIN, 0}, {line, POLLIN, 0}, {listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake leaves clientLeft false, so there is no settling wait.
    if (fds[3].revents != 0) break;
    // The client's own end first: a client that left frees the line for
    // the one that may be waiting.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the client closed its end. A failed write to the line ends carry the
      // same way, with the settling wait.
      if (n <= 0 || !writeAll(line, buffer, static_cast<size_t>(n))) {
        clientLeft = true;
        break;
      }
    }
    if (fds[2].revents & POLLIN) refuse();
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(line, buffer, sizeof buffer);
      // A line read of 0 or less is ignored here. A client that can no longer be written to ends
      // carry without the settling wait.
      if (n > 0 && !writeAll(client, buffer, static_cast<size_t>(n))) break;
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      break;  // the host line is gone: okta-sim is ending
    }
  }
  // A client that left in the middle of a frame: the device drops the part
  // it has after its inter-byte time-out and answers it with a link error.
  // Both are over before the next client is served, so that its first frame
  // does not continue that one's and its first answer is its own.
  if (clientLeft) {
    // Three times the device's inter-byte time-out leaves room for the drop and for its link-error
    // answer.
    constexpr int kSettleMs = 3 * HostLink::kInterByteTimeoutMs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{line, POLLIN, 0};
      // The window is fixed from when the client left and reads do not extend it. Everything the
      // line sends in it is dropped, and a line quiet until the end, or a failed read, stops the
      // loop.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::read(line, buffer, sizeof buffer) <= 0) break;
    }
  }
  ::close(line);
}

}  // namespace sim
