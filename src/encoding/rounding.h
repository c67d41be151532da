// Where a Decimal learns how to round when it drops digits. The fiscal
// settings own the rounding mode; they install a source here at start-up so
// that the number type stays free of any dependency on files.
#pragma once

#include <cstdint>

namespace rounding {

// Returns the current rounding mode: 1 half to even, anything else half up.
using ModeSource = uint8_t (*)();

// Installs the source read at every rescaling; nullptr restores "always 0".
void setModeSource(ModeSource source);
uint8_t currentMode();

}  // namespace rounding
