/*
 * Writes each line whole to standard output under a mutex and flushes it, so concurrent lines
 * never mix.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {

void logLine(std::string_view text) {
  static std::mutex mutex;
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
