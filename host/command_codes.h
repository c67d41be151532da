// The codes of the commands on the host line, by name, for every program
// that sends them. What each one carries and answers is in the command table
// (host/link_names.h), which is written with these names.
#pragma once

#include <cstdint>

namespace host::cmd {

inline constexpr uint8_t kReadRecord = 1;
inline constexpr uint8_t kWriteRecord = 2;
inline constexpr uint8_t kReadClock = 3;
inline constexpr uint8_t kSetClock = 4;
inline constexpr uint8_t kCancelDocument = 6;
inline constexpr uint8_t kAddDocumentData = 7;
// Each document's open command; its close is the next code.
inline constexpr uint8_t kOpenFiscalization = 8;
inline constexpr uint8_t kCloseFiscalization = 9;
inline constexpr uint8_t kOpenCycleOpen = 17;
inline constexpr uint8_t kCloseCycleOpen = 18;
inline constexpr uint8_t kOpenCycleClose = 19;
inline constexpr uint8_t kCloseCycleClose = 20;
inline constexpr uint8_t kOpenReceipt = 21;
inline constexpr uint8_t kCloseReceipt = 22;
inline constexpr uint8_t kOpenArchiveClose = 24;
inline constexpr uint8_t kCloseArchiveClose = 25;
inline constexpr uint8_t kOpenCashIn = 162;
inline constexpr uint8_t kCloseCashIn = 163;
inline constexpr uint8_t kOpenCashOut = 164;
inline constexpr uint8_t kCloseCashOut = 165;
inline constexpr uint8_t kCycleSummary = 16;
inline constexpr uint8_t kPreliminaryPrint = 32;
inline constexpr uint8_t kStatusReport = 48;
inline constexpr uint8_t kModelData = 49;
inline constexpr uint8_t kDeviceKey = 50;
inline constexpr uint8_t kVersion = 51;
inline constexpr uint8_t kCycleCounters = 54;
inline constexpr uint8_t kTotalsSinceFiscalization = 55;
inline constexpr uint8_t kArchiveTotals = 56;
inline constexpr uint8_t kSectionTotals = 57;
inline constexpr uint8_t kControlTape = 58;
inline constexpr uint8_t kSetFactoryNumber = 63;
inline constexpr uint8_t kReadFiscalSetting = 64;
inline constexpr uint8_t kChangeFiscalSetting = 65;
inline constexpr uint8_t kRegistrationField = 68;
inline constexpr uint8_t kDocumentState = 176;
inline constexpr uint8_t kReport = 177;
inline constexpr uint8_t kDocumentCopy = 178;
inline constexpr uint8_t kPrinterStatus = 192;
inline constexpr uint8_t kReadPrinterSetting = 193;
inline constexpr uint8_t kChangePrinterSetting = 194;
inline constexpr uint8_t kPrintText = 195;
inline constexpr uint8_t kRawPrint = 196;
inline constexpr uint8_t kFeedAndCut = 197;

}  // namespace host::cmd
