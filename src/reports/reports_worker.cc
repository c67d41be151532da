/*
 * Serves three host commands that print reports, reprints and the control tape without making a
 * fiscal document. Each command authorizes the request, checks the cashier's rights and the
 * parameter length, and polls the printer before it touches any stored data. It then builds
 * PrintJobs, renders them to bytes and sends each one through PrinterPort::print, which applies
 * the settings, writes the bytes and queries the status. Registration and model data are copied
 * once per report, so the head and the foot print the same registration. Every printout runs in
 * order: head, body, foot, with the cut coming from the model line.
 */
#include "reports/reports_worker.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "config/device_data.h"
#include "config/model_data.h"
#include "config/reg_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "fiscal/base_document.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/counters.h"
#include "fiscal/fiscalization_document.h"
#include "fiscal/receipt_doc.h"
#include "platform/env.h"
#include "printing/line_format.h"
#include "printing/print_job.h"
#include "storage/archive_file.h"
#include "storage/internal_storage.h"

namespace {

// Copies of a long receipt go out in pieces of about this size, as the
// receipt itself went out while it was open.
constexpr size_t kCopyBatch = 255;

// Only the not-answering and paper-out codes stop a command; a ready printer (0) passes.
bool isPrinterFailure(int code) {
  return code == static_cast<int>(rc::kPrinterNotAnswering) ||
         code == static_cast<int>(rc::kPaperOut);
}

// Font selector 0 and the given attributes; every other LineFormat field keeps its default.
LineFormat reportFormat(uint8_t attributes) {
  LineFormat format;
  format.setFontSelector(0);
  format.setAttributes(attributes);
  return format;
}

// Report titles and the control tape's head lines: bold, centred.
LineFormat titleFormat() {
  return reportFormat(LineFormat::kBold | LineFormat::kCentred);
}

// Report lines and the model line.
LineFormat lineFormat() {
  return reportFormat(LineFormat::kLeft);
}

// One job of text (line feeds split it into lines).
Bytes job(const LineFormat& format, std::string_view text, bool cut = false) {
  // addText splits at every line feed, so "A\nB" becomes two lines in this one format. The
  // format's prefix comes once for the whole job, and the cut, when asked for, comes after the
  // last line.
  PrintJob printJob(format);
  printJob.addText(text);
  return printJob.render(cut);
}

// Day-first local date and time with seconds, as formatted by the platform.
std::string timeText(uint32_t t) {
  return platform::formatLocalTime(t, "%d.%m.%Y %H:%M:%S");
}

// The last line of every report: the model and its factory number, then
// the cut.
Bytes modelLine(const ModelData& model) {
  // The tab puts the model name in a left column and the serial in a right column when both fit
  // the line width. The true flag makes this job end every report with the cut.
  return job(lineFormat(), model.modelNameText() + "\t" + model.serialText(), true);
}

Bytes separator() {
  // The dash count is taken from the same title format that prints it, so the row is exactly one
  // line wide.
  const LineFormat format = titleFormat();
  return job(format, std::string(static_cast<size_t>(format.columns()), '-'));
}

// The four bytes le::putU32 writes for the number; controlTape attaches them to its failure
// replies, and 0 means no document was printed completely.
Bytes tail(uint32_t lastPrinted) {
  Bytes out;
  le::putU32(out, lastPrinted);
  return out;
}

}  // namespace

ReportsWorker::ReportsWorker(ArchiveFile* archive, PrinterPort& printer)
    : archive_(archive), printer_(printer) {}

int ReportsWorker::printHead(const RegData& reg) {
  return printer_.print(reg.headerLines());
}

int ReportsWorker::printFoot(const RegData& reg, const ModelData& model) {
  // The number lines' answer is dropped. A failed print there already calls initialize inside
  // PrinterPort::print before the model line goes out.
  printer_.print(reg.numberLines(false));
  return printer_.print(modelLine(model));
}

// ---- command 177 ------------------------------------------------------------

CoreApiResult ReportsWorker::reports(const CoreTransaction& transaction) {
  // The order of the checks decides the answer. Authorization comes first, then rights, then an
  // empty parameter list, and the printer poll comes before the kind byte is looked at. So an
  // unknown kind sent to a dead printer answers with the printer code.
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(Cashier::kRightReports)) return CoreApiResult(rc::kNoRights);
  const Bytes& parameters = auth.parameters;
  if (parameters.empty()) return CoreApiResult(rc::kWrongLength);
  if (const int printer = printer_.queryStatus(); isPrinterFailure(printer)) {
    return CoreApiResult(static_cast<uint32_t>(printer));
  }

  const auto kind = static_cast<uint8_t>(parameters[0]);
  const std::string_view rest = std::string_view(parameters).substr(1);
  switch (kind) {
    case kXReport:
    case kSinceRegistration:
    case kArchiveTotals:
    case kXReportWithSections:
      break;
    case kPeriod:
      // Exactly two u32 times; a longer or shorter tail is refused, not truncated.
      if (rest.size() != kPeriodSize) return CoreApiResult(rc::kWrongLength);
      break;
    case kCycleRange:
      if (rest.size() != kCycleRangeSize) return CoreApiResult(rc::kWrongLength);
      break;
    default:
      return CoreApiResult(rc::kWrongDocumentType);
  }

  // Any non-zero refusal from the device check is passed to the host unchanged.
  if (const uint32_t refused = FrStatus::deviceCheck(true)) return CoreApiResult(refused);
  // Nothing to report before the first cycle was ever opened.
  if (FrStatus::cycleNumber() == 0) return CoreApiResult(rc::kNotFound);
  // The device check passes only with a usable archive; this guards a
  // worker made without one all the same.
  if (!archive_) return CoreApiResult(rc::kArchiveUnusable);

  switch (kind) {
    case kXReport:
      return CoreApiResult(xReport(false));
    case kXReportWithSections:
      return CoreApiResult(xReport(true));
    case kSinceRegistration:
      return CoreApiResult(sinceRegistrationReport());
    case kArchiveTotals:
      return CoreApiResult(archiveTotalsReport());
    case kPeriod:
      return CoreApiResult(rangeReport(true, le::getU32(rest, 0), le::getU32(rest, 4)));
    default:
      // Only kCycleRange reaches this default, because the first switch already answered every
      // other kind. The u16 cycle numbers are widened to u32 for rangeReport.
      return CoreApiResult(rangeReport(false, le::getU16(rest, 0), le::getU16(rest, 2)));
  }
}

uint32_t ReportsWorker::xReport(bool withSections) {
  const RegData reg = device_data::regDataCopy();
  const ModelData model = device_data::modelDataCopy();
  const FrStatus::StatusStruct status = FrStatus::status();
  const FrStatus::CycleStatus cycle = FrStatus::cycleStatus();

  // A failed head ends the report before any title, so the host sees the printer code and nothing
  // was printed.
  if (const int head = printHead(reg)) return static_cast<uint32_t>(head);
  printer_.print(job(titleFormat(), toCp866("X-Отчет")));
  printer_.print(job(lineFormat(), toCp866("СМЕНА\t") + std::to_string(status.cycleNumber())));
  printer_.print(job(lineFormat(), toCp866("ОТКРЫТА\t") + timeText(cycle.cycleOpenTime())));
  // The closing time is printed only when the cycle-open bit is clear in the status snapshot taken
  // above.
  if ((status.bits() & FrStatus::kCycleOpen) == 0) {
    printer_.print(job(lineFormat(), toCp866("ЗАКРЫТА\t") + timeText(cycle.cycleCloseTime())));
  }

  Counters counters;
  // A failed archive read here leaves the head and titles printed with no foot and no cut.
  if (!archive_->readCounters(true, counters)) return rc::kArchiveUnusable;
  if (const int printed = printer_.print(printCounters(counters, true, &reg))) {
    return static_cast<uint32_t>(printed);
  }
  if (withSections) {
    // Every section total is read before any is printed, so a failed read prints no partial
    // section block.
    std::array<SectionTotals, kCounterKinds> sections;
    for (uint8_t kind = 0; kind < kCounterKinds; ++kind) {
      if (!archive_->readSectionTotals(kind, sections[kind])) return rc::kArchiveUnusable;
    }
    if (const int printed = printer_.print(printSectionTotals(&sections, sections.size()))) {
      return static_cast<uint32_t>(printed);
    }
  }
  return static_cast<uint32_t>(printFoot(reg, model));
}

uint32_t ReportsWorker::sinceRegistrationReport() {
  const RegData reg = device_data::regDataCopy();
  const ModelData model = device_data::modelDataCopy();
  if (const int head = printHead(reg)) return static_cast<uint32_t>(head);
  Counters counters;
  if (!archive_->readCounters(false, counters)) return rc::kArchiveUnusable;
  if (const int printed = printer_.print(printCounters(counters, false, &reg))) {
    return static_cast<uint32_t>(printed);
  }
  return static_cast<uint32_t>(printFoot(reg, model));
}

uint32_t ReportsWorker::archiveTotalsReport() {
  const RegData reg = device_data::regDataCopy();
  const ModelData model = device_data::modelDataCopy();
  if (const int head = printHead(reg)) return static_cast<uint32_t>(head);
  GrossTotals totals;
  if (!archive_->readGrossTotals(totals)) return rc::kArchiveUnusable;
  if (const int printed = printer_.print(printGrossTotals(totals))) {
    return static_cast<uint32_t>(printed);
  }
  return static_cast<uint32_t>(printFoot(reg, model));
}

uint32_t ReportsWorker::rangeReport(bool period, uint32_t a, uint32_t b) {
  // The bounds may come in either order: a=10, b=3 gives from=3, to=10.
  const uint32_t from = std::min(a, b);
  const uint32_t to = std::max(a, b);
  DocDescriptor first;
  DocDescriptor last;
  GrossTotals sum;
  const InternalStorage::RangeResult found =
      period ? InternalStorage::sumPeriod(from, to, first, last, sum)
             : InternalStorage::sumCycles(from, to, first, last, sum);
  // An unreadable storage is not an empty range: the host must not take
  // a damaged storage for a period without trade.
  if (found == InternalStorage::RangeResult::readFailed) return rc::kArchiveUnusable;
  // An empty range answers before the head, so nothing is printed.
  if (found == InternalStorage::RangeResult::none) return rc::kNotFound;

  const RegData reg = device_data::regDataCopy();
  const ModelData model = device_data::modelDataCopy();
  if (const int head = printHead(reg)) return static_cast<uint32_t>(head);
  printer_.print(
      job(titleFormat(), toCp866(period ? "ОТЧЕТ ЗА ПЕРИОД" : "ОТЧЕТ ПО ДИАПАЗОНУ СМЕН")));
  if (period) {
    printer_.print(
        job(lineFormat(), toCp866("С  ") + timeText(from) + toCp866("\tПО ") + timeText(to)));
  }
  printer_.print(job(lineFormat(), toCp866("СМЕНЫ С  ") + std::to_string(first.cycleNumber) + "\t" +
                                       timeText(first.dateTime)));
  // Only the last line of the range group is examined; the title and the lines before it are sent
  // with their answers dropped.
  if (const int printed =
          printer_.print(job(lineFormat(), toCp866("ПО ") + std::to_string(last.cycleNumber) +
                                               "\t" + timeText(last.dateTime)))) {
    return static_cast<uint32_t>(printed);
  }
  if (const int printed = printer_.print(printGrossTotals(sum))) {
    return static_cast<uint32_t>(printed);
  }
  return static_cast<uint32_t>(printFoot(reg, model));
}

// ---- command 178 ------------------------------------------------------------

CoreApiResult ReportsWorker::copy(const CoreTransaction& transaction) {
  // Unlike command 177, a copy runs no device check and does not need an opened cycle; it only
  // needs the archive and a loadable document.
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(Cashier::kRightReports)) return CoreApiResult(rc::kNoRights);
  if (auth.parameters.size() != kNumberSize) return CoreApiResult(rc::kWrongLength);
  if (const int printer = printer_.queryStatus(); isPrinterFailure(printer)) {
    return CoreApiResult(static_cast<uint32_t>(printer));
  }
  if (!archive_) return CoreApiResult(rc::kArchiveUnusable);

  std::shared_ptr<BaseWorkDocument> document;
  // A non-zero load code is answered as it is.
  if (const uint32_t loaded = archive_->loadDocument(le::getU32(auth.parameters, 0), document)) {
    return CoreApiResult(loaded);
  }
  if (!document) return CoreApiResult(rc::kArchiveUnusable);
  return CoreApiResult(static_cast<uint32_t>(printCopy(*document)));
}

std::vector<Bytes> ReportsWorker::copyJobs(BaseWorkDocument& d, ArchiveFile& archive) {
  std::vector<Bytes> jobs;
  // The copy mark uses the document-title style of printLines, not the report title format.
  const Bytes mark = printLines(DocStyle::docTitle, {toCp866("(КОПИЯ)")});
  const RegData& reg = d.regData();
  switch (d.type()) {
    case doc_type::kFiscalization:
      // The stored report keeps no check value of its registration: sealed
      // again, its registration lines print as they did on the original.
      if (auto* report = dynamic_cast<FiscalizationDocument*>(&d)) {
        // This reseals the loaded document in place, before its header is rendered.
        report->resealRegData(device_data::deviceKey());
      }
      // The qualified call runs the base-class printHeader and skips any override of the
      // document's own type.
      jobs.push_back(d.BaseWorkDocument::printHeader());
      jobs.push_back(mark);
      if (d.sinceRegistration) {
        // The counters print against the registration that archive.registrationBefore returns for
        // this document's number, not against the one the document carries.
        const RegData replaced = archive.registrationBefore(d.fdNumber);
        jobs.push_back(printCounters(*d.sinceRegistration, false, &replaced));
      }
      break;
    case doc_type::kCycleClose:
      jobs.push_back(d.printHeader());
      jobs.push_back(mark);
      if (d.cycleTotals) jobs.push_back(printCounters(*d.cycleTotals, true, &reg));
      break;
    case doc_type::kReceipt: {
      jobs.push_back(d.printHeader());
      jobs.push_back(mark);
      // A receipt that does not cast to ReceiptDoc is copied as header, mark and footer only.
      const auto* receipt = dynamic_cast<const ReceiptDoc*>(&d);
      if (!receipt) break;
      // Items and text lines in the order of the original: a text line
      // stands before the item whose index is its position, and lines
      // positioned past the last item follow it.
      const std::vector<ReceiptOperation>& items = receipt->items();
      const std::vector<ReceiptTextLine>& lines = receipt->textLines();
      Bytes body;
      // A piece is flushed only once it exceeds kCopyBatch, so a piece can be larger than the
      // batch. For example, 200 buffered bytes plus an 80-byte item give one job of 280 bytes.
      auto add = [&](const Bytes& text) {
        body += text;
        if (body.size() > kCopyBatch) {
          jobs.push_back(body);
          body.clear();
        }
      };
      // Lines sharing a position keep their order in textLines. With no items, the first loop does
      // nothing and the second loop prints every line whose position is 0 or more.
      for (size_t i = 0; i < items.size(); ++i) {
        for (const ReceiptTextLine& line : lines) {
          if (line.position == static_cast<int32_t>(i)) add(line.printText());
        }
        add(items[i].printText());
      }
      for (const ReceiptTextLine& line : lines) {
        if (line.position >= static_cast<int32_t>(items.size())) add(line.printText());
      }
      // The remainder smaller than a batch still goes out as its own job.
      if (!body.empty()) jobs.push_back(body);
      break;
    }
    case doc_type::kArchiveClose: {
      jobs.push_back(d.printHeader());
      jobs.push_back(mark);
      Bytes totals;
      // Counters and gross totals are joined into one job; when neither is stored, no job is
      // added.
      if (d.sinceRegistration) totals = printCounters(*d.sinceRegistration, false, &reg);
      if (d.grossTotals) totals += printGrossTotals(*d.grossTotals);
      if (!totals.empty()) jobs.push_back(totals);
      break;
    }
    default:  // cash in, cash out, cycle open
      jobs.push_back(d.printHeader());
      jobs.push_back(mark);
      break;
  }
  jobs.push_back(d.printFooter(true));
  return jobs;
}

// Every job is sent even after one fails, and each failed print reinitializes the printer. The
// answer is the footer's alone. copy checks archive_ before this is called.
int ReportsWorker::printCopy(BaseWorkDocument& d) {
  int answer = 0;
  for (const Bytes& job : copyJobs(d, *archive_)) answer = printer_.print(job);
  return answer;
}

// ---- command 58 -------------------------------------------------------------

CoreApiResult ReportsWorker::controlTape(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(kTapeRights)) return CoreApiResult(rc::kNoRights);
  // Any parameter length other than four bytes is taken as no continuation, so the tape starts
  // with the cycle.
  const uint32_t continuation =
      auth.parameters.size() == kNumberSize ? le::getU32(auth.parameters, 0) : 0;
  if (const int printer = printer_.queryStatus(); isPrinterFailure(printer)) {
    return CoreApiResult(static_cast<uint32_t>(printer));
  }
  if (const uint32_t refused = FrStatus::deviceCheck(true)) return CoreApiResult(refused);
  if (!archive_) return CoreApiResult(rc::kArchiveUnusable);
  // Without a cycle ever opened there is no tape: it would print cycle 0
  // opened in 1970 with empty counters, as no other report does.
  if (FrStatus::cycleNumber() == 0) return CoreApiResult(rc::kNotFound);

  const FrStatus::StatusStruct status = FrStatus::status();
  const FrStatus::CycleStatus cycle = FrStatus::cycleStatus();
  const uint32_t opened = cycle.cycleOpenDocNumber();
  // A continuation counts only when it is above the cycle's opening document. For example,
  // opened=100 and continuation=120 starts at 120 itself without a cycle head, while
  // continuation=50 starts a fresh tape at 101.
  const bool continued = continuation > opened;
  // The cycle the status knows may have been opened on the card before this
  // one (its number then comes from the internal storage): this archive
  // holds nothing before its own first document.
  const uint32_t start =
      std::max(continued ? continuation : opened + 1, archive_->baseNumber() + 1);
  const uint32_t last = status.lastDocNumber();
  // Nothing is printed when no document lies between the start and the last document number.
  if (start > last) return CoreApiResult(rc::kNotFound);

  const RegData reg = device_data::regDataCopy();
  const ModelData model = device_data::modelDataCopy();
  if (const int head = printHead(reg)) return CoreApiResult(static_cast<uint32_t>(head));
  printer_.print(job(titleFormat(), toCp866("КОНТРОЛЬНАЯ ЛЕНТА")));
  if (continued) {
    printer_.print(job(titleFormat(), toCp866("(ПРОДОЛЖЕНИЕ)")));
  } else {
    // The embedded line feed makes this one job of two title lines.
    printer_.print(job(titleFormat(), toCp866("СМЕНА\t") + std::to_string(status.cycleNumber()) +
                                          toCp866("\nОТКРЫТА\t") +
                                          timeText(cycle.cycleOpenTime())));
    Counters counters;
    if (!archive_->readCounters(true, counters)) return CoreApiResult(rc::kArchiveUnusable);
    if (const int printed = printer_.print(printCounters(counters, true, &reg))) {
      return CoreApiResult(static_cast<uint32_t>(printed));
    }
  }
  // The separator's answer is dropped; the loop's first examined print reports a fault that
  // persists.
  printer_.print(separator());

  uint32_t lastPrinted = 0;
  // Each failure inside the loop or the foot carries the number of the last document finished so
  // far.
  auto failed = [&](int code) {
    return CoreApiResult(static_cast<uint32_t>(code), tail(lastPrinted));
  };
  for (uint32_t n = start; n <= last && n != 0; ++n) {  // n != 0: stops a wrap past 2^32 - 1
    DocDescriptor entry;
    // An unreadable entry answers without the tail data, unlike the print failures below.
    if (!archive_->readEntry(n, entry)) return CoreApiResult(rc::kArchiveUnusable);
    // Other document types are skipped without changing lastPrinted.
    if (entry.type != doc_type::kReceipt && entry.type != doc_type::kCashIn &&
        entry.type != doc_type::kCashOut) {
      continue;
    }
    std::shared_ptr<BaseWorkDocument> document;
    if (const uint32_t loaded = archive_->loadDocument(n, document)) {
      return failed(static_cast<int>(loaded));
    }
    if (const auto* receipt = dynamic_cast<const ReceiptDoc*>(document.get())) {
      if (const int printed = printer_.print(receipt->tapeHead())) return failed(printed);
      // Text lines are the receipt's decoration; the tape keeps the trade.
      for (const ReceiptOperation& item : receipt->items()) {
        if (const int printed = printer_.print(item.printText())) return failed(printed);
      }
      if (const int printed = printer_.print(receipt->tapeTotals())) return failed(printed);
    } else if (const auto* cash = dynamic_cast<const CashCtrlDocument*>(document.get())) {
      if (const int printed = printer_.print(cash->tapeHead())) return failed(printed);
      if (const int printed = printer_.print(cash->tapeTotals())) return failed(printed);
    } else {
      return failed(static_cast<int>(rc::kArchiveUnusable));
    }
    // The number is recorded before the separator, so a failed separator still reports this
    // document as printed.
    lastPrinted = n;
    if (const int printed = printer_.print(separator())) return failed(printed);
  }

  // A failure in the foot still reports the last document, which lets the host continue from the
  // number after it.
  if (const int printed = printer_.print(reg.numberLines(false))) return failed(printed);
  if (const int printed = printer_.print(modelLine(model))) return failed(printed);
  return CoreApiResult(rc::kOk);
}
