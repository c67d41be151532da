// Runs the okta-sim program on a fresh temporary board for a system test and
// connects a host client to its host line. The process is killed and the
// board removed at destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/client.h"
#include "tests/support/test_util.h"

namespace testing_support {

// The words of a program's command as the build gives it: its path, or the
// emulator's words and then the path, separated by single spaces.
std::vector<std::string> commandWords(const std::string& command);

// Starts a program (args[0] is its path) with its standard output in
// outPath and its standard error in errPath (the same file when they are
// equal); the child's pid, or -1.
pid_t spawnLogged(std::vector<std::string> args, const std::string& outPath,
                  const std::string& errPath);

class SimProcess {
 public:
  // Starts `command --board <temp dir> extraArgs...` with its standard output
  // in <board>/stdout.log and its standard error in <board>/stderr.log, and
  // waits for the host line to appear. The
  // command is okta-sim's path, or, when the tests are cross-built, the
  // emulator's words and then the path, separated by single spaces.
  explicit SimProcess(const std::string& command, std::vector<std::string> extraArgs = {},
                      std::string boardDir = "");
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool started() const { return started_; }
  const std::string& board() const { return board_; }
  std::string hostTty() const { return board_ + "/host.tty"; }
  // The firmware's diagnostic lines so far.
  std::string output() const;
  // What it printed on standard error so far (a power cut, its counts).
  std::string errors() const;
  // Waits until the output contains text; false after timeoutMs.
  bool waitForOutput(const std::string& text, int timeoutMs = 10000) const;
  // Reads a file of the board directory ("" when missing).
  std::string readBoardFile(const std::string& relative) const;
  // Ends the process (SIGTERM, then SIGKILL) and waits for it.
  void stop();

  host::Client client;

 private:
  std::string board_;
  bool ownsBoard_ = false;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace testing_support
