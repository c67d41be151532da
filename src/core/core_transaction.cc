#include "core/core_transaction.h"

#include <cstdlib>

#include "encoding/crc.h"
#include "platform/env.h"

void CoreTransaction::setData(const Bytes& parameters) {
  if (parameters.size() < 4) return;
  id_ = le::getU32(parameters, 0);
  data_ = parameters.substr(4);
}

uint32_t CoreTransaction::computeId() {
  if (id_ != 0) return id_;
  Bytes seed;
  seed.push_back(static_cast<char>(command_ & 0xFF));
  le::putU32(seed, platform::env().now());
  seed += data_;
  // Id 0 means "unassigned" and a result under it could never be posted, so
  // the one seed in 2^32 whose CRC is 0 is drawn again.
  while (id_ == 0) {
    Bytes s = seed;
    s.push_back(static_cast<char>(std::rand() & 0xFF));
    s.push_back(static_cast<char>(std::rand() & 0xFF));
    id_ = crc32(s);
  }
  return id_;
}

Bytes CoreApiResult::wireForm() const {
  Bytes out;
  le::putU32(out, id_);
  out += data_;
  return out;
}
