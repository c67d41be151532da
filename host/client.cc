#include "host/client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace host {

Client::~Client() {
  close();
}

bool Client::open(const std::string& ttyPath) {
  close();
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
  return true;
}

bool Client::readBody(Bytes& body, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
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
    reader_.feed(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

bool Client::readReply(Reply& out, int timeoutMs) {
  Bytes body;
  return readBody(body, timeoutMs) && parseReplyBody(body, out);
}

bool Client::request(uint8_t command, uint32_t id, std::string_view parameters, Reply& out,
                     int timeoutMs) {
  return send(encodeRequest(command, id, parameters)) && readReply(out, timeoutMs);
}

bool Client::enq(Reply& out, int timeoutMs) {
  return send(std::string_view(&kEnq, 1)) && readReply(out, timeoutMs);
}

}  // namespace host
