/*
 * Holds the installed mode source atomically; with none installed, every rescaling rounds half up
 * (mode 0).
 */
#include "encoding/rounding.h"

#include <atomic>

namespace rounding {
namespace {
std::atomic<ModeSource> source{nullptr};
}

void setModeSource(ModeSource s) {
  source.store(s, std::memory_order_release);
}

uint8_t currentMode() {
  ModeSource s = source.load(std::memory_order_acquire);
  return s ? s() : 0;
}

}  // namespace rounding
