// A host line held in memory, for the fuzzers that drive the link's reading
// code. What the host sends is a list of pieces: each arrives whole (a read
// takes bytes of one piece at most), and a piece may come after a silence
// longer than any wait of the link inside a frame. A blocking read waits
// through a silence; a bounded wait spends it and reports nothing to read.
// After the last piece the line stays silent for ever: reads answer 0, as
// a line that was hung up.
//
// The line counts its calls, so that a fuzzer can bound them, and keeps
// every byte the link wrote.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string_view>

#include "link/host_line.h"

namespace fuzzing {

class MemoryLine : public HostLine {
 public:
  // The next piece the host sends, after a silence when `afterSilence`.
  void send(std::string_view bytes, bool afterSilence = false) {
    if (bytes.empty()) return;
    pieces_.push_back({Bytes(bytes), afterSilence});
  }

  bool open() override { return true; }
  void close() override {}

  int read(Bytes& buffer, int maxBytes) override {
    ++calls_;
    largestRead_ = std::max(largestRead_, maxBytes);
    if (maxBytes <= 0) return 0;
    dropSpent();
    if (pieces_.empty()) return 0;
    Piece& p = pieces_.front();
    if (p.afterSilence) {
      p.afterSilence = false;
      ++silencesPassed_;
    }
    const size_t n = std::min(static_cast<size_t>(maxBytes), p.bytes.size() - p.taken);
    buffer = p.bytes.substr(p.taken, n);
    p.taken += n;
    taken_ += n;
    return static_cast<int>(n);
  }

  bool waitReadable(int) override {
    ++calls_;
    dropSpent();
    if (pieces_.empty()) return false;
    Piece& p = pieces_.front();
    if (p.afterSilence && p.taken == 0) {
      p.afterSilence = false;
      ++silencesPassed_;
      return false;
    }
    return true;
  }

  int write(const Bytes& bytes) override {
    written_ += bytes;
    return static_cast<int>(bytes.size());
  }

  // Whether the host has bytes the link did not take yet.
  bool pending() {
    dropSpent();
    return !pieces_.empty();
  }
  // Bytes the link took so far.
  size_t taken() const { return taken_; }
  // Reads and waits so far.
  size_t calls() const { return calls_; }
  // Silences a read waited through or a wait spent.
  size_t silencesPassed() const { return silencesPassed_; }
  // The most bytes one read asked for.
  int largestRead() const { return largestRead_; }
  // What the link wrote since the last call.
  Bytes takeWritten() {
    Bytes out;
    out.swap(written_);
    return out;
  }

 private:
  struct Piece {
    Bytes bytes;
    bool afterSilence = false;
    size_t taken = 0;
  };

  void dropSpent() {
    while (!pieces_.empty() && pieces_.front().taken == pieces_.front().bytes.size()) {
      pieces_.pop_front();
    }
  }

  std::deque<Piece> pieces_;
  Bytes written_;
  size_t taken_ = 0;
  size_t calls_ = 0;
  size_t silencesPassed_ = 0;
  int largestRead_ = 0;
};

}  // namespace fuzzing
