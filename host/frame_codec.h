// The host side of the frame protocol: building request frames and reading
// reply frames out of a byte stream.
#pragma once

#include <cstdint>
#include <string_view>

#include "encoding/bytes.h"

namespace host {

inline constexpr char kStartByte = 0x04;
inline constexpr char kEnq = 0x05;
inline constexpr size_t kMaxReplyBody = 4097;

// 0x04, u16 length, body, CRC-16 of length and body.
Bytes encodeFrame(std::string_view body);
// A request frame: command code, u32 id, parameters.
Bytes encodeRequest(uint8_t command, uint32_t id, std::string_view parameters);

struct Reply {
  uint8_t code = 0;
  uint32_t id = 0;
  bool hasId = false;  // a one-byte body carries the code alone
  Bytes data;
};

// Splits a reply body into code, id and data; false for an empty body.
bool parseReplyBody(std::string_view body, Reply& out);

// Collects reply frames from a byte stream that may arrive in any pieces.
// Bytes before a start byte are skipped; a frame whose length is impossible
// or whose CRC is wrong is reported and skipped by its start byte, so the
// reader finds the next frame in whatever follows.
class FrameReader {
 public:
  enum class Status { NeedMore, Frame, BadCrc, BadLength };

  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next event of the stream; on Frame the body is in `body`.
  Status next(Bytes& body);
  size_t skippedBytes() const { return skipped_; }
  size_t buffered() const { return pending_.size(); }

 private:
  Bytes pending_;
  size_t skipped_ = 0;
};

}  // namespace host
