/*
 * Reads a thread's voluntary context switch count from its /proc status file, using the kernel
 * thread id that gettid gives.
 */
#include "tests/support/thread_sleeps.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

pid_t currentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

long voluntarySwitches(pid_t threadId) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    // Only a line starting with the key matches; stol skips the whitespace before the number.
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace testing_support
