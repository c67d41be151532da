// What the command table says a reply's length is, for the tests that hold
// it to the device's answers.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

#include "host/link_names.h"

namespace docs_testing {

// The end of the last field of a reply whose fields all have fixed places;
// fields that come only with another result are left out. -1 when a field
// has no fixed place or size.
inline int fixedReplySize(const host::CommandInfo& c) {
  int end = 0;
  for (const host::WireField& f : c.reply) {
    if (std::string(f.meaning).starts_with("on result")) continue;
    char* rest = nullptr;
    const long offset = std::strtol(f.offset, &rest, 10);
    if (*f.offset == '\0' || *rest != '\0') return -1;
    const long size = std::strtol(f.size, &rest, 10);
    if (*f.size == '\0' || *rest != '\0') return -1;
    end = std::max(end, static_cast<int>(offset + size));
  }
  return end;
}

}  // namespace docs_testing
