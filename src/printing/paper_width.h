// The process-wide paper width that every new print line starts from. The
// printer settings change it; print lines read it. 60 mm until the settings
// say otherwise.
#pragma once

#include <cstdint>

namespace paper {

inline constexpr uint8_t kDefaultWidth = 60;

uint8_t defaultWidth();
void setDefaultWidth(uint8_t millimetres);

}  // namespace paper
