#include "config/printer_settings.h"

#include "platform/env.h"
#include "platform/paths.h"
#include "printing/paper_width.h"

namespace {

// The record's bytes at the start of the file: the width, then the options.
constexpr size_t kRecordSize = 5;

}  // namespace

PrinterSettings::PrinterSettings() {
  platform::Env& board = platform::env();
  if (!board.exists(paths::kPrinterSettings)) return;
  auto file = board.open(paths::kPrinterSettings, platform::OpenMode::Read);
  if (!file) return;
  uint8_t image[kRecordSize] = {};
  const size_t read = file->readAt(0, image, sizeof image);
  // A file may end early on purpose: one of 1 to 4 bytes holds the width
  // alone and the options keep their default, an empty one holds neither.
  // A file that has the bytes but does not give them is unreadable and
  // counts as missing: both fields keep their defaults rather than taking
  // half a record, or zeros that were never read.
  const uint64_t size = file->size();
  if (read < (size < kRecordSize ? size : kRecordSize)) return;
  if (read >= 1) paperWidth = image[0];
  if (read == kRecordSize) printOptions = le::load<uint32_t>(image + 1);
}

// The record replaces the first bytes of the file and any further bytes are
// kept; a missing file is created holding the record alone. The file is
// rewritten whole under a temporary name and renamed into place, so a failed
// write or a power cut leaves the old file (or none), never a torn one.
bool PrinterSettings::save() const {
  platform::Env& board = platform::env();
  Bytes content;
  if (board.exists(paths::kPrinterSettings)) {
    auto file = board.open(paths::kPrinterSettings, platform::OpenMode::Update);
    if (!file) return false;
    content.resize(file->size());
    if (file->readAt(0, content.data(), content.size()) != content.size()) return false;
  }
  if (content.size() < kRecordSize) content.resize(kRecordSize, '\0');
  content[0] = static_cast<char>(paperWidth);
  le::store<uint32_t>(reinterpret_cast<uint8_t*>(&content[1]), printOptions);
  return platform::writeWholeFile(paths::kPrinterSettings, content);
}

Bytes PrinterSettings::get(uint8_t parameter) const {
  Bytes out;
  if (parameter == kPaperWidthParameter) {
    out.push_back(static_cast<char>(paperWidth));
  } else if (parameter == kPrintOptionsParameter) {
    le::putU32(out, printOptions);
  }
  return out;
}

bool PrinterSettings::set(uint8_t parameter, std::string_view value) {
  if (value.empty()) return false;
  if (parameter == kPaperWidthParameter) {
    paperWidth = static_cast<uint8_t>(value[0]);
    paper::setDefaultWidth(paperWidth);
    return true;
  }
  if (parameter == kPrintOptionsParameter) {
    // A request shorter than four bytes leaves the high bytes undefined by
    // the protocol; they are taken as 0 rather than read past the request.
    uint8_t bytes[4] = {};
    for (size_t i = 0; i < value.size() && i < sizeof bytes; ++i) {
      bytes[i] = static_cast<uint8_t>(value[i]);
    }
    printOptions = le::load<uint32_t>(bytes);
    return true;
  }
  return false;
}
