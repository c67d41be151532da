/*
 * Sets up the serial port behind the host line; opening comes later.
 */
#include "link/host_line.h"

#include <utility>

SerialHostLine::SerialHostLine(std::string devicePath)
    : port_(std::move(devicePath), rs::BAUD_115200, 3, 0, 0) {
  port_.setEcho(false);
  port_.setTimeout(-1);
}
