// The fixed ESC/POS byte sequences the firmware sends to the receipt printer.
// Kept in one place so that the printer port, the print jobs and the
// simulator's printer agree on every byte.
#pragma once

#include <string_view>

namespace escpos {

// DLE DC4 function 8: clear the receive and print buffers.
inline constexpr std::string_view kClearBuffers{"\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08", 10};
// ESC @: initialise the printer.
inline constexpr std::string_view kReset{"\x1B\x40", 2};
// GS r 1: send the paper sensor status (one byte back).
inline constexpr std::string_view kStatusQuery{"\x1D\x72\x01", 3};
// The three settings sent before every print, each as its own write:
// 1D 64 00; GS P 0 0 (default motion units); ESC t 7 (code page 866).
inline constexpr std::string_view kSettingFeed{"\x1D\x64\x00", 3};
inline constexpr std::string_view kSettingMotionUnits{"\x1D\x50\x00\x00", 4};
inline constexpr std::string_view kSettingCodePage{"\x1B\x74\x07", 3};
// GS a 0: the printer sends no status on its own.
inline constexpr std::string_view kDisableAutoStatus{"\x1D\x61\x00", 3};
// ESC 3 255, one line feed of that height, ESC i: feed the paper past the
// cutter and cut.
inline constexpr std::string_view kFeedAndCut{"\x1B\x33\xFF\x0A\x1B\x69", 6};

// Status reply bits: both bits of a pair set means the sensor fired.
inline constexpr unsigned kStatusNearEndMask = 0x03;
inline constexpr unsigned kStatusPaperEndMask = 0x0C;

}  // namespace escpos
