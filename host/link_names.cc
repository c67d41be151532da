/*
 * Describes the device's command set as constant tables and looks entries up in them. Each request
 * and reply layout is a list of WireField rows: offset, size, type and description as text, plus
 * an element tag on rows that describe a TLV value rather than a position. A CommandInfo ties a
 * command code to its name, its Answerer, the cashier rights it needs, its layouts, the result
 * codes it can answer and optional notes. Result lists are built from shared pieces by join.
 * findCommand binary-searches the command table, whose order a static_assert enforces, and
 * commandName and codeMeaning supply the names FrameTrace writes into its lines.
 */
#include "host/link_names.h"

#include <algorithm>
#include <array>

#include "config/cashier.h"
#include "config/receipt_operation.h"
#include "config/reg_data.h"
#include "config/tax_entry.h"
#include "core/result_codes.h"
#include "fiscal/base_document.h"
#include "host/command_codes.h"

namespace host {

namespace {

using A = Answerer;

// The authorization prelude that begins most requests.
constexpr WireField kCashierNumber{"0", "1", "u8", "cashier number, 1 to 20"};
// kCashierNumber takes byte 0 and kPassword bytes 1 to 4, so every request that starts with this
// prelude puts its own fields from offset 5 on.
constexpr WireField kPassword{"1", "4", "u32", "the cashier's password"};

// Rights bits that name several commands' needs.
constexpr uint16_t kAnyDocument =
    Cashier::kRightSales | Cashier::kRightReturns | Cashier::kRightReports;
// kAnyReceipt is kAnyDocument without the reports bit.
constexpr uint16_t kAnyReceipt = Cashier::kRightSales | Cashier::kRightReturns;
// kTape holds the same three bits as kAnyDocument, written in another order.
constexpr uint16_t kTape = Cashier::kRightSales | Cashier::kRightReports | Cashier::kRightReturns;

// ---- requests and replies ----

constexpr std::span<const WireField> kNone{};

// A read record request is 7 bytes: the 5-byte prelude, the table byte at 5 and the record number
// at 6.
constexpr WireField kReadRecordRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "table: 1 cashiers, 2 sections, 3 discounts"},
    {"6", "1", "u8", "record number, 1 to 20"},
};
// Records differ in size by table, so the reply length N is the size of the chosen table's record.
constexpr WireField kReadRecordReply[] = {
    {"0", "N", "bytes",
     "the record as the table file holds it (263 bytes a cashier, 128 a section, 141 a "
     "discount; see formats.md); a cashier's password reads 0"},
};
// Unlike reading, no separate record number field is sent: N runs from offset 6 to the end of the
// request, and the record number is the record's own first byte.
constexpr WireField kWriteRecordRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "table: 1 cashiers, 2 sections, 3 discounts"},
    {"6", "N", "bytes",
     "the whole record in the table file's layout; its first byte is the record number; a "
     "cashier's password 0 keeps the stored one"},
};
// The reply echoes the request from offset 6, whatever the result code, so its length follows the
// request's.
constexpr WireField kWriteRecordReply[] = {
    {"0", "N", "bytes", "the record as received (after the table byte), with every result"},
};
// Read clock sends no fields and gets 4 bytes back.
constexpr WireField kClockReply[] = {
    {"0", "4", "u32", "device time, seconds since 1970 UTC"},
};
// A set clock request is 9 bytes: the prelude, then the u32 time at offset 5.
constexpr WireField kSetClockRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "4", "u32", "new time, seconds since 1970 UTC"},
};
// The reply repeats the time that was sent.
constexpr WireField kSetClockReply[] = {
    {"0", "4", "u32", "the time as sent"},
};
// The three rows with offsets are the single element each request carries: u16 tag, u16 length L,
// then the value from offset 4, so an element with a 3-byte value is 7 bytes. The rows without an
// offset describe values by the tag in their last column, grouped by the document that takes them.
constexpr WireField kAddDataRequest[] = {
    {"0", "2", "u16", "tag of the element"},
    {"2", "2", "u16", "length L of the value"},
    {"4", "L", "bytes", "value"},
    {"", "", "TLV", "receipt: an item, a container of the elements below", item_tags::kItem},
    {"", "", "decimal",
     "item: quantity: u8 number of decimal places, then the unsigned value in up to 8 bytes "
     "(2.500: 03 C4 09)",
     item_tags::kQuantity},
    {"", "", "uint", "item: price in kopecks, unsigned, 1 to 8 bytes", item_tags::kPrice},
    {"", "", "CP866", "item: name", item_tags::kName},
    {"", "", "CP866", "item: note", item_tags::kNote},
    {"", "", "bytes", "item: goods code", item_tags::kCode},
    {"", "", "u8", "item: tax number, 1 to 5", item_tags::kTaxNumber},
    {"", "", "u8", "item: section number, 1 to 20 (0 or none: section 1)",
     item_tags::kSectionNumber},
    {"", "", "u8", "item: discount number, 1 to 20", item_tags::kDiscountNumber},
    {"", "", "uint", "item: discount sum in kopecks, unsigned, 1 to 8 bytes",
     item_tags::kDiscountSum},
    {"", "", "bytes", "item: extra code", item_tags::kExtraCode},
    {"", "", "CP866", "item: unit of quantity", item_tags::kUnit},
    {"", "", "CP866", "receipt: a free text line printed after the items so far",
     text_line_tags::kText},
    {"", "", "CP866", "fiscalization: user name", RegData::kTagUserName},
    {"", "", "CP866", "fiscalization: settlement place", RegData::kTagSettlementPlace},
    {"", "", "CP866", "fiscalization: settlement address", RegData::kTagSettlementAddress},
    {"", "", "TLV", "fiscalization: tax entry 1 (up to entry 5, tag 13109)", TaxEntry::kTagFirst},
    {"", "", "u8", "tax entry: kind (0 amount, 1 included, 2 added)", TaxEntry::kTagKind},
    {"", "", "u16", "tax entry: rate in hundredths of a percent", TaxEntry::kTagRate},
    {"", "", "CP866", "tax entry: name", TaxEntry::kTagName},
    {"", "", "CP866", "any other document: the cashier's name", doc_tags::kCashierName},
};
// Shared by six open commands: fiscalization, cycle open, cycle close, archive close, cash in and
// cash out. The name fields are optional, so a request may end after the 5-byte prelude.
constexpr WireField kOpenRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "length N of a cashier name (optional; 0: the name of the cashier table)"},
    {"6", "N", "CP866", "cashier name"},
};
// Like kOpenRequest, but the receipt kind at offset 5 moves the name length to 6 and the name to
// 7.
constexpr WireField kOpenReceiptRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "receipt kind, 0 to 14: 0 sale, 1 purchase, 2 sale return, 3 purchase return"},
    {"6", "1", "u8", "length N of a cashier name (optional; 0: the name of the cashier table)"},
    {"7", "N", "CP866", "cashier name"},
};
// Close fiscalization and preliminary print share this layout: 12 bytes of taxpayer number, then
// 16 of registration number, 28 in all.
constexpr WireField kFiscalizationCloseRequest[] = {
    {"0", "12", "ASCII", "taxpayer number (INN), digits, NUL-padded (optional, with the next)"},
    {"12", "16", "ASCII", "registration number, digits, NUL-padded"},
};
// Preliminary print returns no success data; only result 37 puts a tag in the reply.
constexpr WireField kMissingTagReply[] = {
    {"0", "2", "u16", "on result 37: the tag of the element still missing"},
};
// The offset going back to 0 marks a separate layout: on result 37 the reply holds only the
// missing tag, not the 12 bytes above.
constexpr WireField kCloseFiscalizationReply[] = {
    {"0", "4", "u32", "document number"},
    {"4", "4", "u32", "fiscal sign"},
    {"8", "4", "u32", "document time, seconds since 1970 UTC"},
    {"0", "2", "u16", "on result 37: the tag of the element still missing"},
};
// Shared by the closes of the cycle-open and cycle-close documents; 14 bytes on success.
constexpr WireField kCloseCycleDocReply[] = {
    {"0", "4", "u32", "document number"},
    {"4", "4", "u32", "fiscal sign"},
    {"8", "4", "u32", "document time, seconds since 1970 UTC"},
    {"12", "2", "u16", "cycle number"},
    {"0", "2", "u16", "on result 37: the tag of the element still missing"},
};
// 16 bytes in all; the close receipt command's note names the result-37 tags for shorter requests.
constexpr WireField kCloseReceiptRequest[] = {
    {"0", "8", "i64", "paid in cash, kopecks (cash and cashless both 0: the total in cash)"},
    {"8", "8", "i64", "paid cashless, kopecks"},
};
// A successful close receipt reply is 32 bytes: the total at offsets 16 to 23, the change at 24 to
// 31.
constexpr WireField kCloseReceiptReply[] = {
    {"0", "4", "u32", "document number"},
    {"4", "4", "u32", "fiscal sign"},
    {"8", "4", "u32", "document time, seconds since 1970 UTC"},
    {"12", "2", "u16", "cycle number"},
    {"14", "2", "u16", "receipt number in the cycle"},
    {"16", "8", "i64", "total, kopecks"},
    {"24", "8", "i64", "change, kopecks"},
    {"0", "2", "u16", "on result 37: the tag of the element still missing"},
};
// The one field of both the cash-in close and the cash-out close: 8 bytes.
constexpr WireField kCashRequest[] = {
    {"0", "8", "i64", "amount, kopecks, at least 1"},
};
// 22 bytes on success; the drawer amount takes offsets 14 to 21.
constexpr WireField kCashReply[] = {
    {"0", "4", "u32", "document number"},
    {"4", "4", "u32", "fiscal sign"},
    {"8", "4", "u32", "document time, seconds since 1970 UTC"},
    {"12", "2", "u16", "cycle number"},
    {"14", "8", "u64", "cash in the drawer after the document, kopecks"},
    {"0", "2", "u16", "on result 37: the tag of the element still missing"},
};
// 29 bytes, with the drawer amount last at offset 21.
constexpr WireField kCycleSummaryReply[] = {
    {"0", "1", "u8", "1 when a cycle is open, else 0"},
    {"1", "2", "u16", "cycle number"},
    {"3", "2", "u16", "receipts in the cycle"},
    {"5", "4", "u32", "number of the cycle-open document"},
    {"9", "4", "u32", "time the cycle opened"},
    {"13", "4", "u32", "number of the cycle's last document"},
    {"17", "4", "u32", "time the cycle closed (0 while open)"},
    {"21", "8", "u64", "cash in the drawer, kopecks"},
};
// 31 bytes. The status word at offset 10 combines the listed bits, so 0x0009 reads as an SD card
// present and a cycle open.
constexpr WireField kStatusReply[] = {
    {"0", "10", "ASCII", "factory number"},
    {"10", "2", "u16",
     "status bits: 0x0001 SD card, 0x0002 registered, 0x0004 another device's archive, 0x0008 "
     "cycle open, 0x0010 archive usable, 0x0020 archive closed, 0x0040 device data error, "
     "0x1000 printer not answering, 0x2000 paper near end, 0x4000 paper out"},
    {"12", "1", "u8", "fiscalizations made"},
    {"13", "1", "u8", "fiscalizations allowed (50)"},
    {"14", "2", "u16", "cycle number"},
    {"16", "4", "u32", "last document number"},
    {"20", "4", "u32", "last document time"},
    {"24", "2", "u16", "receipts in the cycle"},
    {"26", "1", "u8", "type of the open document (0 none)"},
    {"27", "4", "u32", "free archive space, units"},
};
// 44 bytes: a 2-byte code, a 10-byte factory number and a 32-byte name.
constexpr WireField kModelReply[] = {
    {"0", "2", "u16", "model code (0x8213)"},
    {"2", "10", "ASCII", "factory number, NUL-padded"},
    {"12", "32", "CP866", "model name, NUL-padded"},
};
// 27 bytes, with the device key at offsets 11 to 26.
constexpr WireField kKeyReply[] = {
    {"0", "3", "bytes", "firmware version"},
    {"3", "1", "u8", "0x3E"},
    {"4", "7", "bytes", "0"},
    {"11", "16", "bytes", "device key"},
};
// Three bytes, the version alone.
constexpr WireField kVersionReply[] = {
    {"0", "3", "bytes", "firmware version: 00 00 08"},
};
// Same 406-byte record layout as kSinceRegistrationReply, holding the current cycle's counters.
constexpr WireField kCycleCountersReply[] = {
    {"0", "406", "bytes", "the cycle's counters record (formats.md, Counters)"},
};
// Read by the totals since fiscalization command.
constexpr WireField kSinceRegistrationReply[] = {
    {"0", "406", "bytes", "the counters record since registration (formats.md, Counters)"},
};
// 238 bytes, one record.
constexpr WireField kGrossTotalsReply[] = {
    {"0", "238", "bytes", "the archive's gross totals record (formats.md, GrossTotals)"},
};
// Four 160-byte blocks, kind k at offset 160 × k, so kind 3 (purchase return) starts at 480.
constexpr WireField kSectionTotalsReply[] = {
    {"0", "640", "bytes", "the section totals of receipt kinds 0 to 3, 160 bytes each"},
};
// The document number is optional, so a 5-byte request carries only the prelude.
constexpr WireField kTapeRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "4", "u32", "continue from this document number (optional)"},
};
// Empty on success; the document number appears only on a failure after printing has begun.
constexpr WireField kTapeReply[] = {
    {"0", "4", "u32", "on a failure after the tape's head printed: the last document printed"},
};
// 15 bytes: the prelude, then ten ASCII digits.
constexpr WireField kFactoryNumberRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "10", "ASCII", "factory number, ten digits"},
};
// Parameter 1 is the only one listed; its value comes back as one byte.
constexpr WireField kReadSettingRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "parameter: 1 rounding mode (1 half to even, else half up)"},
};
// N depends on the parameter asked for.
constexpr WireField kSettingReply[] = {
    {"0", "N", "bytes", "the value: parameter 1 one byte"},
};
// At least 7 bytes: prelude, parameter byte, and a value of one byte or more.
constexpr WireField kChangeSettingRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "parameter: 1 rounding mode (1 half to even, else half up)"},
    {"6", "N", "bytes", "the value, at least one byte"},
};
// Two bytes in all: the tag asked for.
constexpr WireField kFieldRequest[] = {
    {"0", "2", "u16", "tag of a registration field"},
};
// A single TLV element, or an empty reply for a tag the registration lacks.
constexpr WireField kFieldReply[] = {
    {"0", "N", "TLV",
     "the field as an element: texts as text, times and numbers as u32, tax entries as their "
     "container; nothing for a tag the registration does not hold"},
};
// Outside a receipt only the type byte is described; a receipt adds 13 bytes, giving 14.
constexpr WireField kDocumentStateReply[] = {
    {"0", "1", "u8", "type of the open document (1 to 7)"},
    {"1", "1", "u8", "receipt only: receipt kind"},
    {"2", "2", "u16", "receipt only: receipt number in the cycle"},
    {"4", "2", "u16", "receipt only: items so far"},
    {"6", "8", "i64", "receipt only: total so far, kopecks"},
};
// Kind 5 fills offsets 6 to 13 with two u32 times, giving a 14-byte request; kind 6 packs two u16
// cycle numbers into offsets 6 to 9, giving 10 bytes.
constexpr WireField kReportRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8",
     "kind: 1 X report, 2 since registration, 3 archive totals, 4 X report with sections, 5 "
     "period, 6 cycle range"},
    {"6", "4", "u32", "kind 5: first time; kind 6: u16 first cycle, u16 last cycle"},
    {"10", "4", "u32", "kind 5: last time"},
};
// 9 bytes: the prelude and the u32 document number.
constexpr WireField kCopyRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "4", "u32", "document number"},
};
// Parameter 1 answers one byte and parameter 2 a u32, as kPrinterSettingReply lists.
constexpr WireField kReadPrinterSettingRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "parameter: 1 paper width (mm), 2 print options"},
};
// The reply's length depends on the parameter: 1 byte or 4.
constexpr WireField kPrinterSettingReply[] = {
    {"0", "N", "bytes", "the value: parameter 1 one byte, parameter 2 a u32"},
};
// Same shape as kChangeSettingRequest; here bit 0 of the print options value selects the item
// layout.
constexpr WireField kChangePrinterSettingRequest[] = {
    kCashierNumber,
    kPassword,
    {"5", "1", "u8", "parameter: 1 paper width (mm), 2 print options (bit 0: item layout)"},
    {"6", "N", "bytes", "the value, at least one byte"},
};
// Four format bytes, then the text from offset 4. Spacing is taken modulo 6, so a spacing byte of
// 7 acts as 1.
constexpr WireField kPrintTextRequest[] = {
    {"0", "1", "u8", "line spacing, 0 to 5 (taken modulo 6)"},
    {"1", "1", "u8", "alignment: 0 left, 1 centre, 2 right"},
    {"2", "1", "u8", "font, low two bits"},
    {"3", "1", "u8",
     "style bits: 0x01 bold, 0x02 underline (no visible effect), 0x04 reverse, 0x08 double "
     "size, 0x10 cut after the line"},
    {"4", "N", "CP866", "the text, one line"},
};
// The whole body is the printer data; there is no prelude or format byte.
constexpr WireField kRawRequest[] = {
    {"0", "N", "bytes", "bytes for the printer, at least one, sent unchanged"},
};

// ---- result codes each command can answer ----

constexpr std::span<const uint32_t> kNoResults{};
// Each result list names the rc codes a command may answer; kCommands points to one per command.
constexpr uint32_t kReadRecordResults[] = {rc::kNoRights, rc::kMalformed, rc::kAuthFailed,
                                           rc::kUnknownParameter, rc::kNotFound};
// Write record adds kWrongLength and kNotWritten to what reading can answer.
constexpr uint32_t kWriteRecordResults[] = {rc::kMalformed, rc::kAuthFailed,  rc::kUnknownParameter,
                                            rc::kNoRights,  rc::kWrongLength, rc::kNotWritten};
// kClockTooEarly covers the refusals that the set clock note describes.
constexpr uint32_t kSetClockResults[] = {rc::kMalformed, rc::kAuthFailed, rc::kNoRights,
                                         rc::kWrongLength, rc::kClockTooEarly};
// Shared by cancel document and document state.
constexpr uint32_t kNoDocumentResults[] = {rc::kNoDocumentOpen};
// Printer codes appear here because item text prints in batches while data is added.
constexpr uint32_t kAddDataResults[] = {rc::kNoDocumentOpen,
                                        rc::kRecordTooLong,
                                        rc::kElementNotAccepted,
                                        rc::kMalformed,
                                        rc::kWrongLength,
                                        rc::kBadSection,
                                        rc::kBadTax,
                                        rc::kBadDiscount,
                                        rc::kBadItem,
                                        rc::kBadRegistrationElement,
                                        rc::kPrinterNotAnswering,
                                        rc::kPaperOut};
// What every open checks before its own status check, and after it.
constexpr auto kOpenHead =
    std::to_array<uint32_t>({rc::kMalformed, rc::kAuthFailed, rc::kModelDataInvalid,
                             rc::kClockTooEarly, rc::kDocumentOpen, rc::kNoRights});
// kOpenHead's six codes and kOpenTail's nine surround each open command's list; join puts the
// command's own codes between them.
constexpr auto kOpenTail =
    std::to_array<uint32_t>({rc::kForeignArchive, rc::kNoSdCard, rc::kArchiveUnusable,
                             rc::kArchiveClosed, rc::kDeviceDataError, rc::kPrinterNotAnswering,
                             rc::kPaperOut, rc::kDocumentNotCreated, rc::kCashierNameShort});
// What every close checks before the document's own, and the store's results.
constexpr auto kCloseHead =
    std::to_array<uint32_t>({rc::kNoDocumentOpen, rc::kWrongDocumentType, rc::kClockTooEarly,
                             rc::kPrinterNotAnswering, rc::kPaperOut, rc::kMissingData});
// kCloseHead's six codes lead each close list and kStore's four end it.
constexpr auto kStore = std::to_array<uint32_t>(
    {rc::kDocumentNotCreated, rc::kNotFinalized, rc::kArchiveUnusable, rc::kRecordTooLong});

// The lists one after the other.
template <size_t... N>
constexpr std::array<uint32_t, (N + ...)> join(const std::array<uint32_t, N>&... parts) {
  // Value-initialized, so the array has defined contents before the copies fill it.
  std::array<uint32_t, (N + ...)> out{};
  // at tracks the write position: the fold copies each part to offset at, then adds that part's
  // size, left to right. For kOpenHead, three codes and kOpenTail, the parts land at 0, 6 and 9 in
  // an array of 18.
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

// 6 + 3 + 9 = 18 codes.
constexpr auto kOpenFiscalizationResults =
    join(kOpenHead,
         std::to_array<uint32_t>({rc::kCycleOpen, rc::kFiscalizationLimit, rc::kNoArchiveSpace}),
         kOpenTail);
// 6 + 2 + 9 = 17 codes.
constexpr auto kOpenCycleResults =
    join(kOpenHead, std::to_array<uint32_t>({rc::kCycleOpen, rc::kNoArchiveSpace}), kOpenTail);
// 16 codes; kCycleNotOpen is its only code of its own.
constexpr auto kOpenCycleCloseResults =
    join(kOpenHead, std::to_array<uint32_t>({rc::kCycleNotOpen}), kOpenTail);
// A fourth part after the tail adds kBadReceiptKind, giving 20 codes.
constexpr auto kOpenReceiptResults =
    join(kOpenHead,
         std::to_array<uint32_t>(
             {rc::kCycleNotOpen, rc::kNoArchiveSpace, rc::kCycleTooLong, rc::kCycleReceiptLimit}),
         kOpenTail, std::to_array<uint32_t>({rc::kBadReceiptKind}));
// 16 codes; kCycleOpen is its only code of its own.
constexpr auto kOpenArchiveCloseResults =
    join(kOpenHead, std::to_array<uint32_t>({rc::kCycleOpen}), kOpenTail);
// 18 codes.
constexpr auto kOpenCashInResults = join(
    kOpenHead, std::to_array<uint32_t>({rc::kCycleNotOpen, rc::kNoArchiveSpace, rc::kCycleTooLong}),
    kOpenTail);
// 18 codes, with kNoCash where cash in has kCycleTooLong.
constexpr auto kOpenCashOutResults =
    join(kOpenHead, std::to_array<uint32_t>({rc::kCycleNotOpen, rc::kNoArchiveSpace, rc::kNoCash}),
         kOpenTail);
// 10 codes, shared by the closes of the cycle-open, cycle-close and archive-close documents.
constexpr auto kCloseResults = join(kCloseHead, kStore);
// 11 codes, with kRegistrationInvalid between the head and the store's codes.
constexpr auto kCloseFiscalizationResults =
    join(kCloseHead, std::to_array<uint32_t>({rc::kRegistrationInvalid}), kStore);
// 14 codes: payment checks between the head and the store's codes.
constexpr auto kCloseReceiptResults =
    join(kCloseHead,
         std::to_array<uint32_t>({rc::kBadReceiptKind, rc::kOverpaid, rc::kUnderpaid, rc::kNoCash}),
         kStore);
// 12 codes.
constexpr auto kCloseCashInResults =
    join(kCloseHead, std::to_array<uint32_t>({rc::kNoCash, rc::kCashInLimit}), kStore);
// 11 codes; kNoCash covers the drawer limit in the cash-out note.
constexpr auto kCloseCashOutResults =
    join(kCloseHead, std::to_array<uint32_t>({rc::kNoCash}), kStore);
// Written out rather than joined: close-style checks and kDocumentNotCreated without the rest of
// kStore, plus kRegistrationInvalid.
constexpr uint32_t kPreliminaryResults[] = {rc::kNoDocumentOpen, rc::kWrongDocumentType,
                                            rc::kClockTooEarly,  rc::kDocumentNotCreated,
                                            rc::kMissingData,    rc::kRegistrationInvalid};
// Shared by cycle summary, status report and model data.
constexpr uint32_t kModelResults[] = {rc::kModelDataInvalid};
// Device key's only failure.
constexpr uint32_t kKeyResults[] = {rc::kDeviceDataError};
// Shared by the four counter and totals commands.
constexpr uint32_t kCounterResults[] = {rc::kArchiveUnusable};
// The control tape shares the archive and printer checks that opens make, plus kNotFound.
constexpr uint32_t kTapeResults[] = {
    rc::kMalformed,     rc::kAuthFailed,      rc::kNoRights, rc::kPrinterNotAnswering,
    rc::kPaperOut,      rc::kForeignArchive,  rc::kNoSdCard, rc::kArchiveUnusable,
    rc::kArchiveClosed, rc::kDeviceDataError, rc::kNotFound};
// kSerialAlreadySet, the result the command note calls 24, is checked before anything else.
constexpr uint32_t kFactoryNumberResults[] = {rc::kMalformed,        rc::kAuthFailed,
                                              rc::kSerialAlreadySet, rc::kWrongLength,
                                              rc::kNoRights,         rc::kDeviceDataError};
// Shared by read fiscal setting and read printer setting.
constexpr uint32_t kReadSettingResults[] = {rc::kMalformed, rc::kAuthFailed, rc::kWrongLength,
                                            rc::kUnknownParameter};
// Shared by change fiscal setting and change printer setting.
constexpr uint32_t kChangeSettingResults[] = {rc::kMalformed,        rc::kAuthFailed,
                                              rc::kNoRights,         rc::kWrongLength,
                                              rc::kUnknownParameter, rc::kNotWritten};
// kNoRegistrationData is answered alongside kWrongLength for the 2-byte tag request.
constexpr uint32_t kFieldResults[] = {rc::kWrongLength, rc::kNoRegistrationData};
// The report command's list; kNotFound covers a report before the first cycle.
constexpr uint32_t kReportResults[] = {
    rc::kMalformed,         rc::kAuthFailed,          rc::kNoRights,
    rc::kWrongLength,       rc::kPrinterNotAnswering, rc::kPaperOut,
    rc::kWrongDocumentType, rc::kForeignArchive,      rc::kNoSdCard,
    rc::kArchiveUnusable,   rc::kArchiveClosed,       rc::kDeviceDataError,
    rc::kNotFound};
// Document copy's list; kNotFound covers a document number that is not stored.
constexpr uint32_t kCopyResults[] = {
    rc::kMalformed,           rc::kAuthFailed, rc::kNoRights,        rc::kWrongLength,
    rc::kPrinterNotAnswering, rc::kPaperOut,   rc::kArchiveUnusable, rc::kNotFound};
// Shared by printer status and feed and cut; printer status answers with the printer's state as
// its result.
constexpr uint32_t kPrinterResults[] = {rc::kPrinterNotAnswering, rc::kPaperOut};
// Shared by print text and raw print, which add kWrongLength to the printer's two codes.
constexpr uint32_t kPrintResults[] = {rc::kWrongLength, rc::kPrinterNotAnswering, rc::kPaperOut};

// ---- the commands ----

constexpr CommandInfo kCommands[] = {
    {cmd::kReadRecord, "read record", A::kCore, Cashier::kRightTables, false,
     "cashiers table: cashiers (0x0100); checked before the password", kReadRecordRequest,
     kReadRecordReply, kReadRecordResults, nullptr},
    {cmd::kWriteRecord, "write record", A::kCore, Cashier::kRightTables, false,
     "cashiers table: cashiers (0x0100); the service cashier (20) only by itself",
     kWriteRecordRequest, kWriteRecordReply, kWriteRecordResults, nullptr},
    {cmd::kReadClock, "read clock", A::kCore, 0, false, nullptr, kNone, kClockReply, kNoResults,
     "Any request data is ignored."},
    {cmd::kSetClock, "set clock", A::kCore, Cashier::kRightSettings, false, nullptr,
     kSetClockRequest, kSetClockReply, kSetClockResults,
     "A time before the last document's or before the firmware's build is refused."},
    {cmd::kCancelDocument, "cancel document", A::kCore, 0, false, nullptr, kNone, kNone,
     kNoDocumentResults, "Drops the open document and prints that it was cancelled."},
    {cmd::kAddDocumentData, "add document data", A::kCore, 0, false, nullptr, kAddDataRequest,
     kNone, kAddDataResults,
     "One element a request. Which tags a document takes depends on its type; any other is "
     "answered 34. Item text is printed in batches, so a printer failure may end the "
     "document here."},
    {cmd::kOpenFiscalization, "open fiscalization doc", A::kCore, Cashier::kRightFiscal, false,
     nullptr, kOpenRequest, kNone, kOpenFiscalizationResults, nullptr},
    {cmd::kCloseFiscalization, "close fiscalization doc", A::kCore, 0, false, nullptr,
     kFiscalizationCloseRequest, kCloseFiscalizationReply, kCloseFiscalizationResults,
     "The two numbers are taken only when the request is exactly 28 bytes; otherwise they come "
     "from elements added before."},
    {cmd::kCycleSummary, "cycle summary", A::kLink, 0, false, nullptr, kNone, kCycleSummaryReply,
     kModelResults, nullptr},
    {cmd::kOpenCycleOpen, "open cycle-open doc", A::kCore, kAnyDocument, true, nullptr,
     kOpenRequest, kNone, kOpenCycleResults, nullptr},
    {cmd::kCloseCycleOpen, "close cycle-open doc", A::kCore, 0, false, nullptr, kNone,
     kCloseCycleDocReply, kCloseResults, nullptr},
    {cmd::kOpenCycleClose, "open cycle-close doc", A::kCore, kAnyDocument, true, nullptr,
     kOpenRequest, kNone, kOpenCycleCloseResults, nullptr},
    {cmd::kCloseCycleClose, "close cycle-close doc", A::kCore, 0, false, nullptr, kNone,
     kCloseCycleDocReply, kCloseResults, nullptr},
    {cmd::kOpenReceipt, "open receipt", A::kCore, kAnyReceipt, true,
     "sale and purchase need sales (0x0001), their returns returns (0x0010)", kOpenReceiptRequest,
     kNone, kOpenReceiptResults, nullptr},
    {cmd::kCloseReceipt, "close receipt", A::kCore, 0, false, nullptr, kCloseReceiptRequest,
     kCloseReceiptReply, kCloseReceiptResults,
     "Result 37 names tag 11031 when the request is shorter than 8 bytes, 11081 when it is "
     "not 16, 11059 when the receipt has no item."},
    {cmd::kOpenArchiveClose, "open archive-close doc", A::kCore, Cashier::kRightFiscal, false,
     nullptr, kOpenRequest, kNone, kOpenArchiveCloseResults, nullptr},
    {cmd::kCloseArchiveClose, "close archive-close doc", A::kCore, 0, false, nullptr, kNone,
     kCloseFiscalizationReply, kCloseResults, nullptr},
    {cmd::kPreliminaryPrint, "preliminary print", A::kCore, 0, false, nullptr,
     kFiscalizationCloseRequest, kMissingTagReply, kPreliminaryResults,
     "Prints the open fiscalization report as its close would, marked preliminary, with no "
     "fiscal sign; nothing is stored."},
    {cmd::kStatusReport, "status report", A::kLink, 0, false, nullptr, kNone, kStatusReply,
     kModelResults,
     "The core thread asks the printer for its state first (command 192), so the printer "
     "bits are fresh."},
    {cmd::kModelData, "model data", A::kLink, 0, false, nullptr, kNone, kModelReply, kModelResults,
     nullptr},
    {cmd::kDeviceKey, "device key", A::kLink, 0, false, nullptr, kNone, kKeyReply, kKeyResults,
     nullptr},
    {cmd::kVersion, "version", A::kLink, 0, false, nullptr, kNone, kVersionReply, kNoResults,
     nullptr},
    {cmd::kCycleCounters, "cycle counters", A::kCore, 0, false, nullptr, kNone, kCycleCountersReply,
     kCounterResults, nullptr},
    {cmd::kTotalsSinceFiscalization, "totals since fiscalization", A::kCore, 0, false, nullptr,
     kNone, kSinceRegistrationReply, kCounterResults, nullptr},
    {cmd::kArchiveTotals, "archive totals", A::kCore, 0, false, nullptr, kNone, kGrossTotalsReply,
     kCounterResults, nullptr},
    {cmd::kSectionTotals, "section totals", A::kCore, 0, false, nullptr, kNone, kSectionTotalsReply,
     kCounterResults, nullptr},
    {cmd::kControlTape, "control tape", A::kCore, kTape, false, nullptr, kTapeRequest, kTapeReply,
     kTapeResults, "Prints the receipts and cash documents of the open or last cycle."},
    {cmd::kSetFactoryNumber, "set factory number", A::kCore, Cashier::kRightSerial, false, nullptr,
     kFactoryNumberRequest, kNone, kFactoryNumberResults,
     "Once in a device's life: a device that has its number answers 24 before anything else "
     "is looked at."},
    {cmd::kReadFiscalSetting, "read fiscal setting", A::kCore, 0, false, nullptr,
     kReadSettingRequest, kSettingReply, kReadSettingResults, nullptr},
    {cmd::kChangeFiscalSetting, "change fiscal setting", A::kCore, Cashier::kRightSettings, false,
     nullptr, kChangeSettingRequest, kNone, kChangeSettingResults, nullptr},
    {cmd::kRegistrationField, "registration field", A::kLink, 0, false, nullptr, kFieldRequest,
     kFieldReply, kFieldResults, nullptr},
    {cmd::kOpenCashIn, "open cash-in doc", A::kCore, kAnyDocument, true, nullptr, kOpenRequest,
     kNone, kOpenCashInResults, nullptr},
    {cmd::kCloseCashIn, "close cash-in doc", A::kCore, 0, false, nullptr, kCashRequest, kCashReply,
     kCloseCashInResults, nullptr},
    {cmd::kOpenCashOut, "open cash-out doc", A::kCore, kAnyDocument, true, nullptr, kOpenRequest,
     kNone, kOpenCashOutResults, nullptr},
    {cmd::kCloseCashOut, "close cash-out doc", A::kCore, 0, false, nullptr, kCashRequest,
     kCashReply, kCloseCashOutResults, "At most the cash in the drawer."},
    {cmd::kDocumentState, "document state", A::kCore, 0, false, nullptr, kNone, kDocumentStateReply,
     kNoDocumentResults, nullptr},
    {cmd::kReport, "report", A::kCore, Cashier::kRightReports, false, nullptr, kReportRequest,
     kNone, kReportResults,
     "Kinds 5 and 6 need exactly their 8 and 4 parameter bytes; an unknown kind answers 30. "
     "Before the first cycle there is nothing to report (17)."},
    {cmd::kDocumentCopy, "document copy", A::kCore, Cashier::kRightReports, false, nullptr,
     kCopyRequest, kNone, kCopyResults,
     "Prints the stored document as the original printed, marked a copy."},
    {cmd::kPrinterStatus, "printer status", A::kCore, 0, false, nullptr, kNone, kNone,
     kPrinterResults, "The result code is the printer's state."},
    {cmd::kReadPrinterSetting, "read printer setting", A::kCore, 0, false, nullptr,
     kReadPrinterSettingRequest, kPrinterSettingReply, kReadSettingResults, nullptr},
    {cmd::kChangePrinterSetting, "change printer setting", A::kCore, Cashier::kRightSettings, false,
     nullptr, kChangePrinterSettingRequest, kNone, kChangeSettingResults, nullptr},
    {cmd::kPrintText, "print text", A::kCore, 0, false, nullptr, kPrintTextRequest, kNone,
     kPrintResults, nullptr},
    {cmd::kRawPrint, "raw print", A::kCore, 0, false, nullptr, kRawRequest, kNone, kPrintResults,
     nullptr},
    {cmd::kFeedAndCut, "feed and cut", A::kCore, 0, false, nullptr, kNone, kNone, kPrinterResults,
     nullptr},
};

// Each entry pairs a code with its identifier and the meaning codeMeaning returns. Lookups scan
// this table linearly, so its order does not affect them.
constexpr ResultCodeInfo kResultCodes[] = {
    {rc::kOk, "kOk", "ok"},
    {rc::kDocumentNotCreated, "kDocumentNotCreated", "document not created"},
    {rc::kNotFinalized, "kNotFinalized", "document not finalized"},
    {rc::kArchiveUnusable, "kArchiveUnusable", "archive not usable"},
    {rc::kNoArchiveSpace, "kNoArchiveSpace", "not enough archive space"},
    {rc::kRecordTooLong, "kRecordTooLong", "record too long"},
    {rc::kNoResult, "kNoResult", "no result"},
    {rc::kCrcMismatch, "kCrcMismatch", "CRC mismatch"},
    {rc::kNotServed, "kNotServed", "command not served"},
    {rc::kBadLength, "kBadLength", "bad frame length"},
    {rc::kNoStartByte, "kNoStartByte", "no frame start"},
    {rc::kModelDataInvalid, "kModelDataInvalid", "model data not valid"},
    {rc::kNoSdCard, "kNoSdCard", "no SD card"},
    {rc::kNoRights, "kNoRights", "no rights"},
    {rc::kNotFound, "kNotFound", "not found"},
    {rc::kAuthFailed, "kAuthFailed", "authorization failed"},
    {rc::kMalformed, "kMalformed", "request malformed"},
    {rc::kUnknownParameter, "kUnknownParameter", "unknown table or parameter"},
    {rc::kNotWritten, "kNotWritten", "record not written"},
    {rc::kWrongLength, "kWrongLength", "wrong parameter length"},
    {rc::kClockTooEarly, "kClockTooEarly", "clock too early"},
    {rc::kSerialAlreadySet, "kSerialAlreadySet", "factory number already set"},
    {rc::kDeviceDataError, "kDeviceDataError", "device data error"},
    {rc::kCycleOpen, "kCycleOpen", "cycle open"},
    {rc::kCycleNotOpen, "kCycleNotOpen", "no cycle open"},
    {rc::kDocumentOpen, "kDocumentOpen", "document already open"},
    {rc::kNoDocumentOpen, "kNoDocumentOpen", "no document open"},
    {rc::kWrongDocumentType, "kWrongDocumentType", "wrong document type"},
    {rc::kArchiveClosed, "kArchiveClosed", "archive closed"},
    {rc::kForeignArchive, "kForeignArchive", "archive of another device"},
    {rc::kFiscalizationLimit, "kFiscalizationLimit", "fiscalization limit reached"},
    {rc::kElementNotAccepted, "kElementNotAccepted", "element not accepted by the document"},
    {rc::kBadRegistrationElement, "kBadRegistrationElement", "bad registration element"},
    {rc::kRegistrationInvalid, "kRegistrationInvalid", "registration data not valid"},
    {rc::kMissingData, "kMissingData", "required data missing"},
    {rc::kNoRegistrationData, "kNoRegistrationData", "no registration data"},
    {rc::kCashierNameShort, "kCashierNameShort", "cashier name shorter than announced"},
    {rc::kNoCash, "kNoCash", "amount not positive or not enough cash"},
    {rc::kCashInLimit, "kCashInLimit", "cash deposit above its limit"},
    {rc::kBadReceiptKind, "kBadReceiptKind", "receipt kind not valid"},
    {rc::kBadSection, "kBadSection", "section not valid"},
    {rc::kBadDiscount, "kBadDiscount", "discount not valid"},
    {rc::kBadTax, "kBadTax", "tax not valid"},
    {rc::kBadItem, "kBadItem", "item not valid"},
    {rc::kUnderpaid, "kUnderpaid", "payment below the total"},
    {rc::kOverpaid, "kOverpaid", "overpayment or total above the limit"},
    {rc::kCycleReceiptLimit, "kCycleReceiptLimit", "3000 receipts in the cycle"},
    {rc::kCycleTooLong, "kCycleTooLong", "cycle open over 24 hours"},
    {rc::kPrinterNotAnswering, "kPrinterNotAnswering", "printer not answering"},
    {rc::kPaperOut, "kPaperOut", "printer out of paper"},
};

// Display names for the eight Cashier right bits.
constexpr RightInfo kRights[] = {
    {Cashier::kRightSales, "sales"},       {Cashier::kRightReports, "reports"},
    {Cashier::kRightSettings, "settings"}, {Cashier::kRightFiscal, "fiscal"},
    {Cashier::kRightReturns, "returns"},   {Cashier::kRightSerial, "factory number"},
    {Cashier::kRightTables, "tables"},     {Cashier::kRightCashiers, "cashiers"},
};

// True when each code is strictly greater than the one before, so a duplicate code fails as well
// as a misplaced one.
constexpr bool ascending(std::span<const CommandInfo> table) {
  for (size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].code >= table[i].code) return false;
  }
  return true;
}
// findCommand's binary search depends on this order; the check runs at compile time.
static_assert(ascending(kCommands), "the command table is kept by ascending code");

}  // namespace

// The returned spans view static tables and stay valid for the program's whole run.
std::span<const CommandInfo> commands() {
  return kCommands;
}

std::span<const ResultCodeInfo> resultCodes() {
  return kResultCodes;
}

std::span<const RightInfo> rightNames() {
  return kRights;
}

// lower_bound finds the first entry whose code is not below the one asked for. It is the command
// only when its code matches; for a code that falls between two entries, the found entry has a
// greater code and the result is nullptr.
const CommandInfo* findCommand(uint8_t code) {
  const auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                                   [](const CommandInfo& c, uint8_t v) { return c.code < v; });
  return it != std::end(kCommands) && it->code == code ? &*it : nullptr;
}

// Linear scan of kResultCodes; an unlisted code gives "error".
const char* codeMeaning(uint8_t code) {
  for (const ResultCodeInfo& r : kResultCodes) {
    if (r.code == code) return r.meaning;
  }
  return "error";
}

// FrameTrace uses this to name each request's command; codes missing from kCommands give
// "unknown".
const char* commandName(uint8_t command) {
  const CommandInfo* c = findCommand(command);
  return c != nullptr ? c->name : "unknown";
}

// kNames is indexed by type, so doc_type::isKnown must accept only 0 to 7 for the index to stay in
// range; any other type gives "unknown".
const char* documentTypeName(uint8_t type) {
  static const char* const kNames[] = {"",         "fiscalization", "cycle close",
                                       "receipt",  "archive close", "cash in",
                                       "cash out", "cycle open"};
  return doc_type::isKnown(type) ? kNames[type] : "unknown";
}

}  // namespace host
