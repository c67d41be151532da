// Everything the firmware prints is a PrintJob: text lines (code page 866
// bytes, one byte a character) that share one LineFormat. Rendering turns
// the job into the printer's bytes: the format's command prefix, each line
// laid out for the line width and ended by a line feed, and optionally the
// feed-and-cut sequence. Jobs are built and rendered in the core thread;
// rendering does not change the job.
#pragma once

#include <string_view>
#include <vector>

#include "encoding/bytes.h"
#include "printing/line_format.h"

class PrintJob {
 public:
  // No lines, the default format.
  PrintJob() = default;
  // No lines yet, every line to be printed with this format.
  explicit PrintJob(const LineFormat& format) : format_(format) {}
  // One line holding the whole text (line feeds inside it stay in the line).
  PrintJob(Bytes text, const LineFormat& format);

  const LineFormat& format() const { return format_; }
  void setFormat(const LineFormat& format) { format_ = format; }
  const std::vector<Bytes>& lines() const { return lines_; }

  // Splits the text at every line feed and appends each piece as a line,
  // the piece after the last line feed too (a text ending in a line feed
  // adds an empty line).
  void addText(std::string_view text);

  // The printer bytes of the whole job.
  Bytes render(bool cut) const;

  // One line fitted to the line width, or unchanged when it does not fit:
  // a tab splits it into a left and a right column; on narrow paper a
  // centred or right-aligned line is padded with spaces.
  Bytes layout(std::string_view line) const;
  // One line as printed lines separated by line feeds: on narrow paper an
  // over-long line is broken at a tab, at the last space before the line
  // width, or hard at the line width. Apart from the tab or space that a
  // break replaces, every byte of the line is kept.
  Bytes wrap(std::string_view line) const;

 private:
  void wrapWithoutTab(std::string_view line, Bytes& out) const;

  LineFormat format_;
  std::vector<Bytes> lines_;
};
