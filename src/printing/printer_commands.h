// The host's four printer commands, served by the core worker in the core
// thread (which owns the printer port): status poll (192), one formatted
// text (195), raw bytes (196), feed and cut (197). The data each takes is the
// transaction's data after the id; the replies carry a code only.
#pragma once

#include "core/core_transaction.h"
#include "printing/print_job.h"
#include "printing/printer_port.h"

namespace printer_commands {

inline constexpr uint32_t kStatus = 192;
inline constexpr uint32_t kPrintText = 195;
inline constexpr uint32_t kRawBytes = 196;
inline constexpr uint32_t kFeedAndCut = 197;

// Bit 4 of the style byte of 195: cut after the text.
inline constexpr uint8_t kStyleCut = 0x10;

// 192: the printer's state, 0, 53 or 54; refreshes the printer status bits.
CoreApiResult status(PrinterPort& printer, const CoreTransaction& transaction);
// 195: data = spacing, alignment, font selector, style flags, then the text
// (code page 866). Fewer than 4 bytes: 22. Otherwise 0, 53 or 54.
CoreApiResult printText(PrinterPort& printer, const CoreTransaction& transaction);
// 196: the data unchanged to the printer; 22 without data, 53 without a line.
CoreApiResult rawBytes(PrinterPort& printer, const CoreTransaction& transaction);
// 197: feed and cut; 0, or 53 without a line.
CoreApiResult feedAndCut(PrinterPort& printer, const CoreTransaction& transaction);

// The print job of a 195 request (data of at least 4 bytes), and whether it
// asks for a cut.
PrintJob textJob(const Bytes& data, bool& cut);

}  // namespace printer_commands
