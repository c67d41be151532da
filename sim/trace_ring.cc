/*
 * Turns the frame trace's character stream into parsed entries. overflow and xsputn pass each
 * character to add, which gathers a line in partial_ up to its newline, sends the whole line on to
 * also_ and parses it with TraceEntry::parse. Lines that parse get the next number under the mutex
 * and join a deque cut to the newest kKept; since() copies entries out under the same mutex.
 * partial_ is used without the lock, so only one writer may feed the buffer.
 */
#include "sim/trace_ring.h"

#include <charconv>
#include <cstdlib>
#include <ostream>

namespace sim {

std::optional<TraceEntry> TraceEntry::parse(std::string_view line) {
  // "<time> <host>dev|dev>host> <what> | <bytes>"
  const size_t timeEnd = line.find(' ');
  if (timeEnd == std::string_view::npos) return std::nullopt;
  // The direction is the 8 characters after the first space, and the description starts two
  // characters later (space, direction, space): for "14:03:27.512 host>dev cmd ...", timeEnd is 12
  // and whatAt is 22.
  const std::string_view direction = line.substr(timeEnd + 1, 8);
  if (direction != "host>dev" && direction != "dev>host") return std::nullopt;
  const size_t whatAt = timeEnd + 10;
  if (whatAt > line.size()) return std::nullopt;
  const size_t bar = line.find(" | ", whatAt);
  const std::string_view what =
      line.substr(whatAt, bar == std::string_view::npos ? std::string_view::npos : bar - whatAt);

  TraceEntry e;
  e.line = std::string(line);
  e.time = std::string(line.substr(0, timeEnd));
  e.toDevice = direction == "host>dev";
  e.what = std::string(what);
  e.kind = "other";
  // "cmd 0xc3 (print text) id ..." and "code 53 (printer not answering) id ...":
  // the code, then the name in the brackets before " id ".
  const bool request = what.rfind("cmd 0x", 0) == 0;
  const bool reply = what.rfind("code ", 0) == 0;
  const size_t open = what.find(" (");
  const size_t close = what.find(") id ");
  if ((request || reply) && open != std::string_view::npos && close != std::string_view::npos &&
      open < close) {
    // The digits lie between the prefix ("cmd 0x" is 6 characters, "code " is 5) and " (": "cmd
    // 0xc3 (print text) id 4" gives "c3", read in base 16 as 195, with the name "print text".
    const std::string_view number = what.substr(request ? 6 : 5, open - (request ? 6 : 5));
    int code = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), code, request ? 16 : 10);
    // Only digits that parse whole make the line a request or a reply; otherwise it stays "other"
    // with code -1.
    if (error == std::errc() && end == number.data() + number.size()) {
      e.kind = request ? "request" : "reply";
      e.code = code;
      e.name = std::string(what.substr(open + 2, close - open - 2));
    }
  }
  // " rtt 17018.2 ms for 0xc3 (print text)"
  if (const size_t rtt = what.find(" rtt "); e.kind == "reply" && rtt != std::string_view::npos) {
    // The round trip is read only for replies, and only when strtod consumes every character:
    // "17018.2" gives 17018.2 ms.
    const std::string number(what.substr(rtt + 5, what.find(" ms", rtt) - rtt - 5));
    char* end = nullptr;
    const double ms = std::strtod(number.c_str(), &end);
    if (end != number.c_str() && *end == '\0') e.rttMs = ms;
    if (const size_t forAt = what.find(" for ", rtt); forAt != std::string_view::npos) {
      e.forCommand = std::string(what.substr(forAt + 5));
    }
  }
  return e;
}

TraceRing::Since TraceRing::since(uint64_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Since out;
  out.next = next_;
  for (const TraceEntry& e : kept_) {
    // Only lines still in the ring come back, so a caller that passes the previous call's next
    // gets just the newer lines.
    if (e.number >= from) out.entries.push_back(e);
  }
  return out;
}

TraceRing::int_type TraceRing::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) add(traits_type::to_char_type(c));
  // not_eof turns an EOF argument into a non-EOF value, which tells the stream the write
  // succeeded.
  return traits_type::not_eof(c);
}

std::streamsize TraceRing::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) add(s[i]);
  return n;
}

int TraceRing::sync() {
  if (also_ != nullptr) also_->flush();
  return 0;
}

void TraceRing::add(char c) {
  if (c != '\n') {
    partial_.push_back(c);
    return;
  }
  // Every line is passed on, even one that does not parse; only parsed lines take a number.
  if (also_ != nullptr) *also_ << partial_ << '\n';
  std::optional<TraceEntry> entry = TraceEntry::parse(partial_);
  partial_.clear();
  if (!entry) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entry->number = next_++;
  kept_.push_back(std::move(*entry));
  // The ring never holds more than kKept (300) entries.
  if (kept_.size() > kKept) kept_.pop_front();
}

}  // namespace sim
