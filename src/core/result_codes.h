// The result codes the device answers, one byte on the wire.
#pragma once

#include <cstdint>

namespace rc {

// Zero is the one success code. Callers such as openDocument test a returned code as a boolean, so
// any nonzero value counts as a refusal, and success must stay 0.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kDocumentNotCreated = 3;
inline constexpr uint32_t kNotFinalized = 4;
inline constexpr uint32_t kArchiveUnusable = 5;
inline constexpr uint32_t kNoArchiveSpace = 6;
inline constexpr uint32_t kRecordTooLong = 7;
inline constexpr uint32_t kNoResult = 8;
inline constexpr uint32_t kCrcMismatch = 9;
inline constexpr uint32_t kNotServed = 10;
inline constexpr uint32_t kBadLength = 11;
inline constexpr uint32_t kNoStartByte = 12;
inline constexpr uint32_t kModelDataInvalid = 13;
inline constexpr uint32_t kNoSdCard = 15;
inline constexpr uint32_t kNoRights = 16;
inline constexpr uint32_t kNotFound = 17;
inline constexpr uint32_t kAuthFailed = 18;
inline constexpr uint32_t kMalformed = 19;
inline constexpr uint32_t kUnknownParameter = 20;
inline constexpr uint32_t kNotWritten = 21;
inline constexpr uint32_t kWrongLength = 22;
inline constexpr uint32_t kClockTooEarly = 23;
inline constexpr uint32_t kSerialAlreadySet = 24;
inline constexpr uint32_t kDeviceDataError = 25;
inline constexpr uint32_t kCycleOpen = 26;
inline constexpr uint32_t kCycleNotOpen = 27;
// The gate returns this while the holder already has an open document, because the device keeps
// only one open at a time.
inline constexpr uint32_t kDocumentOpen = 28;
inline constexpr uint32_t kNoDocumentOpen = 29;
inline constexpr uint32_t kWrongDocumentType = 30;
inline constexpr uint32_t kArchiveClosed = 31;
inline constexpr uint32_t kForeignArchive = 32;
inline constexpr uint32_t kFiscalizationLimit = 33;
inline constexpr uint32_t kElementNotAccepted = 34;
inline constexpr uint32_t kBadRegistrationElement = 35;
inline constexpr uint32_t kRegistrationInvalid = 36;
// This is the one code here whose reply carries data: when a close lacks an element, the reply
// holds the missing tag as a 16-bit value.
inline constexpr uint32_t kMissingData = 37;
inline constexpr uint32_t kNoRegistrationData = 38;
inline constexpr uint32_t kCashierNameShort = 39;
inline constexpr uint32_t kNoCash = 40;
inline constexpr uint32_t kCashInLimit = 41;
inline constexpr uint32_t kBadReceiptKind = 42;
inline constexpr uint32_t kBadSection = 43;
inline constexpr uint32_t kBadDiscount = 44;
inline constexpr uint32_t kBadTax = 45;
inline constexpr uint32_t kBadItem = 46;
inline constexpr uint32_t kUnderpaid = 47;
inline constexpr uint32_t kOverpaid = 48;
inline constexpr uint32_t kCycleReceiptLimit = 50;
inline constexpr uint32_t kCycleTooLong = 51;
// This and kPaperOut are the only codes counted as printer failures. A print or status query that
// answers either one refuses or ends the document, and that code goes back as the reply.
inline constexpr uint32_t kPrinterNotAnswering = 53;
inline constexpr uint32_t kPaperOut = 54;

}  // namespace rc
