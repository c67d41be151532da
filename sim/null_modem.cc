#include "sim/null_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "host/frame_trace.h"

namespace sim {
namespace {

using TraceFn = void (host::FrameTrace::*)(std::string_view);

// Moves what is readable on `from` to `to` (or drops it when `deliver` is
// false), showing it to the trace and the tap if there are; false when
// `from` is gone.
bool pass(int from, int to, host::FrameTrace* trace, TraceFn direction, const NullModem::Tap& tap,
          bool deliver = true) {
  char buf[4096];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EIO;
  if (n == 0) return true;
  if (trace != nullptr) (trace->*direction)(std::string_view(buf, static_cast<size_t>(n)));
  if (tap) tap(std::string_view(buf, static_cast<size_t>(n)));
  if (!deliver) return true;
  ssize_t done = 0;
  while (done < n) {
    ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Nobody drains the other end: like a real line, the bytes are lost
        // rather than stalling the other direction.
        pollfd p{to, POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0) continue;
        return true;
      }
      return false;
    }
    done += w;
  }
  return true;
}

}  // namespace

NullModem::NullModem() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

NullModem::~NullModem() {
  stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void NullModem::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { relay(); });
}

void NullModem::stop() {
  if (!thread_.joinable()) return;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
}

void NullModem::setDeviceOn(bool on) {
  if (on) {
    // What reached the device's end before its power went.
    const int fd = ::open(device_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::tcflush(fd, TCIFLUSH);
      ::close(fd);
    }
  }
  deviceOn_ = on;
}

void NullModem::relay() {
  for (;;) {
    pollfd p[3] = {
        {device_.master(), POLLIN, 0}, {host_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents) return;
    if ((p[0].revents & POLLIN) && !pass(device_.master(), host_.master(), trace_,
                                         &host::FrameTrace::deviceToHost, toHostTap_)) {
      return;
    }
    if ((p[1].revents & POLLIN) &&
        !pass(host_.master(), device_.master(), trace_, &host::FrameTrace::hostToDevice,
              toDeviceTap_, deviceOn_.load())) {
      return;
    }
  }
}

}  // namespace sim
