// rs::SerialPort: the only access to serial devices. It opens one character
// device, puts it into raw mode through termios2 (so any numeric rate can be
// set), or through the classic termios call where termios2 is refused (as
// under a user-mode emulator), and offers single-call reads and writes. It
// knows nothing of frames or printer commands and takes no locks: each port
// belongs to one thread.
#pragma once

#include <string>

namespace rs {

enum BaudRate {
  BAUD_0,
  BAUD_50,
  BAUD_75,
  BAUD_110,
  BAUD_134,
  BAUD_150,
  BAUD_200,
  BAUD_300,
  BAUD_600,
  BAUD_1200,
  BAUD_1800,
  BAUD_2400,
  BAUD_4800,
  BAUD_9600,
  BAUD_19200,
  BAUD_38400,
  BAUD_57600,
  BAUD_115200,
  BAUD_230400,
  BAUD_460800,
};

class SerialPort {
 public:
  // Each constructor leaves the port closed; nothing touches the device.
  SerialPort(std::string path, BaudRate rate);
  SerialPort(std::string path, int numericRate);
  SerialPort(std::string path, BaudRate rate, int dataBits, int parity, int stopBits);
  virtual ~SerialPort();

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Setters store the value and, while the port is open, apply the whole
  // configuration again.
  void setBaudRate(BaudRate rate);
  void setNumericRate(int rate);
  void setDataBits(int dataBits);  // 0..3 for 5..8 bits
  void setParity(int parity);      // 0 none, 1 even, 2 odd
  void setStopBits(int stopBits);  // 0 one, 1 two
  void setEcho(bool echo);
  // Milliseconds, -1 (block for one byte) to 25500; only while closed.
  void setTimeout(int milliseconds);

  // The device path is a board path, mapped through platform::env().
  bool open();
  void close();
  bool isOpen() const;

  // One read system call of at most maxBytes. On a positive count the buffer
  // is replaced by the bytes read; on 0 it is left as it was. -1 on error.
  int read(std::string& buffer, int maxBytes);
  // One write system call of all the bytes; -1 when the port is not open.
  int write(const std::string& bytes);

  // Waits until every byte written has left the device (tcdrain): on a
  // UART, until the last one is on the wire. False when the port is not
  // open or the call failed.
  bool drain();
  // Discards the bytes that arrived and were not read yet (tcflush of the
  // input queue). False when the port is not open or the call failed.
  bool discardInput();

  // Waits until a byte can be read or the time passes; true when readable.
  // Lets a caller bound a pause inside a frame without changing the port's
  // read time-out, which is fixed while the port is open.
  bool waitReadable(int milliseconds) const;

  // Applies every setting to the open device; raises std::runtime_error for
  // a BaudRate outside the table. Where TCGETS2 fails and TCGETS works the
  // line is set through TCGETS/TCSETS: a rate of the Bxxx table is set by
  // its code, any other rate leaves the line's speed as it is (never B0,
  // which would hang the line up).
  bool configureTermios();

  const std::string& path() const { return path_; }
  int timeout() const { return timeout_; }
  int descriptor() const { return fd_; }

 protected:
  // Every terminal ioctl of the port passes here; a test stands in for a
  // kernel without termios2 by refusing TCGETS2 and TCSETS2.
  virtual int control(unsigned long request, void* argument);

 private:
  int openState_ = 0;
  std::string path_;
  int customRate_ = 0;
  BaudRate baudRate_ = BAUD_57600;
  int numericRate_ = 0;
  int dataBits_ = 3;
  int parity_ = 0;
  int stopBits_ = 0;
  int fd_ = -1;
  bool echo_ = false;
  int timeout_ = -1;
};

}  // namespace rs
