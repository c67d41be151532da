/*
 * Builds request frames and recovers reply frames from a byte stream. A frame is the start byte, a
 * u16 body length, the body, then a CRC-16 over length and body, so a 2-byte body makes a 7-byte
 * frame. encodeRequest lays out the body for encodeFrame, FrameReader::next takes frames from what
 * feed buffered, and parseReplyBody splits each frame body.
 */
#include "host/frame_codec.h"

#include "encoding/crc.h"

namespace host {

Bytes encodeFrame(std::string_view body) {
  Bytes frame;
  frame.push_back(kStartByte);
  le::putU16(frame, static_cast<uint16_t>(body.size()));
  frame.append(body);
  le::putU16(frame, crc16(std::string_view(frame).substr(1)));
  return frame;
}

Bytes encodeRequest(uint8_t command, uint32_t id, std::string_view parameters) {
  Bytes body;
  body.push_back(static_cast<char>(command));
  le::putU32(body, id);
  body.append(parameters);
  return encodeFrame(body);
}

bool parseReplyBody(std::string_view body, Reply& out) {
  out = Reply{};
  if (body.empty()) return false;
  out.code = static_cast<uint8_t>(body[0]);
  // A body of 2 to 4 bytes keeps only its code: hasId stays false and data stays empty.
  if (body.size() >= 5) {
    out.hasId = true;
    out.id = le::getU32(body, 1);
    out.data.assign(body.substr(5));
  }
  return true;
}

FrameReader::Status FrameReader::next(Bytes& body) {
  size_t start = pending_.find(kStartByte);
  if (start == Bytes::npos) {
    skipped_ += pending_.size();
    pending_.clear();
    return Status::NeedMore;
  }
  skipped_ += start;
  pending_.erase(0, start);
  if (pending_.size() < 3) return Status::NeedMore;
  const size_t length = le::getU16(pending_, 1);
  if (length == 0 || length > kMaxReplyBody) {
    // Dropping only the start byte lets the next call find a frame that begins inside the rejected
    // bytes.
    pending_.erase(0, 1);
    ++skipped_;
    return Status::BadLength;
  }
  if (pending_.size() < 3 + length + 2) return Status::NeedMore;
  std::string_view frame(pending_.data(), 3 + length + 2);
  if (crc16(frame.substr(1, 2 + length)) != le::getU16(frame, 3 + length)) {
    pending_.erase(0, 1);
    ++skipped_;
    return Status::BadCrc;
  }
  body.assign(frame.substr(3, length));
  pending_.erase(0, frame.size());
  return Status::Frame;
}

}  // namespace host
