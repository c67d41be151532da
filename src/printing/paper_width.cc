/*
 * Keeps the default paper width in a relaxed atomic that any thread may read or set.
 */
#include "printing/paper_width.h"

#include <atomic>

namespace paper {
namespace {
std::atomic<uint8_t> width{kDefaultWidth};
}

uint8_t defaultWidth() {
  return width.load(std::memory_order_relaxed);
}
void setDefaultWidth(uint8_t millimetres) {
  width.store(millimetres, std::memory_order_relaxed);
}

}  // namespace paper
