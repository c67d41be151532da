// The serial cable between the host and the simulated device: two ptys whose
// masters are joined by a relay thread, so that the firmware opens one slave
// (DIR/dev/ttyGS0) and a host program opens the other (DIR/host.tty), both
// by path, exactly as with real serial lines. Bytes pass unchanged; a frame
// trace, when set, sees them as they pass.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/pty.h"

namespace host {
class FrameTrace;
}

namespace sim {

class NullModem {
 public:
  NullModem();
  ~NullModem();
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

  bool ok() const { return device_.ok() && host_.ok() && wake_[0] >= 0; }
  const std::string& deviceSlave() const { return device_.slavePath(); }
  const std::string& hostSlave() const { return host_.slavePath(); }

  // The trace of the frames passing in both directions; nullptr: none. Set
  // before start(); the trace must outlive the relay.
  void setTrace(host::FrameTrace* trace) { trace_ = trace; }
  // Called on the relay thread with the bytes of one direction before they
  // reach the other end (after the trace saw them): the board's clock moves
  // and the recording is written there. Set before start().
  using Tap = std::function<void(std::string_view bytes)>;
  void setTaps(Tap toDevice, Tap toHost) {
    toDeviceTap_ = std::move(toDevice);
    toHostTap_ = std::move(toHost);
  }

  void start();
  void stop();

  // Whether a device is on at the device's end (true at first). While none
  // is, what the host sends is lost, as it is on the line of a device
  // without power (the trace still sees it); switched on again, the
  // device's end starts empty, so that a device never reads what was sent
  // before its power went.
  void setDeviceOn(bool on);

 private:
  void relay();

  Pty device_;
  Pty host_;
  int wake_[2] = {-1, -1};  // a pipe that ends the relay
  host::FrameTrace* trace_ = nullptr;
  std::atomic<bool> deviceOn_{true};
  Tap toDeviceTap_;
  Tap toHostTap_;
  std::thread thread_;
};

}  // namespace sim
