/*
 * Implements the behaviour all work documents share and the path a document takes to the archive.
 * createDocument picks a maker from a table indexed by type code, which is built on first use and
 * which setDocumentMaker may replace. The document is then opened, given data with addData, and
 * closed by its kind's close, which starts with beginClose. finalize then numbers it, signs it
 * over signData, checks completeness and turns storedTlv into a record and a sealed descriptor.
 * Re-creating a stored document feeds each element of that record to setStoredTag, which each kind
 * overrides for its own tags before passing the rest down.
 */
#include "fiscal/base_document.h"

#include <array>
#include <cstdio>
#include <string>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/crc.h"
#include "platform/env.h"
#include "platform/log.h"
#include "printing/print_job.h"

namespace {

// The longest cashier name a stored record carries.
constexpr size_t kStoredNameLimit = 256;

// One maker per type code 1 to 7; index 0 is never used.
std::array<DocumentMaker, doc_type::kCycleOpen + 1>& makers() {
  // Built from the device's makers on the first call; later setDocumentMaker calls change this
  // same table.
  static std::array<DocumentMaker, doc_type::kCycleOpen + 1> table = deviceDocumentMakers();
  return table;
}

}  // namespace

LineFormat docFormat(DocStyle style) {
  uint8_t font = 0;
  uint8_t attributes = 0;
  switch (style) {
    case DocStyle::docPlain:
      break;
    case DocStyle::docText:
      font = 1;
      attributes = LineFormat::kLeft;
      break;
    case DocStyle::docCentered:
      font = 1;
      attributes = LineFormat::kCentred;
      break;
    case DocStyle::docTitle:
      font = 1;
      attributes = LineFormat::kCentred | LineFormat::kBold;
      break;
    case DocStyle::docTotal:
      attributes = LineFormat::kLeft | LineFormat::kDouble;
      break;
    case DocStyle::docSign:
      attributes = LineFormat::kCentred | LineFormat::kBold | LineFormat::kDouble;
      break;
    case DocStyle::docPreview:
      font = 2;
      attributes = LineFormat::kCentred | LineFormat::kBold;
      break;
  }
  LineFormat format;
  format.setFontSelector(font);
  format.setAttributes(attributes);
  return format;
}

Bytes printLines(DocStyle style, std::initializer_list<Bytes> lines, bool endOfDocument) {
  // All lines share one job and one format, and endOfDocument only reaches render; in printFooter
  // only the last job, the sign line, receives it.
  PrintJob job(docFormat(style));
  for (const Bytes& line : lines) job.addText(line);
  return job.render(endOfDocument);
}

BaseDocument::BaseDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
                           const std::shared_ptr<const RegData>& reg, const Cashier& cashier)
    : type_(type),
      modelData_(model ? *model : ModelData()),
      regData_(reg ? *reg : RegData()),
      cashier_(cashier) {}

bool BaseWorkDocument::cashMovement(bool& /*deposit*/, uint64_t& /*amount*/) const {
  return false;
}

bool BaseWorkDocument::isComplete() const {
  if (!doc_type::isKnown(type())) return false;
  // A zero sign means computeSign never succeeded, so finalize refuses the document.
  if (fiscalSign == 0) return false;
  if (!cashier().isValid()) return false;
  if (!modelData().isValid() || !regData().isValid()) return false;
  // These numbers are set only by finalize or restored from a record, so an open document is never
  // complete.
  if (doc_type::isWorkDocument(type()) && (fdNumber == 0 || regFdNumber == 0)) return false;
  return true;
}

std::optional<uint32_t> BaseWorkDocument::signatureOf(std::string_view key,
                                                      std::string_view serialText) const {
  // A sign is only made with the key that sealed both records: a document
  // carrying foreign or altered device data cannot be signed.
  if (!modelData().verify(key) || !regData().verify(serialText, key)) return std::nullopt;
  // CRC-32 chaining: start from all ones, feed key, serial text and signData in that order, and
  // complement at the end; any change to that order or to a kind's signData bytes changes every
  // sign computed from then on.
  uint32_t crc = crc32Update(0xFFFFFFFFu, key);
  crc = crc32Update(crc, serialText);
  crc = crc32Update(crc, signData());
  return ~crc;
}

bool BaseWorkDocument::verifySign(std::string_view key, std::string_view serialText) const {
  const std::optional<uint32_t> sign = signatureOf(key, serialText);
  // A key that does not verify gives no sign, which never matches, not even a fiscalSign of 0.
  return sign.has_value() && *sign == fiscalSign;
}

bool BaseWorkDocument::computeSign(std::string_view key, std::string_view serialText) {
  const std::optional<uint32_t> sign = signatureOf(key, serialText);
  if (!sign) return false;
  fiscalSign = *sign;
  return true;
}

Bytes BaseWorkDocument::printHeader() const {
  Bytes out = regData().headerLines();
  out += printLines(DocStyle::docTitle, {title()});
  out += printLines(DocStyle::docText, {toCp866("КАССИР\t") + cashier().name});
  return out;
}

Bytes BaseWorkDocument::printFooter(bool endOfDocument) const {
  Bytes out = regData().numberLines(false);
  const Bytes date = toCp866("ДАТА\t") + platform::formatLocalTime(dateTime, "%d.%m.%Y %H:%M:%S");
  const Bytes number = toCp866("ФД ") + std::to_string(fdNumber) + "\t" +
                       modelData().modelNameText() + " " + modelData().serialText();
  out += printLines(DocStyle::docPlain, {date, number});
  char sign[16];
  // Zero-padded to ten digits, enough for any uint32_t: a sign of 12345 prints as 0000012345.
  std::snprintf(sign, sizeof sign, "%010lu", static_cast<unsigned long>(fiscalSign));
  out += printLines(DocStyle::docSign, {toCp866("ФП ") + sign}, endOfDocument);
  return out;
}

std::shared_ptr<BaseDocument> BaseWorkDocument::copyTo(std::shared_ptr<BaseDocument> other) const {
  if (!other) return nullptr;
  // A mismatched type comes back as given, so each kind's clone must build its empty copy with its
  // own type code or nothing would be copied.
  if (other->type() != type()) return other;
  other->modelData() = modelData();
  other->regData() = regData();
  other->cycleNumber = cycleNumber;
  other->dateTime = dateTime;
  other->fiscalSign = fiscalSign;
  other->cashier() = cashier();
  // Numbers and counters exist only on work documents, hence the cast; any other BaseDocument
  // receives the common fields only.
  if (auto* work = dynamic_cast<BaseWorkDocument*>(other.get())) {
    work->fdNumber = fdNumber;
    work->regFdNumber = regFdNumber;
    work->cycleTotals = cycleTotals;
    work->sinceRegistration = sinceRegistration;
    work->grossTotals = grossTotals;
  }
  return other;
}

bool BaseWorkDocument::canStore() const {
  return doc_type::isWorkDocument(type()) && modelData().isValid() && regData().isValid();
}

uint32_t BaseWorkDocument::open(std::string_view openData) {
  cycleNumber = FrStatus::cycleNumber();
  // Open data may carry the cashier's name as a length byte and the name;
  // a length of 0 keeps the name from the cashier table.
  if (!openData.empty() && openData[0] != 0) {
    // Example: open data 05 followed by the four bytes of "Ivan" leaves 4 bytes for a length of 5,
    // so the open is refused and the name is unchanged; 04 with the same four bytes sets the name.
    // Leaving out empty data first keeps size() - 1 from wrapping.
    const size_t n = static_cast<uint8_t>(openData[0]);
    if (openData.size() - 1 < n) return rc::kCashierNameShort;
    cashier().name = Bytes(openData.substr(1, n));
  }
  cycleNumber = FrStatus::cycleNumber();
  return rc::kOk;
}

uint32_t BaseWorkDocument::addData(const Tlv& element, Bytes& text) {
  text.clear();
  // Every other tag is refused; text is cleared first, so even a refusal returns no stale text.
  if (element.tag() != doc_tags::kCashierName) return rc::kElementNotAccepted;
  cashier().name = element.value();
  return rc::kOk;
}

Bytes BaseWorkDocument::closeReply() const {
  Bytes out;
  le::putU32(out, fdNumber);
  le::putU32(out, fiscalSign);
  le::putU32(out, dateTime);
  return out;
}

Bytes BaseWorkDocument::stateBytes() const {
  // One byte: the type code.
  return Bytes(1, static_cast<char>(type()));
}

void BaseWorkDocument::setStoredTag(const Tlv& element) {
  switch (element.tag()) {
    case doc_tags::kDateTime:
      // Older records may hold the time as 8 bytes.
      dateTime = static_cast<uint32_t>(element.toU32OrU64());
      return;
    case doc_tags::kCashierName:
      cashier().name = element.value();
      return;
    case doc_tags::kCycleNumber:
      // The fixed-width readers give 0 on a length mismatch, so a damaged element zeroes its field
      // instead of failing the restore.
      cycleNumber = element.toU16();
      return;
    case doc_tags::kFdNumber:
      fdNumber = element.toU32();
      return;
    case doc_tags::kFiscalSign:
      fiscalSign = element.toU32();
      return;
    case doc_tags::kRegFdNumber:
      regFdNumber = element.toU32();
      return;
    default:
      // Unknown tags are logged with their length and value in hex and otherwise ignored, so a
      // record with extra elements still loads.
      platform::logLine("setStoredTag UNKNOWN TAG " + std::to_string(element.tag()) + " " +
                        std::to_string(element.length()) + " " + toHex(element.value()));
      return;
  }
}

std::shared_ptr<DocDescriptor> BaseWorkDocument::descriptor() const {
  // Record size, offset and CRCs are left unset here; finalize fills them in.
  auto desc = std::make_shared<DocDescriptor>();
  desc->type = type();
  desc->fdNumber = fdNumber;
  desc->dateTime = dateTime;
  desc->cycleNumber = cycleNumber;
  desc->fiscalSign = fiscalSign;
  desc->cashierNumber = cashier().number;
  return desc;
}

Bytes BaseWorkDocument::storedTlv() const {
  // The record starts with a bare type byte, not an element, so parsing the record as elements has
  // to begin after it.
  Bytes out(1, static_cast<char>(type()));
  Tlv(doc_tags::kFdNumber, fdNumber).encodeTo(out);
  Tlv(doc_tags::kRegFdNumber, regFdNumber).encodeTo(out);
  const std::string_view name = cashier().name;
  // Names longer than 256 bytes are cut to that length in the record; the in-memory name is not
  // changed.
  Tlv(doc_tags::kCashierName, name.substr(0, kStoredNameLimit)).encodeTo(out);
  // The uint32_t fields produce 4-byte values, which the fixed-width readers in setStoredTag read
  // back.
  Tlv(doc_tags::kDateTime, dateTime).encodeTo(out);
  Tlv(doc_tags::kFiscalSign, fiscalSign).encodeTo(out);
  return out;
}

uint32_t BaseWorkDocument::beginClose(uint32_t now, uint16_t& missingTag) {
  // The time is recorded even when the close is then refused.
  dateTime = now;
  if (cashier().name.empty()) {
    missingTag = doc_tags::kCashierName;
    return rc::kMissingData;
  }
  return rc::kOk;
}

std::shared_ptr<BaseWorkDocument> createDocument(uint8_t type,
                                                 const std::shared_ptr<const ModelData>& model,
                                                 const std::shared_ptr<const RegData>& reg,
                                                 const Cashier& cashier) {
  if (!doc_type::isKnown(type)) return nullptr;
  // isKnown limits type to 1 to 7, which fits the table's 8 slots.
  const DocumentMaker maker = makers()[type];
  // A slot cleared with a null maker yields no document.
  if (maker == nullptr) return nullptr;
  // A fiscalization report builds its own registration data from what the
  // host sends; it never starts from the device's current one.
  if (type == doc_type::kFiscalization) return maker(type, model, nullptr, cashier);
  return maker(type, model, reg, cashier);
}

void setDocumentMaker(uint8_t type, DocumentMaker maker) {
  // Codes outside 1 to 7 are ignored.
  if (doc_type::isKnown(type)) makers()[type] = maker;
}

bool finalize(BaseWorkDocument& document, uint32_t fdNumber, uint32_t regFdNumber,
              std::string_view key, uint64_t recordOffset, Bytes& record, DocDescriptor& desc) {
  // The numbers are set before signing because the signData of the kinds here includes fdNumber;
  // signing first would sign 0.
  document.fdNumber = fdNumber;
  document.regFdNumber = regFdNumber;
  // A sign that cannot be made (data not sealed with this key) leaves the
  // sign as it was, 0 for a closed document, and the completeness check
  // refuses it.
  document.computeSign(key, document.modelData().serialText());
  // isComplete needs the sign and both numbers, so it has to come after the steps above.
  if (!document.isComplete()) return false;

  Bytes stored = document.storedTlv();
  // A record that is too long is refused before the outputs are touched; record and desc change
  // only on success.
  if (document.maxStoredSize() < stored.size()) return false;
  const std::shared_ptr<DocDescriptor> made = document.descriptor();
  if (!made) return false;

  DocDescriptor completed = *made;
  completed.recordCrc = crc16(stored);
  // The mask loses nothing: the size check above already limits the record to maxStoredSize, 4096
  // in the base.
  completed.recordSize = static_cast<uint16_t>(stored.size() & 0xFFFF);
  completed.recordOffset = recordOffset;
  completed.regFdNumber = regFdNumber;
  // The header is sealed only after the record size, offset, CRC and regFdNumber have been filled
  // in.
  completed.sealHeader();

  record = std::move(stored);
  desc = completed;
  return true;
}
