// The host's serial line as the link reads and writes it: a read that blocks
// for its first byte and takes what has arrived, a bounded wait for more,
// and whole writes. On the device it is the USB serial gadget on a
// rs::SerialPort (SerialHostLine); the link's fuzzer drives the very same
// reading code from a line held in memory.
//
// A line belongs to the thread that runs its link and takes no locks.
#pragma once

#include <string>

#include "encoding/bytes.h"
#include "serial/serial_port.h"

class HostLine {
 public:
  virtual ~HostLine() = default;

  virtual bool open() = 0;
  virtual void close() = 0;
  // Blocks until at least one byte has arrived and takes at most maxBytes
  // of what is there: on a positive count the buffer is replaced by them,
  // otherwise it is left as it was. 0 or -1 when the line failed.
  virtual int read(Bytes& buffer, int maxBytes) = 0;
  // Waits until a byte can be read or the time passes; true when readable.
  virtual bool waitReadable(int milliseconds) = 0;
  // All the bytes in one write; -1 when the line is not open.
  virtual int write(const Bytes& bytes) = 0;
};

// The line on a serial device: 115200 baud, 8N1, echo off, reads that block
// for their first byte. Created closed.
class SerialHostLine : public HostLine {
 public:
  explicit SerialHostLine(std::string devicePath);

  bool open() override { return port_.open(); }
  void close() override { port_.close(); }
  int read(Bytes& buffer, int maxBytes) override { return port_.read(buffer, maxBytes); }
  bool waitReadable(int milliseconds) override { return port_.waitReadable(milliseconds); }
  int write(const Bytes& bytes) override { return port_.write(bytes); }

 private:
  rs::SerialPort port_;
};
