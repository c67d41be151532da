#include "config/printer_settings.h"

#include "platform/env.h"
#include "platform/paths.h"
#include "printing/paper_width.h"

PrinterSettings::PrinterSettings() {
  platform::Env& board = platform::env();
  if (!board.exists(paths::kPrinterSettings)) return;
  auto file = board.open(paths::kPrinterSettings, platform::OpenMode::Read);
  if (!file) return;
  uint8_t width = 0;
  if (file->readAt(0, &width, 1) == 1) paperWidth = width;
  uint8_t options[4] = {};
  if (file->readAt(1, options, sizeof options) == sizeof options) {
    printOptions = le::load<uint32_t>(options);
  }
}

bool PrinterSettings::save() const {
  platform::Env& board = platform::env();
  const platform::OpenMode mode = board.exists(paths::kPrinterSettings)
                                      ? platform::OpenMode::Update
                                      : platform::OpenMode::Create;
  auto file = board.open(paths::kPrinterSettings, mode);
  if (!file) return false;
  uint8_t image[5];
  image[0] = paperWidth;
  le::store<uint32_t>(image + 1, printOptions);
  if (file->writeAt(0, image, sizeof image) != sizeof image) return false;
  file->flush();
  return true;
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
