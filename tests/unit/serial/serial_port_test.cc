// rs::SerialPort on real pseudo-terminals: the test keeps the master end and
// plays the other side of the line.
#include "serial/serial_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/pty.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

// The speeds a Bxxx code stands for, to read a line set through the classic call.
constexpr std::pair<tcflag_t, speed_t> kCodes[] = {
    {B0, 0},         {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};

speed_t speedOfCode(tcflag_t code) {
  for (auto [c, speed] : kCodes) {
    if (c == code) return speed;
  }
  ADD_FAILURE() << "speed code 0x" << std::hex << code << " not in the test's table";
  return 0;
}

// True where the kernel (or the emulator) answers termios2 on this line;
// qemu-user refuses it.
bool hasTermios2(int fd) {
  termios2 tio{};
  return ioctl(fd, TCGETS2, &tio) == 0;
}

// The line's settings as the port left them: through termios2 where it is
// answered, else through the classic call like the port itself, with the
// speeds decoded from the Bxxx codes. A line that answers neither fails the
// test.
termios2 settingsOf(const rs::SerialPort& port) {
  termios2 tio{};
  if (ioctl(port.descriptor(), TCGETS2, &tio) == 0) return tio;
  tio = termios2{};
  if (ioctl(port.descriptor(), TCGETS, &tio) != 0) {
    ADD_FAILURE() << "neither TCGETS2 nor TCGETS reads the line: " << std::strerror(errno);
    return tio;
  }
  tio.c_ospeed = speedOfCode(tio.c_cflag & CBAUD);
  const tcflag_t input = (tio.c_cflag & CIBAUD) >> IBSHIFT;
  tio.c_ispeed = input == 0 ? tio.c_ospeed : speedOfCode(input);
  return tio;
}

// Puts the line back to a cooked terminal's settings through the classic
// call, so that only the port can have made it raw.
void cookLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  termios tio{};
  ASSERT_EQ(ioctl(fd, TCGETS, &tio), 0) << std::strerror(errno);
  tio.c_iflag |= ICRNL | IXON | BRKINT;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG | ECHOE;
  tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  EXPECT_EQ(ioctl(fd, TCSETS, &tio), 0) << std::strerror(errno);
  ::close(fd);
}

// A port on a kernel without termios2: the two calls are refused the way
// qemu-user refuses them, everything else reaches the real line.
class ClassicOnlyPort : public rs::SerialPort {
 public:
  using rs::SerialPort::SerialPort;
  int refused = 0;

 protected:
  int control(unsigned long request, void* argument) override {
    if (request == TCGETS2 || request == TCSETS2) {
      ++refused;
      errno = ENOTTY;
      return -1;
    }
    return rs::SerialPort::control(request, argument);
  }
};

void writeMaster(const sim::Pty& pty, const std::string& bytes) {
  ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(SerialPort, OpensRawEightBitsNoParityOneStopBit) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_57600);
  ASSERT_TRUE(port.open());
  EXPECT_TRUE(port.isOpen());
  termios2 tio = settingsOf(port);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  if (hasTermios2(port.descriptor())) {
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  } else {
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(B57600));
  }
  EXPECT_TRUE(tio.c_cflag & CREAD);
  EXPECT_TRUE(tio.c_cflag & CLOCAL);
  EXPECT_EQ(tio.c_ospeed, 57600u);
  EXPECT_EQ(tio.c_ispeed, 57600u);
  EXPECT_EQ(tio.c_oflag, 0u);
  EXPECT_FALSE(tio.c_iflag &
               (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG | ECHOE | ECHONL));
  // Blocking reads by default: at least one byte.
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// A pty forces eight data bits without parity whatever it is told, so only
// the stop bits of the character format can be seen on one.
class SerialPortStopBits : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(SerialPortStopBits, AreApplied) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_9600, 3, 0, GetParam().first);
  ASSERT_TRUE(port.open());
  EXPECT_EQ(bool(settingsOf(port).c_cflag & CSTOPB), GetParam().second);
  EXPECT_EQ(settingsOf(port).c_ospeed, 9600u);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, SerialPortStopBits,
                         ::testing::Values(std::pair{0, false}, std::pair{1, true}));

TEST(SerialPort, RefusesInvalidCharacterFormat) {
  sim::Pty pty;
  for (auto [dataBits, parity, stopBits] : {std::tuple{4, 0, 0}, {3, 3, 0}, {3, 0, 2}}) {
    rs::SerialPort port(pty.slavePath(), rs::BAUD_9600, dataBits, parity, stopBits);
    EXPECT_FALSE(port.open()) << dataBits << parity << stopBits;
    EXPECT_FALSE(port.isOpen());
  }
}

TEST(SerialPort, UnknownBaudRateRaises) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), static_cast<rs::BaudRate>(20));
  try {
    port.open();
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "baudRate passed to bool rs::SerialPort::configureTermios() unrecognized.");
  }
}

TEST(SerialPort, NumericRateAndRateChangeWhileOpen) {
  sim::Pty pty;
  if (!hasTermios2(pty.master())) {
    GTEST_SKIP() << "no termios2 on this line (as under qemu-user): a rate outside the "
                    "Bxxx table cannot be set";
  }
  rs::SerialPort port(pty.slavePath(), 250000);
  ASSERT_TRUE(port.open());
  EXPECT_EQ(settingsOf(port).c_ospeed, 250000u);
  port.setBaudRate(rs::BAUD_115200);  // value 17, applied at once
  EXPECT_EQ(settingsOf(port).c_ospeed, 115200u);
  EXPECT_EQ(settingsOf(port).c_ispeed, 115200u);
}

TEST(SerialPort, TimeoutOf200msGivesVtime2AndAnEmptyReadKeepsTheBuffer) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_57600);
  port.setTimeout(200);
  ASSERT_TRUE(port.open());
  termios2 tio = settingsOf(port);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 2);
  std::string buffer = "kept";
  EXPECT_EQ(port.read(buffer, 10), 0);
  EXPECT_EQ(buffer, "kept");
}

TEST(SerialPort, TimeoutsOutsideTheRangeOrWhileOpenAreIgnored) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_57600);
  port.setTimeout(300);
  port.setTimeout(25501);
  port.setTimeout(-2);
  EXPECT_EQ(port.timeout(), 300);
  port.setTimeout(25500);
  EXPECT_EQ(port.timeout(), 25500);
  port.setTimeout(50);
  ASSERT_TRUE(port.open());
  port.setTimeout(-1);
  EXPECT_EQ(port.timeout(), 50);
  // Below 100 ms the line returns at once.
  EXPECT_EQ(settingsOf(port).c_cc[VTIME], 0);
  EXPECT_EQ(settingsOf(port).c_cc[VMIN], 0);
}

TEST(SerialPort, EchoSetWhileClosedIsAppliedAtOpen) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_57600);
  port.setEcho(true);
  ASSERT_TRUE(port.open());
  EXPECT_TRUE(settingsOf(port).c_lflag & ECHO);
  port.setEcho(false);
  EXPECT_FALSE(settingsOf(port).c_lflag & ECHO);
}

TEST(SerialPort, ReadReturnsWhatArrivedInOneCall) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_115200);
  ASSERT_TRUE(port.open());
  writeMaster(pty, "A");
  std::string buffer = "previous";
  EXPECT_EQ(port.read(buffer, 2), 1);
  EXPECT_EQ(buffer, "A");

  EXPECT_EQ(port.write("ping"), 4);
  char got[8] = {};
  ::usleep(10000);
  EXPECT_EQ(::read(pty.master(), got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}

TEST(SerialPort, DiscardInputDropsWhatArrivedAndDrainWaitsForTheOutput) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_115200);
  EXPECT_FALSE(port.drain());
  EXPECT_FALSE(port.discardInput());
  ASSERT_TRUE(port.open());
  writeMaster(pty, "stale");
  ASSERT_TRUE(port.waitReadable(1000));
  EXPECT_TRUE(port.discardInput());
  EXPECT_FALSE(port.waitReadable(50));

  EXPECT_EQ(port.write("ping"), 4);
  EXPECT_TRUE(port.drain());
  pollfd p{pty.master(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  char got[8] = {};
  EXPECT_EQ(::read(pty.master(), got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}

// Where termios2 is refused, the line is still made raw, with the
// character format, VMIN/VTIME and a rate of the table, through the classic
// call; a rate outside the table keeps the line's speed instead of B0.
TEST(SerialPort, WithoutTermios2TheClassicCallMakesTheLineRaw) {
  sim::Pty pty;
  cookLine(pty.slavePath());
  ClassicOnlyPort port(pty.slavePath(), rs::BAUD_115200, 3, 0, 1);
  port.setTimeout(200);
  ASSERT_TRUE(port.open());
  EXPECT_GT(port.refused, 0);
  termios classic{};
  ASSERT_EQ(ioctl(port.descriptor(), TCGETS, &classic), 0) << std::strerror(errno);
  EXPECT_EQ(classic.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
  EXPECT_EQ(classic.c_cflag & CIBAUD, 0u);  // input follows output
  EXPECT_EQ(classic.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(classic.c_cflag & CSTOPB);
  EXPECT_FALSE(classic.c_cflag & (PARENB | CRTSCTS));
  EXPECT_TRUE(classic.c_cflag & CREAD);
  EXPECT_TRUE(classic.c_cflag & CLOCAL);
  EXPECT_EQ(classic.c_oflag, 0u);
  EXPECT_FALSE(classic.c_iflag &
               (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF));
  EXPECT_FALSE(classic.c_lflag & (ICANON | ECHO | ISIG | ECHOE | ECHONL));
  EXPECT_EQ(classic.c_cc[VMIN], 0);
  EXPECT_EQ(classic.c_cc[VTIME], 2);

  // The line really is raw: a carriage return and a ^C arrive as bytes.
  writeMaster(pty, "\r\x03");
  std::string buffer;
  ASSERT_EQ(port.read(buffer, 4), 2);
  EXPECT_EQ(buffer, "\r\x03");

  port.setNumericRate(250000);
  ASSERT_EQ(ioctl(port.descriptor(), TCGETS, &classic), 0);
  EXPECT_EQ(classic.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
  port.setBaudRate(rs::BAUD_9600);
  ASSERT_EQ(ioctl(port.descriptor(), TCGETS, &classic), 0);
  EXPECT_EQ(classic.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
}

TEST(SerialPort, MissingDeviceStaysClosed) {
  rs::SerialPort port("/dev/okta-no-such-line", rs::BAUD_115200);
  EXPECT_FALSE(port.open());
  EXPECT_FALSE(port.isOpen());
  std::string buffer = "kept";
  EXPECT_EQ(port.read(buffer, 1), -1);
  EXPECT_EQ(buffer, "kept");
  EXPECT_EQ(port.write("x"), -1);
  rs::SerialPort unnamed("", rs::BAUD_115200);
  EXPECT_FALSE(unnamed.open());
}

TEST(SerialPort, CloseIsSafeAndReopenWorks) {
  sim::Pty pty;
  rs::SerialPort port(pty.slavePath(), rs::BAUD_57600);
  port.close();
  ASSERT_TRUE(port.open());
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.descriptor(), -1);
  EXPECT_EQ(port.write("x"), -1);
  EXPECT_TRUE(port.open());
}

}  // namespace
