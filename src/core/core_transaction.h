// The records that travel between the link thread and the core thread: a
// command (CoreTransaction), its answer (CoreApiResult) and an intermediate
// message to the requester (CoreApiNotification).
#pragma once

#include <cstdint>

#include "encoding/bytes.h"

class CoreTransaction {
 public:
  CoreTransaction() = default;
  CoreTransaction(uint32_t command, uint32_t id, Bytes data)
      : command_(command), id_(id), data_(std::move(data)) {}

  uint32_t command() const { return command_; }
  uint32_t id() const { return id_; }
  const Bytes& data() const { return data_; }

  void setCommand(uint32_t command) { command_ = command; }
  void setId(uint32_t id) { id_ = id; }
  void setParameters(Bytes data) { data_ = std::move(data); }

  // From a frame's parameter string: the first four bytes are the id, the
  // rest the command data. Fewer than four bytes change nothing.
  void setData(const Bytes& parameters);

  // Assigns an id when there is none: the CRC-32 of the command byte, the
  // board time, the data and two rand() bytes. Returns the id.
  uint32_t computeId();

  bool operator==(const CoreTransaction&) const = default;

 private:
  uint32_t command_ = 0;
  uint32_t id_ = 0;
  Bytes data_;
};

class CoreApiResult {
 public:
  static constexpr uint32_t kEmptyCode = 255;

  CoreApiResult() = default;
  explicit CoreApiResult(uint32_t code) : code_(code) {}
  CoreApiResult(uint32_t code, Bytes data) : code_(code), data_(std::move(data)) {}

  uint32_t code() const { return code_; }
  uint32_t id() const { return id_; }
  const Bytes& data() const { return data_; }

  void setCode(uint32_t code) { code_ = code; }
  void setId(uint32_t id) { id_ = id; }
  void setData(Bytes data) { data_ = std::move(data); }

  // What follows the code byte in a reply body: the id, then the data.
  Bytes wireForm() const;

  bool operator==(const CoreApiResult&) const = default;

 private:
  uint32_t code_ = kEmptyCode;
  uint32_t id_ = 0;
  Bytes data_;
};

struct CoreApiNotification {
  uint32_t code = 0;
  uint32_t id = 0;
  Bytes data;

  bool operator==(const CoreApiNotification&) const = default;
};
