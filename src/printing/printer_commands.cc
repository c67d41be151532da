#include "printing/printer_commands.h"

#include "core/result_codes.h"
#include "printing/line_format.h"
#include "printing/print_job.h"

namespace printer_commands {

// Every command first opens the printer line when it is still closed (the
// startup could not open it, or nothing has opened it yet): a status read on
// a closed line would report a working printer as not answering.

CoreApiResult status(PrinterPort& printer, const CoreTransaction&) {
  printer.ensureOpen();
  return CoreApiResult(static_cast<uint32_t>(printer.queryStatus()));
}

PrintJob textJob(const Bytes& data, bool& cut) {
  const uint8_t spacing = static_cast<uint8_t>(data[0]);
  const uint8_t align = static_cast<uint8_t>(data[1]);
  const uint8_t font = static_cast<uint8_t>(data[2]);
  const uint8_t style = static_cast<uint8_t>(data[3]);

  LineFormat format;
  format.setSpacing(spacing % 6);
  uint8_t attributes = LineFormat::kLeft;
  if (align == 1) {
    attributes |= LineFormat::kCentred;
  } else if (align == 2) {
    attributes |= LineFormat::kRight;
  }
  format.setFontSelector(font & 3);
  if (style & 0x01) attributes |= LineFormat::kBold;
  if (style & 0x02) attributes |= 0x10;  // accepted, no visible effect
  if (style & 0x04) attributes |= LineFormat::kReverse;
  if (style & 0x08) attributes |= LineFormat::kDouble;
  format.setAttributes(attributes);
  cut = (style & kStyleCut) != 0;

  // The whole text is one line: line feeds inside it reach the printer
  // unchanged.
  return PrintJob(data.substr(4), format);
}

CoreApiResult printText(PrinterPort& printer, const CoreTransaction& transaction) {
  const Bytes& data = transaction.data();
  if (data.size() < 4) return CoreApiResult(rc::kWrongLength);
  bool cut = false;
  PrintJob job = textJob(data, cut);
  printer.ensureOpen();
  return CoreApiResult(static_cast<uint32_t>(printer.print(job.render(cut))));
}

CoreApiResult rawBytes(PrinterPort& printer, const CoreTransaction& transaction) {
  if (transaction.data().empty()) return CoreApiResult(rc::kWrongLength);
  printer.ensureOpen();
  return CoreApiResult(static_cast<uint32_t>(printer.writeRaw(transaction.data())));
}

CoreApiResult feedAndCut(PrinterPort& printer, const CoreTransaction&) {
  printer.ensureOpen();
  return CoreApiResult(static_cast<uint32_t>(printer.cut()));
}

}  // namespace printer_commands
