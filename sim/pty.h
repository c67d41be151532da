// Pseudo-terminals of the simulated board, and links that give their slave
// ends the board's device names.
#pragma once

#include <string>

namespace sim {

// A new pty in raw mode; the master stays with the owner, the slave is named
// by slavePath() for whoever opens it.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int heldSlave_ = -1;  // keeps the line up while nobody else has it open
  std::string slavePath_;
};

// Replaces whatever is at linkPath by a symbolic link to target.
bool replaceSymlink(const std::string& target, const std::string& linkPath);

}  // namespace sim
