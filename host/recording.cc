/*
 * Turns the recording's text into a Recording, one line at a time, and builds the clock and paper
 * lines that okta-sim writes. parseRecording sorts each line by its first word. The zone, seed and
 * card-size head lines set Recording fields and add no event. Clock, printer, card and paper lines
 * become events. Any other line must be a frame line, of which only the direction word and the hex
 * after " | " are kept. The first bad line stops the parse and reports its number, and the
 * Recording methods then scan the finished event list.
 */
#include "host/recording.h"

#include <charconv>
#include <istream>

#include "platform/env.h"

namespace host {
namespace {

// The whole text must be one number. from_chars has to use up every character, so "12x" fails, and
// a value too large for Number fails as out of range.
template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The first word of a line and what follows it after one space.
std::string_view firstWord(std::string_view line, std::string_view& rest) {
  // Only the first space splits: "clock 1772442000 02.03.2026 09:00:00" gives "clock" with the
  // rest "1772442000 02.03.2026 09:00:00". With no space, the whole line is the word and rest is
  // empty.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    rest = {};
    return line;
  }
  rest = line.substr(space + 1);
  return line.substr(0, space);
}

// "HH:MM:SS.mmm" as milliseconds since midnight; -1 when it is not one.
int64_t timeOfDay(std::string_view text) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (text.size() != 12 || text[2] != ':' || text[5] != ':' || text[8] != '.' ||
      !parseNumber(text.substr(0, 2), h) || !parseNumber(text.substr(3, 2), m) ||
      !parseNumber(text.substr(6, 2), s) || !parseNumber(text.substr(9, 3), ms)) {
    return -1;
  }
  // "09:00:03.120" gives ((9*60+0)*60+3)*1000+120 = 32403120. The 1000LL keeps the product in 64
  // bits.
  return ((h * 60 + m) * 60 + s) * 1000LL + ms;
}

bool parseFrameLine(std::string_view line, RecordedEvent& event, std::string& why) {
  std::string_view rest;
  const std::string_view time = firstWord(line, rest);
  std::string_view after;
  const std::string_view direction = firstWord(rest, after);
  if (direction == "host>dev") {
    event.kind = RecordedEvent::Kind::kToDevice;
  } else if (direction == "dev>host") {
    event.kind = RecordedEvent::Kind::kFromDevice;
  } else {
    why = "not a recording line (a frame line reads TIME host>dev ... | BYTES)";
    return false;
  }
  // A missing or malformed time is no error. timeOfDayMs stays -1 and durationMs skips the event.
  event.timeOfDayMs = timeOfDay(time);
  // Everything between the direction and the first " | " (command name, id, rtt) is ignored.
  const size_t bar = after.find(" | ");
  if (bar == std::string_view::npos || !fromHex(after.substr(bar + 3), event.bytes) ||
      event.bytes.empty()) {
    why = "the frame's bytes are missing after \" | \" or are not hexadecimal";
    return false;
  }
  return true;
}

}  // namespace

bool Recording::startClock(uint32_t& out) const {
  for (const RecordedEvent& e : events) {
    if (e.kind == RecordedEvent::Kind::kClock) {
      out = e.clock;
      return true;
    }
  }
  return false;
}

int64_t Recording::durationMs() const {
  int64_t first = -1, last = -1;
  for (const RecordedEvent& e : events) {
    if (e.timeOfDayMs < 0) continue;
    if (first < 0) first = e.timeOfDayMs;
    last = e.timeOfDayMs;
  }
  if (first < 0) return 0;
  // If the last time is earlier than the first, one midnight was crossed. First 23:59:59.000
  // (86399000) and last 00:00:01.000 (1000) give 1000 + 86400000 - 86399000 = 2000 ms.
  return last >= first ? last - first : last + 24 * 3600 * 1000LL - first;
}

bool parseRecording(std::istream& in, Recording& out, std::string& error) {
  // Resetting out means a reused Recording keeps no head values or events from an earlier parse.
  out = Recording{};
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    RecordedEvent event;
    event.line = number;
    std::string why;
    std::string_view rest;
    const std::string_view word = firstWord(line, rest);
    // The paper test uses the whole prefix, because "paper |" holds a space and the first word
    // alone would be "paper". After at most one space the text is kept as is, so an empty paper
    // line is allowed.
    if (std::string_view(line).starts_with(kPaperPrefix)) {
      event.kind = RecordedEvent::Kind::kPaper;
      std::string_view text = std::string_view(line).substr(std::string_view(kPaperPrefix).size());
      if (text.starts_with(' ')) text.remove_prefix(1);
      event.text = text;
    } else if (word == "zone") {
      if (rest.empty()) why = "zone needs a time zone, e.g. zone UTC";
      out.zone = rest;
      // Head lines go straight to the next line without adding an event. Only a failure falls
      // through to the error below.
      if (why.empty()) continue;
    } else if (word == "seed") {
      out.hasSeed = parseNumber(rest, out.seed);
      if (!out.hasSeed) why = "seed needs a number";
      if (why.empty()) continue;
    } else if (word == "card-size") {
      if (!parseNumber(rest, out.cardSize) || out.cardSize == 0) why = "card-size needs bytes";
      if (why.empty()) continue;
    } else if (word == "clock") {
      event.kind = RecordedEvent::Kind::kClock;
      std::string_view human;
      // Only the number right after "clock" counts. The local time after it is for a reader and is
      // never parsed.
      if (!parseNumber(firstWord(rest, human), event.clock)) {
        why = "clock needs the board time in seconds since 1970";
      }
    } else if (word == "printer") {
      event.kind = RecordedEvent::Kind::kPrinter;
      event.text = rest;
      if (rest != "ok" && rest != "near-end" && rest != "out" && rest != "off") {
        why = "printer is one of ok, near-end, out, off";
      }
    } else if (word == "card") {
      event.kind = RecordedEvent::Kind::kCard;
      event.text = rest;
      if (rest != "in" && rest != "out") why = "card is in or out";
    } else {
      // parseFrameLine's return value is not needed here, because every failure also fills why.
      parseFrameLine(line, event, why);
    }
    if (!why.empty()) {
      // For example "12: seed needs a number".
      error = std::to_string(number) + ": " + why;
      return false;
    }
    out.events.push_back(std::move(event));
  }
  return true;
}

std::string clockLine(uint32_t boardTime) {
  return "clock " + std::to_string(boardTime) + " " +
         platform::formatLocalTime(boardTime, "%d.%m.%Y %H:%M:%S");
}

std::string paperLine(const std::string& text) {
  return std::string(kPaperPrefix) + " " + text;
}

}  // namespace host
