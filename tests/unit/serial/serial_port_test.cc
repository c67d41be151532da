// rs::SerialPort on real pseudo-terminals: the test keeps the master end and
// plays the other side of the line.
#include "serial/serial_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "sim/pty.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

termios2 settingsOf(const rs::SerialPort& port) {
  termios2 tio{};
  ioctl(port.descriptor(), TCGETS2, &tio);
  return tio;
}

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
  EXPECT_TRUE(tio.c_cflag & BOTHER);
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
