#include "serial/serial_port.h"

// termios2 lives in the kernel headers; <termios.h> would clash with them.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/env.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace rs {
namespace {

constexpr int kRates[] = {0,    50,   75,   110,  134,   150,   200,   300,    600,    1200,
                          1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

}  // namespace

SerialPort::SerialPort(std::string path, BaudRate rate) : path_(std::move(path)), baudRate_(rate) {}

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
  if (openState_ == 1) return;
  if (milliseconds < -1 || milliseconds > 25500) return;
  timeout_ = milliseconds;
}

bool SerialPort::open() {
  if (path_.empty()) return false;
  std::string device = platform::env().path(path_);
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_DSYNC | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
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

bool SerialPort::waitReadable(int milliseconds) const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

bool SerialPort::configureTermios() {
  termios2 tio{};
  ioctl(fd_, TCGETS2, &tio);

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

  tio.c_cflag &= ~(CRTSCTS | CBAUD | CBAUDEX);
  tio.c_cflag |= BOTHER | CREAD | CLOCAL;

  int rate;
  if (customRate_ == 0) {
    if (baudRate_ < 0 || baudRate_ > 19) {
      throw std::runtime_error(std::string("baudRate passed to ") +
                               "bool rs::SerialPort::configureTermios()" + " unrecognized.");
    }
    rate = kRates[baudRate_];
  } else {
    rate = numericRate_;
  }
  tio.c_ispeed = static_cast<speed_t>(rate);
  tio.c_ospeed = static_cast<speed_t>(rate);

  tio.c_oflag = 0;

  if (timeout_ == -1) {
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
  } else {
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = static_cast<cc_t>(timeout_ / 100);
  }

  tio.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);

  tio.c_lflag &= ~ICANON;
  if (echo_) {
    tio.c_lflag |= ECHO;
  } else {
    tio.c_lflag &= ~ECHO;
  }
  tio.c_lflag &= ~(ISIG | ECHOE | ECHONL);

  ioctl(fd_, TCSETS2, &tio);
  return true;
}

}  // namespace rs
