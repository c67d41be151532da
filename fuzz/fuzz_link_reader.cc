// The firmware's host-link frame reader (HostLink::readFrame) and the
// refusals the link answers, fed bytes in pieces as a serial line delivers
// them, with silences between some pieces longer than the link waits inside
// a frame.
//
// An input is read from both ends. The bytes from the front are what the
// host sends; the bytes from the back are its schedule, one byte per piece:
//   bits 0-4  the piece's size less one (1 to 32 bytes),
//   bit 5     the size counts in 64-byte units (64 to 2048 bytes),
//   bit 6     a silence comes before the piece,
//   bit 7     the piece's bytes are the body of a request frame built here
//             (whole, with its CRC), sent in two pieces split where the next
//             schedule byte says.
// Once the schedule is spent the rest goes as one piece.
//
// The link reads frames until the host has nothing more; the fuzzer answers
// every frame it accepts with a reply of its own, as the dispatch would.
// Invariants, each aborting with its condition named:
//   - each read ends where a reference reading of the protocol says (skip to
//     the start byte, two length bytes, 1 to 1024 body bytes and two CRC
//     bytes, each group arriving without a silence; a zero length takes up
//     to two CRC bytes more) and with the result it says;
//   - an accepted frame re-encoded with the host's codec gives exactly the
//     bytes the reader consumed from its start byte, and the transaction
//     carries its command, id and data;
//   - a refused frame gets the refusal with its code and id 0 on the line,
//     and every ENQ before a start byte gets the last reply again, byte for
//     byte;
//   - the reader's reads and waits are bounded by the bytes and silences it
//     passed plus a constant, and no read asks for more than the largest
//     frame's rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/result_codes.h"
#include "encoding/crc.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_line.h"
#include "host/frame_codec.h"
#include "link/host_link.h"

namespace {

constexpr size_t kMaxBody = HostLink::kMaxRequestBody;

// The line as the host sent it: every byte, and where a silence came.
struct Sent {
  Bytes bytes;
  std::vector<bool> silenceBefore;  // one flag per byte

  void add(fuzzing::MemoryLine& line, std::string_view piece, bool afterSilence) {
    if (piece.empty()) return;
    line.send(piece, afterSilence);
    bytes += piece;
    silenceBefore.push_back(afterSilence);
    silenceBefore.resize(bytes.size(), false);
  }
};

// Where the reading of one frame that starts at `from` ends, and how.
struct Expected {
  uint32_t code = 0;
  size_t start = 0;  // offset of the start byte
  size_t end = 0;    // offset of the first byte not taken
};

// The protocol's reading, restated: skip to the start byte, then each group
// of bytes (length, then body and CRC) must arrive without a silence, and
// stops at the first silence or at the end of what was sent.
Expected expectedRead(const Sent& sent, size_t from) {
  const Bytes& s = sent.bytes;
  Expected e;
  size_t at = from;
  while (at < s.size() && s[at] != host::kStartByte) ++at;
  e.start = at;
  if (at == s.size()) {
    e.code = rc::kNoStartByte;
    e.end = at;
    return e;
  }
  ++at;
  auto take = [&](size_t need) {
    for (size_t i = 0; i < need; ++i, ++at) {
      if (at >= s.size() || sent.silenceBefore[at]) return false;
    }
    return true;
  };
  e.code = rc::kBadLength;
  if (take(2)) {
    const size_t length = le::getU16(s, e.start + 1);
    if (length == 0) {
      take(2);
    } else if (length <= kMaxBody && take(length + 2)) {
      const std::string_view covered = std::string_view(s).substr(e.start + 1, 2 + length);
      e.code = crc16(covered) == le::getU16(s, e.start + 3 + length) ? rc::kOk : rc::kCrcMismatch;
    }
  }
  e.end = at;
  return e;
}

Bytes replyFrame(uint32_t code, uint32_t id, std::string_view data) {
  Bytes body(1, static_cast<char>(code));
  le::putU32(body, id);
  body += data;
  return host::encodeFrame(body);
}

size_t countOf(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// The line and the link with the sleeps of their replies skipped.
struct Link {
  Link() : line(new fuzzing::MemoryLine), link(std::unique_ptr<HostLine>(line)) {
    link.setSleeper([](unsigned) {});
  }
  fuzzing::MemoryLine* line;  // owned by the link
  HostLink link;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The link logs every skipped byte to standard output, which nobody reads,
  // and flushes each line: a stream that drops what it is given spares a
  // system call a byte.
  std::fflush(stdout);
  cookie_io_functions_t drop{};
  drop.write = [](void*, const char*, size_t n) { return static_cast<ssize_t>(n); };
  if (FILE* sink = ::fopencookie(nullptr, "w", drop)) stdout = sink;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Link l;
  Sent sent;
  while (in.remaining_bytes() > 0) {
    const uint8_t schedule = in.ConsumeIntegral<uint8_t>();
    size_t n = (schedule & 0x1F) + 1u;
    if (schedule & 0x20) n *= 64;
    const bool silence = schedule & 0x40;
    if (in.remaining_bytes() == 0) break;
    if (!(schedule & 0x80)) {
      sent.add(*l.line, in.ConsumeBytesAsString(n), silence);
      continue;
    }
    const Bytes frame = host::encodeFrame(in.ConsumeBytesAsString(n));
    const size_t split = in.ConsumeIntegral<uint8_t>() % (frame.size() + 1);
    sent.add(*l.line, std::string_view(frame).substr(0, split), silence);
    sent.add(*l.line, std::string_view(frame).substr(split), false);
  }
  if (sent.bytes.empty()) return 0;

  fuzzing::MemoryLine& line = *l.line;
  // The reply ENQ repeats: before any, the one of a fresh link.
  Bytes lastReply = replyFrame(rc::kNotFound, 0, "");
  size_t frames = 0;
  while (line.pending()) {
    // Every pass takes a byte at least, so this ends.
    FUZZ_CHECK(frames++ <= sent.bytes.size());
    const size_t from = line.taken();
    const size_t callsBefore = line.calls();
    const size_t silencesBefore = line.silencesPassed();
    const Expected e = expectedRead(sent, from);

    CoreTransaction transaction;
    const int code = l.link.readFrame(transaction);
    FUZZ_CHECK(static_cast<uint32_t>(code) == e.code);
    FUZZ_CHECK(line.taken() == e.end);
    FUZZ_CHECK(line.taken() > from);
    const size_t calls = line.calls() - callsBefore;
    const size_t silences = line.silencesPassed() - silencesBefore;
    FUZZ_CHECK(calls <= 2 * (e.end - from) + silences + 4);
    FUZZ_CHECK(line.largestRead() <= static_cast<int>(kMaxBody + 2));

    // Each ENQ before the start byte was answered with the last reply.
    const std::string_view skipped = std::string_view(sent.bytes).substr(from, e.start - from);
    Bytes expectedWrites;
    for (size_t i = countOf(skipped, host::kEnq); i > 0; --i) expectedWrites += lastReply;

    if (code != 0) {
      l.link.sendRefusal(code);
      lastReply = replyFrame(static_cast<uint32_t>(code), 0, "");
      expectedWrites += lastReply;
      FUZZ_CHECK(line.takeWritten() == expectedWrites);
      continue;
    }

    // The accepted frame is exactly what a host encodes from its body.
    const std::string_view taken = std::string_view(sent.bytes).substr(e.start, e.end - e.start);
    const size_t length = le::getU16(taken, 1);
    FUZZ_CHECK(length >= 1 && length <= kMaxBody);
    const std::string_view body = taken.substr(3, length);
    FUZZ_CHECK(host::encodeFrame(body) == taken);
    FUZZ_CHECK(transaction.command() == static_cast<uint8_t>(body[0]));
    FUZZ_CHECK(transaction.id() != 0);
    if (body.size() >= 5) {
      const uint32_t id = le::getU32(body, 1);
      FUZZ_CHECK(id == 0 || transaction.id() == id);
      FUZZ_CHECK(transaction.data() == body.substr(5));
    } else {
      // Fewer than four parameter bytes carry no id: the command alone.
      FUZZ_CHECK(transaction.data().empty());
    }
    FUZZ_CHECK(line.takeWritten() == expectedWrites);

    // The answer a dispatch would give, which the next ENQ must repeat.
    CoreApiResult result(rc::kOk, transaction.data());
    result.setId(transaction.id());
    l.link.sendReply(result);
    lastReply = replyFrame(rc::kOk, transaction.id(), transaction.data());
    FUZZ_CHECK(line.takeWritten() == lastReply);
  }
  return 0;
}
