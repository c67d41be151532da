// A small fake board for tests: files live in a fresh temporary folder, the
// clock is set by the test, shell commands are recorded instead of run, and
// the mount test and free space answer what the test says. It installs itself
// as the process's board for its lifetime.
//
// Its flushes succeed at once without syncing the host's disk: what a power
// cut keeps is the fault board's model (sim/FaultEnv), never the host's, and
// the power-cut tables flush thousands of times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace testing_support {

class FakeEnv : public platform::LinuxEnv {
 public:
  FakeEnv();
  ~FakeEnv() override;

  void setNow(uint32_t t) { now_ = t; }
  void advance(uint32_t seconds) { now_ += seconds; }
  uint32_t now() const override { return now_; }

  std::unique_ptr<platform::File> open(std::string_view boardPath,
                                       platform::OpenMode mode) override;

  // Commands given to the shell, in order; each answers shellStatus.
  int shell(const std::string& command) override;
  const std::vector<std::string>& shellCommands() const { return commands_; }
  void setShellStatus(int status) { shellStatus_ = status; }

  void setMounted(bool mounted) { mounted_ = mounted; }
  bool isMountPoint(std::string_view dir) const override;
  void setAvailableBytes(uint64_t bytes) { available_ = bytes; }
  uint64_t availableBytes(std::string_view dir) const override;

  // The board as the device finds it at power-on: its folders (/nv, /mnt,
  // /mnt/sd, /dev) and a card in the slot, mounted.
  void layOutWithCard();

  // Writes a whole file on the board (creating its folders).
  void writeFile(std::string_view boardPath, const std::string& bytes);
  // Reads a whole file of the board; empty when missing.
  std::string readFile(std::string_view boardPath) const;

 private:
  uint32_t now_ = 1700000000;  // 2023-11-14, after the firmware's build time
  std::vector<std::string> commands_;
  int shellStatus_ = 0;
  bool mounted_ = false;
  uint64_t available_ = 1ull << 30;
};

// A fresh temporary folder, removed with everything in it at destruction.
std::string makeTempDir();
void removeTree(const std::string& dir);

}  // namespace testing_support
