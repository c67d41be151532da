// Arbitrary bytes fed in pieces of random sizes to the host's FrameReader.
// Every frame it returns must be one a sender could have built (length 1 to
// 4097, valid CRC once re-encoded), every event that is not "need more" must
// consume input so that the reader can never spin, and every byte fed must be
// accounted for as skipped, delivered or still buffered. In the second mode
// the stream is a sequence of valid frames, which must all come back intact.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "encoding/crc.h"
#include "fuzz/fuzz_check.h"
#include "host/frame_codec.h"

namespace {

struct Outcome {
  std::vector<Bytes> frames;
  size_t badEvents = 0;
  size_t frameBytes = 0;  // whole frames delivered, start byte to CRC
};

void checkFrameBody(const Bytes& body) {
  FUZZ_CHECK(!body.empty() && body.size() <= host::kMaxReplyBody);
  const Bytes frame = host::encodeFrame(body);
  FUZZ_CHECK(frame.size() == body.size() + 5);
  FUZZ_CHECK(frame[0] == host::kStartByte);
  FUZZ_CHECK(le::getU16(frame, 1) == body.size());
  FUZZ_CHECK(crc16(std::string_view(frame).substr(1, 2 + body.size())) ==
             le::getU16(frame, 3 + body.size()));
  // And a fresh reader takes the re-encoded frame back as it is.
  host::FrameReader again;
  again.feed(frame);
  Bytes back;
  FUZZ_CHECK(again.next(back) == host::FrameReader::Status::Frame);
  FUZZ_CHECK(back == body);
  FUZZ_CHECK(again.buffered() == 0);
}

// Takes every event the buffered bytes give, up to "need more".
void drain(host::FrameReader& reader, size_t fed, Outcome& out) {
  for (size_t events = 0;; ++events) {
    // Each event other than "need more" consumes at least one byte.
    FUZZ_CHECK(events <= fed);
    const size_t before = reader.buffered();
    Bytes body;
    const auto status = reader.next(body);
    FUZZ_CHECK(reader.skippedBytes() + out.frameBytes + reader.buffered() +
                   (status == host::FrameReader::Status::Frame ? body.size() + 5 : 0) ==
               fed);
    if (status == host::FrameReader::Status::NeedMore) return;
    FUZZ_CHECK(reader.buffered() < before);
    if (status == host::FrameReader::Status::Frame) {
      checkFrameBody(body);
      out.frameBytes += body.size() + 5;
      out.frames.push_back(std::move(body));
    } else {
      ++out.badEvents;
    }
  }
}

Outcome feedInPieces(const Bytes& stream, uint32_t seed) {
  std::minstd_rand rng(seed);
  host::FrameReader reader;
  Outcome out;
  size_t pos = 0;
  while (pos < stream.size()) {
    // Mostly small pieces, now and then a large one.
    const size_t n = (rng() % 4 != 0) ? 1 + rng() % 8 : 1 + rng() % 6000;
    reader.feed(std::string_view(stream).substr(pos, n));
    pos = std::min(stream.size(), pos + n);
    drain(reader, pos, out);
  }
  drain(reader, stream.size(), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool framed = in.ConsumeBool();
  const auto seed = in.ConsumeIntegral<uint32_t>();

  if (!framed) {
    feedInPieces(in.ConsumeRemainingBytesAsString(), seed);
    return 0;
  }

  // A well-formed stream: valid frames back to back must come out exactly.
  std::vector<Bytes> sent;
  Bytes stream;
  while (in.remaining_bytes() > 0) {
    const auto n = in.ConsumeIntegralInRange<size_t>(1, host::kMaxReplyBody);
    Bytes body = in.ConsumeBytesAsString(n);
    if (body.empty()) break;
    stream += host::encodeFrame(body);
    sent.push_back(std::move(body));
  }
  const Outcome out = feedInPieces(stream, seed);
  FUZZ_CHECK(out.badEvents == 0);
  FUZZ_CHECK(out.frames == sent);
  return 0;
}
