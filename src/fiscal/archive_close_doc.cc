/*
 * Implements the archive close report on top of the common work document. close takes the cycle
 * number from the status and then runs the shared close start. storedTlv appends the cycle number
 * and whichever counter records are attached to the common elements. setStoredTag reads those same
 * records back into the optional counters when a stored report is re-created. The counters reach
 * paper only through printBody, not through the inherited header or footer.
 */
#include "fiscal/archive_close_doc.h"

#include "core/fr_status.h"
#include "encoding/cp866.h"
#include "fiscal/counters.h"

ArchiveCloseDoc::ArchiveCloseDoc(const std::shared_ptr<const ModelData>& model,
                                 const std::shared_ptr<const RegData>& reg, const Cashier& cashier)
    : BaseWorkDocument(doc_type::kArchiveClose, model, reg, cashier) {}

Bytes ArchiveCloseDoc::printBody() const {
  // Records the archive could not read are not attached; nothing is
  // printed for them rather than zeros.
  Bytes out;
  if (sinceRegistration) out += printCounters(*sinceRegistration, false, &regData());
  if (grossTotals) out += printGrossTotals(*grossTotals);
  return out;
}

// The empty copy starts with default model data and empty registration data; since its type
// matches, copyTo then overwrites both along with every other field.
std::shared_ptr<BaseDocument> ArchiveCloseDoc::clone() const {
  // The base copy carries the attached counters with the other fields.
  return copyTo(std::make_shared<ArchiveCloseDoc>(nullptr, nullptr, Cashier{}));
}

Bytes ArchiveCloseDoc::title() const {
  return toCp866("Отчет о закрытии архива");
}

uint32_t ArchiveCloseDoc::close(uint32_t now, std::string_view /*key*/,
                                std::string_view /*closeData*/, uint16_t& missingTag) {
  // The key and the close data play no part here; the only check is the cashier name in
  // beginClose.
  cycleNumber = FrStatus::cycleNumber();
  return beginClose(now, missingTag);
}

void ArchiveCloseDoc::setStoredTag(const Tlv& element) {
  switch (element.tag()) {
    case counter_tags::kSinceRegistration: {
      Counters restored;
      tlvToCounters(element, restored);
      sinceRegistration = restored;
      return;
    }
    case counter_tags::kGrossTotals: {
      GrossTotals restored;
      tlvToGrossTotals(element, restored);
      grossTotals = restored;
      return;
    }
    default:
      BaseWorkDocument::setStoredTag(element);
      return;
  }
}

Bytes ArchiveCloseDoc::storedTlv() const {
  Bytes out = BaseWorkDocument::storedTlv();
  // The base record does not write the cycle number, so it appears once, as 2 bytes because
  // cycleNumber is uint16_t, matching the toU16 reader in the base setStoredTag.
  Tlv(doc_tags::kCycleNumber, cycleNumber).encodeTo(out);
  if (sinceRegistration) countersToTlv(*sinceRegistration, false).encodeTo(out);
  if (grossTotals) grossTotalsToTlv(*grossTotals).encodeTo(out);
  return out;
}

Bytes ArchiveCloseDoc::signData() const {
  Bytes out;
  // Twelve bytes in all; unlike the cash documents, neither the cycle number nor any amount enters
  // the sign.
  le::putU32(out, regData().checkValue());
  le::putU32(out, fdNumber);
  le::putU32(out, dateTime);
  return out;
}

std::shared_ptr<BaseWorkDocument> makeArchiveCloseDoc(uint8_t /*type*/,
                                                      const std::shared_ptr<const ModelData>& model,
                                                      const std::shared_ptr<const RegData>& reg,
                                                      const Cashier& cashier) {
  // The type code is not passed on: the constructor always uses code 4.
  return std::make_shared<ArchiveCloseDoc>(model, reg, cashier);
}
