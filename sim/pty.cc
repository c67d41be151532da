#include "sim/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

Pty::Pty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m < 0) return;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    ::close(m);
    return;
  }
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return;
  }
  // Holding one slave descriptor means the master never sees a hang-up when
  // a program closes its end, so the line survives reconnections. Raw mode
  // from the start: a canonical, echoing line would bounce the device's own
  // replies back at it before any program has configured the line.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    ::close(m);
    return;
  }
  termios tio{};
  ::tcgetattr(s, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(s, TCSANOW, &tio);
  master_ = m;
  heldSlave_ = s;
  slavePath_ = name;
}

Pty::~Pty() {
  if (heldSlave_ >= 0) ::close(heldSlave_);
  if (master_ >= 0) ::close(master_);
}

bool replaceSymlink(const std::string& target, const std::string& linkPath) {
  ::unlink(linkPath.c_str());
  return ::symlink(target.c_str(), linkPath.c_str()) == 0;
}

}  // namespace sim
