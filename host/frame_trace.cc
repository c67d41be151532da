#include "host/frame_trace.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "encoding/crc.h"
#include "host/frame_codec.h"
#include "host/link_names.h"

namespace host {
namespace {

// The device reads request bodies up to this length; longer is a framing error.
constexpr size_t kMaxRequestBody = 1024;
// Beyond this many unanswered frames the device is not answering at all;
// the oldest are forgotten.
constexpr size_t kMaxAwaiting = 64;

std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(b));
  return text;
}

std::string timeOfDay(FrameTrace::Clock::time_point at) {
  const auto sinceEpoch = at.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  const time_t seconds = FrameTrace::Clock::to_time_t(at);
  tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

}  // namespace

FrameTrace::FrameTrace(std::ostream& out) : FrameTrace(out, [] { return Clock::now(); }) {}

FrameTrace::FrameTrace(std::ostream& out, TimeSource now) : out_(out), now_(std::move(now)) {}

void FrameTrace::hostToDevice(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  take(toDevice_, bytes);
}

void FrameTrace::deviceToHost(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  take(toHost_, bytes);
}

void FrameTrace::take(Direction& d, std::string_view bytes) {
  const auto now = now_();
  d.pending.append(bytes);
  size_t pos = 0;
  while (pos < d.pending.size()) {
    const char c = d.pending[pos];
    if (c != kStartByte) {
      if (d.toDevice && c == kEnq) {
        flushNoise(d, now);
        write(now, d, "ENQ", std::string_view(&c, 1));
        awaitAnswer({.at = now, .enq = true});
      } else {
        d.noise.push_back(c);
      }
      ++pos;
      continue;
    }
    flushNoise(d, now);
    const std::string_view rest = std::string_view(d.pending).substr(pos);
    if (rest.size() < 3) break;
    const size_t length = le::getU16(rest, 1);
    if (length == 0 && d.toDevice) {
      // The device takes the two CRC bytes of such a frame off the line too.
      if (rest.size() < 5) break;
      write(now, d, "bad length 0", rest.substr(0, 5));
      awaitAnswer({.at = now});
      pos += 5;
      continue;
    }
    if (length == 0 || length > (d.toDevice ? kMaxRequestBody : kMaxReplyBody)) {
      write(now, d, "bad length " + std::to_string(length), rest.substr(0, 3));
      if (d.toDevice) awaitAnswer({.at = now});
      pos += 3;
      continue;
    }
    if (rest.size() < 3 + length + 2) break;
    const std::string_view whole = rest.substr(0, 3 + length + 2);
    const bool crcOk = crc16(whole.substr(1, 2 + length)) == le::getU16(whole, 3 + length);
    frame(d, whole, crcOk, now);
    pos += whole.size();
  }
  d.pending.erase(0, pos);
  flushNoise(d, now);
}

void FrameTrace::flushNoise(Direction& d, Clock::time_point now) {
  if (d.noise.empty()) return;
  write(now, d, "noise len " + std::to_string(d.noise.size()), d.noise);
  d.noise.clear();
}

void FrameTrace::frame(Direction& d, std::string_view whole, bool crcOk, Clock::time_point now) {
  const std::string_view body = whole.substr(3, whole.size() - 5);
  std::string line;
  if (!crcOk) {
    line = "bad CRC len " + std::to_string(body.size());
    if (d.toDevice) awaitAnswer({.at = now});
  } else if (d.toDevice) {
    request(body, {.at = now}, line);
  } else {
    reply(body, now, line);
  }
  write(now, d, line, whole);
}

void FrameTrace::request(std::string_view body, Awaiting a, std::string& line) {
  a.hasCommand = true;
  a.command = static_cast<uint8_t>(body[0]);
  // A body too short for an id leaves it to the device.
  a.hasId = body.size() >= 5;
  if (a.hasId) a.id = le::getU32(body, 1);
  line = "cmd " + hexByte(a.command) + " (" + commandName(a.command) + ") id " +
         (a.hasId ? std::to_string(a.id) : "-") + " len " + std::to_string(body.size());
  awaitAnswer(a);
}

void FrameTrace::reply(std::string_view body, Clock::time_point now, std::string& line) {
  const auto code = static_cast<uint8_t>(body[0]);
  const bool hasId = body.size() >= 5;
  const uint32_t id = hasId ? le::getU32(body, 1) : 0;
  line = "code " + std::to_string(code) + " (" + codeMeaning(code) + ") id " +
         (hasId ? std::to_string(id) : "-") + " len " + std::to_string(body.size());

  // The request that carries this id. Otherwise the oldest entry that may
  // get a reply with another id: an ENQ (it repeats an older reply) or a
  // request that left its id to the device. A reply with id 0 is a link
  // error or the repeat of none, so it answers whatever waited longest. A
  // reply that answers nothing here (a request from before the trace began)
  // gets no round trip.
  const auto carriesId = [&](const Awaiting& a) { return id != 0 && a.hasId && a.id == id; };
  const auto takesAnyId = [&](const Awaiting& a) {
    return id == 0 || a.enq || (a.hasCommand && (!a.hasId || a.id == 0));
  };
  auto found = std::find_if(awaiting_.begin(), awaiting_.end(), carriesId);
  if (found == awaiting_.end())
    found = std::find_if(awaiting_.begin(), awaiting_.end(), takesAnyId);
  if (found == awaiting_.end()) return;
  const Awaiting& a = *found;
  char rtt[32];
  std::snprintf(rtt, sizeof rtt, " rtt %.1f ms",
                std::chrono::duration<double, std::milli>(now - a.at).count());
  line += rtt;
  if (a.enq) {
    line += " for ENQ";
  } else if (a.hasCommand) {
    line += " for " + hexByte(a.command) + " (" + commandName(a.command) + ")";
  } else {
    line += " for a damaged frame";
  }
  // Frames are answered in order: whatever waited longer was answered
  // without this trace seeing it, or lost.
  awaiting_.erase(awaiting_.begin(), found + 1);
}

void FrameTrace::awaitAnswer(const Awaiting& a) {
  if (awaiting_.size() >= kMaxAwaiting) awaiting_.pop_front();
  awaiting_.push_back(a);
}

void FrameTrace::write(Clock::time_point now, const Direction& d, const std::string& what,
                       std::string_view bytes) {
  out_ << timeOfDay(now) << (d.toDevice ? " host>dev " : " dev>host ") << what << " | "
       << toHexLower(bytes, ' ') << '\n';
  out_.flush();
}

}  // namespace host
