// Plays a recorded conversation (host/recording.h) to the device again and
// finds the first place where the device answers or prints otherwise.
//
// The requests go out in the file's order, each once the reply before it
// came and the paper recorded before it was printed. Before a request the
// board is set as the recording was: its clock (DIR/rtc as a held clock,
// which okta-sim takes as the request arrives), the printer's state
// (DIR/printer) and the SD card (DIR/dev/mmcblk0p1). Each reply is compared
// byte for byte with the recorded one (all but its CRC, which the line
// checks), and the paper line by line with the
// recorded lines in order (so a line the device prints a little earlier or
// later than it did while recording still matches). The first difference
// is named with its line in the file and, for a reply, its byte offset in
// the frame.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/recording.h"

namespace host {

struct ReplayOptions {
  std::string file;               // the recording's name, for messages
  std::string board;              // the board directory of the device on the line
  bool paperFromPowerOn = false;  // the board was started for the replay: its
                                  // power-on's paper is compared too
  int replyTimeoutMs = Client::kDefaultTimeoutMs;
  int paperTimeoutMs = 5000;  // for a recorded paper line to appear
  // At the end, for a line the recording lacks; at the start on a running
  // device, for its paper to be still.
  int paperSettleMs = 300;
  // Says why the device can answer no more (its okta-sim ended), empty
  // while it runs; a reply is then not waited for. Null: not known.
  std::function<std::string()> deviceGone;
};

struct ReplayResult {
  bool same = false;
  std::string difference;   // "FILE:LINE: what differs", when not the same
  size_t requests = 0;      // frames and bytes sent
  size_t replies = 0;       // replies compared
  size_t paperLines = 0;    // paper lines compared
  double seconds = 0;       // the replay's own run time, the paper's last check included
  double frameSeconds = 0;  // from the first frame sent to the last reply read, as
                            // the recording's duration is measured
};

// Plays the recording on the client's open line to the device of the board.
ReplayResult replay(const Recording& recording, Client& client, const ReplayOptions& options);

// Starts okta-sim (its command's words: the program, or an emulator and
// then the program) on a new board directory as the recording's head asks
// (its time zone, its first clock held, its seed, its card's size), with its output in
// DIR/okta-sim.log, and waits until it serves the host line. The pid, or -1
// with a message.
pid_t startSimulator(const std::vector<std::string>& command, const std::string& board,
                     const Recording& recording, std::string& error);
// Switches it off (SIGTERM) and waits for it.
void stopSimulator(pid_t pid);
// Empty while it runs; else how it ended and the last two lines it wrote in
// DIR/okta-sim.log (it is not reaped: stopSimulator still waits for it).
std::string simulatorGone(pid_t pid, const std::string& board);

}  // namespace host
