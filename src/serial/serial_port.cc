/*
 * Opens a serial character device and drives it as a raw line through terminal ioctls. Every
 * setting lives in a field, and configureTermios turns all of them into one record: a termios2
 * record applied with TCSETS2, or, where TCGETS2 is refused, the classic record applied with
 * TCSETS. While the port is open, each setter except setTimeout applies the whole record again.
 * open configures the line before it marks the port open. Every ioctl goes through the virtual
 * control.
 */
#include "serial/serial_port.h"

// termios2 lives in the kernel headers; <termios.h> would clash with them.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "platform/env.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace rs {
namespace {

// Indexed by the BaudRate enumerator, so this table must follow the enum's order: BAUD_9600 is 13,
// and kRates[13] is 9600.
constexpr int kRates[] = {0,    50,   75,   110,  134,   150,   200,   300,    600,    1200,
                          1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

// The rates the classic call can set, with their codes.
constexpr std::pair<int, tcflag_t> kClassicRates[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},        {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},        {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

static_assert(offsetof(termios2, c_cc) == offsetof(termios, c_cc) &&
                  sizeof(termios) <= sizeof(termios2),
              "TCGETS and TCSETS read and write the first part of termios2");

// Without termios2 a rate of the table becomes its code, for output and
// input alike (an input code of 0 follows the output). Any other rate cannot
// be said: the line keeps the speed bits it was read with rather than
// dropping to B0, which hangs the line up.
void setClassicRate(termios2& tio, int rate) {
  for (const auto& [value, code] : kClassicRates) {
    if (value == rate) {
      tio.c_cflag &= ~(CBAUD | CIBAUD);
      tio.c_cflag |= code;
      return;
    }
  }
}

}  // namespace

SerialPort::SerialPort(std::string path, BaudRate rate) : path_(std::move(path)), baudRate_(rate) {}

// customRate_ of 1 makes configureTermios take numericRate_ and ignore baudRate_; whichever rate
// setter ran last decides.
SerialPort::SerialPort(std::string path, int numericRate)
    : path_(std::move(path)), customRate_(1), numericRate_(numericRate) {}

SerialPort::SerialPort(std::string path, BaudRate rate, int dataBits, int parity, int stopBits)
    : path_(std::move(path)),
      baudRate_(rate),
      dataBits_(dataBits),
      parity_(parity),
      stopBits_(stopBits) {}

SerialPort::~SerialPort() {
  close();
}

void SerialPort::setBaudRate(BaudRate rate) {
  baudRate_ = rate;
  customRate_ = 0;
  if (isOpen()) configureTermios();
}

void SerialPort::setNumericRate(int rate) {
  numericRate_ = rate;
  customRate_ = 1;
  if (isOpen()) configureTermios();
}

void SerialPort::setDataBits(int dataBits) {
  dataBits_ = dataBits;
  if (isOpen()) configureTermios();
}

void SerialPort::setParity(int parity) {
  parity_ = parity;
  if (isOpen()) configureTermios();
}

void SerialPort::setStopBits(int stopBits) {
  stopBits_ = stopBits;
  if (isOpen()) configureTermios();
}

void SerialPort::setEcho(bool echo) {
  echo_ = echo;
  if (isOpen()) configureTermios();
}

void SerialPort::setTimeout(int milliseconds) {
  // The timeout only reaches VMIN/VTIME when the line is configured, and this setter does not
  // reconfigure. Out-of-range values are dropped silently. The upper bound keeps VTIME in range:
  // 25500 / 100 = 255, the largest value cc_t holds.
  if (openState_ == 1) return;
  if (milliseconds < -1 || milliseconds > 25500) return;
  timeout_ = milliseconds;
}

bool SerialPort::open() {
  if (path_.empty()) return false;
  std::string device = platform::env().path(path_);
  // O_NOCTTY keeps the device from becoming the process's controlling terminal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_DSYNC | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  // On failure the descriptor is closed and openState_ stays 0, so a refused configuration leaves
  // the port fully closed.
  if (!configureTermios()) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  openState_ = 1;
  return true;
}

void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  openState_ = 0;
}

bool SerialPort::isOpen() const {
  return openState_ == 1 && fd_ > 0;
}

int SerialPort::read(std::string& buffer, int maxBytes) {
  // With VMIN 0, a read that reaches the VTIME limit with no byte returns 0, and the caller's
  // buffer is kept. A maxBytes of 0 also returns 0.
  if (fd_ < 0 || maxBytes < 0) return -1;
  std::string chunk(static_cast<size_t>(maxBytes), '\0');
  ssize_t n = ::read(fd_, chunk.data(), chunk.size());
  if (n < 0) return -1;
  if (n > 0) {
    chunk.resize(static_cast<size_t>(n));
    buffer = std::move(chunk);
  }
  return static_cast<int>(n);
}

int SerialPort::write(const std::string& bytes) {
  if (!isOpen()) return -1;
  return static_cast<int>(::write(fd_, bytes.data(), bytes.size()));
}

bool SerialPort::drain() {
  if (!isOpen()) return false;
  // TCSBRK with a non-zero argument sends no break: it only waits for the
  // output to drain, which is what tcdrain does.
  int r;
  do {
    // The argument 1 is passed as a pointer value, not an address. The call is retried while a
    // signal interrupts it.
    r = control(TCSBRK, reinterpret_cast<void*>(1));
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

bool SerialPort::discardInput() {
  if (!isOpen()) return false;
  return control(TCFLSH, reinterpret_cast<void*>(TCIFLUSH)) == 0;
}

bool SerialPort::waitReadable(int milliseconds) const {
  if (fd_ < 0) return false;
  // A timeout of -1 makes poll wait with no limit. A result of 0 means the time passed with
  // nothing to read.
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

int SerialPort::control(unsigned long request, void* argument) {
  return ioctl(fd_, request, argument);
}

bool SerialPort::configureTermios() {
  int rate;
  if (customRate_ == 0) {
    // The bounds are the 20 entries of kRates. Other bad settings return false, but this one
    // throws.
    if (baudRate_ < 0 || baudRate_ > 19) {
      throw std::runtime_error(std::string("baudRate passed to ") +
                               "bool rs::SerialPort::configureTermios()" + " unrecognized.");
    }
    rate = kRates[baudRate_];
  } else {
    rate = numericRate_;
  }

  // The classic record is the first part of termios2 (the four flag words,
  // the line discipline and the control characters), so one record serves
  // both calls; TCGETS leaves the two speed words as they were.
  termios2 tio{};
  bool classic = false;
  if (control(TCGETS2, &tio) != 0) {
    if (control(TCGETS, &tio) != 0) return false;
    classic = true;
  }

  // Each switch rejects unknown codes before any set call, so an invalid dataBits, parity or
  // stopBits leaves the device unchanged and makes open fail.
  tio.c_cflag &= ~CSIZE;
  switch (dataBits_) {
    case 0:
      tio.c_cflag |= CS5;
      break;
    case 1:
      tio.c_cflag |= CS6;
      break;
    case 2:
      tio.c_cflag |= CS7;
      break;
    case 3:
      tio.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (parity_) {
    case 0:
      tio.c_cflag &= ~PARENB;
      break;
    case 1:
      tio.c_cflag |= PARENB;
      tio.c_cflag &= ~PARODD;
      break;
    case 2:
      tio.c_cflag |= PARENB | PARODD;
      break;
    default:
      return false;
  }
  switch (stopBits_) {
    case 0:
      tio.c_cflag &= ~CSTOPB;
      break;
    case 1:
      tio.c_cflag |= CSTOPB;
      break;
    default:
      return false;
  }

  // No RTS/CTS flow control. CLOCAL ignores the modem-status lines, and CREAD enables the
  // receiver.
  tio.c_cflag &= ~CRTSCTS;
  tio.c_cflag |= CREAD | CLOCAL;

  // Output processing is off, so bytes, newlines included, are sent unchanged.
  tio.c_oflag = 0;

  if (timeout_ == -1) {
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
  } else {
    // VTIME counts tenths of a second and the division truncates. 250 ms becomes 2, that is 200
    // ms. Anything under 100 becomes 0, which with VMIN 0 makes read return at once.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = static_cast<cc_t>(timeout_ / 100);
  }

  // Bytes reach read unchanged: no CR/LF mapping, no XON/XOFF, no stripping of the eighth bit, and
  // no break handling.
  tio.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);

  // Non-canonical mode makes VMIN/VTIME, not line endings, decide when read returns.
  tio.c_lflag &= ~ICANON;
  if (echo_) {
    tio.c_lflag |= ECHO;
  } else {
    tio.c_lflag &= ~ECHO;
  }
  tio.c_lflag &= ~(ISIG | ECHOE | ECHONL);

  if (classic) {
    setClassicRate(tio, rate);
    return control(TCSETS, &tio) == 0;
  }

  // BOTHER makes the kernel take c_ispeed/c_ospeed as plain integers, so a rate outside every Bxxx
  // code, for example 250000, can be set.
  tio.c_cflag &= ~(CBAUD | CBAUDEX);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = static_cast<speed_t>(rate);
  tio.c_ospeed = static_cast<speed_t>(rate);
  return control(TCSETS2, &tio) == 0;
}

}  // namespace rs
