// The newest frames of the host line for the device panel. The frame trace
// (host/frame_trace.h) writes its lines into a TraceRing, which keeps the
// last kKept of them with what a person scans a trace for (the command or
// result code with its name, the round trip of a reply) and passes every
// line on to the trace's usual output when there is one (--trace,
// --trace-file).
//
// Threads: the trace writes from the relay thread; since() may be called
// from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One line of the trace, taken apart.
struct TraceEntry {
  uint64_t number = 0;    // 0, 1, 2... in the order the lines came
  std::string line;       // the whole line, as the trace wrote it
  std::string time;       // "14:03:27.512"
  bool toDevice = false;  // host>dev
  // "request", "reply" or "other" (an ENQ, noise, a bad length or CRC).
  std::string kind;
  int code = -1;                // a request's command code, a reply's result code
  std::string name;             // the command's name or the result code's meaning
  std::string what;             // the line between the direction and the bytes
  std::optional<double> rttMs;  // a reply's round trip
  std::string forCommand;       // a reply's request, e.g. "0xc3 (print text)"

  // Parses one line of the trace; nothing for a line not of its form.
  static std::optional<TraceEntry> parse(std::string_view line);
};

class TraceRing : public std::streambuf {
 public:
  static constexpr size_t kKept = 300;

  // also: where the lines go as well (nullptr: nowhere); it outlives the ring.
  explicit TraceRing(std::ostream* also = nullptr) : also_(also) {}

  struct Since {
    uint64_t next = 0;  // the number the next line will get
    std::vector<TraceEntry> entries;
  };
  // The kept lines numbered from `from` on, oldest first.
  Since since(uint64_t from) const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void add(char c);

  std::ostream* also_;
  std::string partial_;       // the trace's writer alone touches it
  mutable std::mutex mutex_;  // guards the two below
  std::deque<TraceEntry> kept_;
  uint64_t next_ = 0;
};

}  // namespace sim
