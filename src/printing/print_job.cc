#include "printing/print_job.h"

#include "printing/escpos.h"

PrintJob::PrintJob(Bytes text, const LineFormat& format) : format_(format) {
  lines_.push_back(std::move(text));
}

void PrintJob::addText(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines_.emplace_back(text.substr(start));
      return;
    }
    lines_.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

Bytes PrintJob::render(bool cut) const {
  Bytes out = format_.commandPrefix();
  for (const Bytes& line : lines_) {
    out += wrap(line);
    out.push_back('\n');
  }
  if (cut) out += escpos::kFeedAndCut;
  return out;
}

Bytes PrintJob::layout(std::string_view line) const {
  const size_t c = static_cast<size_t>(format_.columns());
  const size_t len = line.size();
  if (len >= c) return Bytes(line);

  const size_t tab = line.find('\t');
  if (tab != std::string_view::npos) {
    // Left column, padding, right column: exactly c characters.
    Bytes out(line.substr(0, tab));
    out.append(c - len + 1, ' ');
    const size_t rightStart = out.size();
    out += line.substr(tab + 1);
    for (size_t i = rightStart; i < out.size(); ++i) {
      if (out[i] == '\t') out[i] = ' ';
    }
    return out;
  }

  Bytes out;
  if (!format_.isWide()) {
    if (format_.has(LineFormat::kCentred)) {
      out.append((c - len) / 2, ' ');
    } else if (format_.has(LineFormat::kRight)) {
      out.append(c - len, ' ');
    }
  }
  out += line;
  return out;
}

Bytes PrintJob::wrap(std::string_view line) const {
  const size_t c = static_cast<size_t>(format_.columns());
  // Wide paper: long lines are left for the printer to break.
  if (format_.isWide() || line.size() <= c) return layout(line);

  // An over-long line with tabs: each tab starts a new printed line. Done
  // in a loop, so a line full of tabs cannot recurse deeply.
  Bytes out;
  std::string_view rest = line;
  while (rest.size() > c) {
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) break;
    wrapWithoutTab(rest.substr(0, tab), out);
    out.push_back('\n');
    rest = rest.substr(tab + 1);
  }
  if (rest.size() <= c) {
    out += layout(rest);
  } else {
    wrapWithoutTab(rest, out);
  }
  return out;
}

// Narrow paper, a piece without tabs.
void PrintJob::wrapWithoutTab(std::string_view line, Bytes& out) const {
  const size_t c = static_cast<size_t>(format_.columns());
  while (line.size() > c) {
    // The last space before position c. When there is none (no space at
    // all, or the first space lies at position c or beyond) the line is
    // broken hard at c. A first space exactly at c counts as "none": a
    // search for a space before c would find nothing there, and breaking
    // at position 0 would print an empty line and lose the first byte.
    const size_t q = line.substr(0, c).rfind(' ');
    if (q == std::string_view::npos) {
      out += line.substr(0, c);
      line = line.substr(c);
    } else {
      out += layout(line.substr(0, q));
      line = line.substr(q + 1);  // the space the line is broken at is dropped
    }
    out.push_back('\n');
  }
  out += layout(line);
}
