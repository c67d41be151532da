// The document model: what every fiscal document shares. A document lives in
// memory while it is open; it is created by an open command, filled, closed,
// numbered, signed and stored by the archive, printed and dropped. The
// archive and the reports re-create stored documents from their records.
//
// Type codes (kind of document):
//   1 fiscalization   2 cycle close (Z-report)   3 receipt   4 archive close
//   5 cash in         6 cash out                 7 cycle open
//
// BaseDocument holds the fields every document has and the virtual interface
// through which the documents worker, the archive and the reports drive a
// document; BaseWorkDocument adds the fiscal document number and the number
// of the fiscalization in force, and the base behaviour of every operation.
// The concrete kinds derive from BaseWorkDocument.
//
// A document has no lock: only the core thread uses documents, and the open
// one is held by the documents worker under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/cashier.h"
#include "config/model_data.h"
#include "config/reg_data.h"
#include "encoding/bytes.h"
#include "encoding/tlv.h"
#include "fiscal/counters.h"
#include "fiscal/doc_descriptor.h"
#include "printing/line_format.h"

namespace doc_type {
inline constexpr uint8_t kFiscalization = 1;
inline constexpr uint8_t kCycleClose = 2;
inline constexpr uint8_t kReceipt = 3;
inline constexpr uint8_t kArchiveClose = 4;
inline constexpr uint8_t kCashIn = 5;
inline constexpr uint8_t kCashOut = 6;
inline constexpr uint8_t kCycleOpen = 7;

// Codes 1 to 7: every one is both a known document and a work document.
inline bool isKnown(uint8_t type) {
  return type >= kFiscalization && type <= kCycleOpen;
}
inline bool isWorkDocument(uint8_t type) {
  return isKnown(type);
}
}  // namespace doc_type

// Tags of the common stored elements.
namespace doc_tags {
inline constexpr uint16_t kDateTime = 11012;
inline constexpr uint16_t kCashierName = 11021;
inline constexpr uint16_t kCycleNumber = 11038;
inline constexpr uint16_t kFdNumber = 11040;
inline constexpr uint16_t kFiscalSign = 11077;
inline constexpr uint16_t kRegFdNumber = 12117;
}  // namespace doc_tags

// The print styles of documents: font selector and attribute byte of the
// LineFormat of one print job (the width is the printer default).
enum class DocStyle {
  docPlain,     // 0, 0x00: date and FD lines of the footer
  docText,      // 1, 0x01: ordinary lines
  docCentered,  // 1, 0x04: registration lines at the top
  docTitle,     // 1, 0x0c: the title
  docTotal,     // 0, 0x41: total and change of a receipt, amount of a cash document
  docSign,      // 0, 0x4c: the "ФП" line, the cancellation notice
  docPreview,   // 2, 0x0c: the preliminary print notice
};
LineFormat docFormat(DocStyle style);
// The printer bytes of one job of lines (each may hold line feeds) in a style.
Bytes printLines(DocStyle style, std::initializer_list<Bytes> lines, bool endOfDocument = false);

class BaseDocument {
 public:
  // Where no model data is given the default ModelData is used, where no
  // registration data is given an empty RegData.
  BaseDocument(uint8_t type, const std::shared_ptr<const ModelData>& model,
               const std::shared_ptr<const RegData>& reg, const Cashier& cashier);
  virtual ~BaseDocument() = default;

  uint8_t type() const { return type_; }
  const ModelData& modelData() const { return modelData_; }
  ModelData& modelData() { return modelData_; }
  const RegData& regData() const { return regData_; }
  RegData& regData() { return regData_; }
  const Cashier& cashier() const { return cashier_; }
  Cashier& cashier() { return cashier_; }

  uint16_t cycleNumber = 0;  // 11038
  uint32_t dateTime = 0;     // 11012, Unix time
  uint32_t fiscalSign = 0;   // 11077; 0 until signed

  // The virtual interface, in the order of the slots the firmware has always
  // had. Base behaviour is in BaseWorkDocument.
  virtual bool isComplete() const = 0;
  virtual std::shared_ptr<BaseDocument> clone() const = 0;
  virtual bool verifySign(std::string_view key, std::string_view serialText) const = 0;
  virtual bool computeSign(std::string_view key, std::string_view serialText) = 0;
  virtual Bytes title() const = 0;  // CP866
  virtual Bytes printHeader() const = 0;
  virtual Bytes printFooter(bool endOfDocument) const = 0;
  // Copies this document's fields into `other` when it has the same type and
  // returns it; a document of another type comes back unchanged, none as none.
  virtual std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const = 0;
  virtual bool canStore() const = 0;
  virtual uint32_t open(std::string_view openData) = 0;
  virtual uint32_t addData(const Tlv& element, Bytes& text) = 0;
  // 0, or a refusal; 37 comes with the tag of the missing element.
  virtual uint32_t close(uint32_t now, std::string_view key, std::string_view closeData,
                         uint16_t& missingTag) = 0;
  virtual Bytes closeReply() const = 0;
  virtual Bytes stateBytes() const = 0;
  virtual void setStoredTag(const Tlv& element) = 0;
  virtual std::shared_ptr<DocDescriptor> descriptor() const = 0;
  virtual Bytes storedTlv() const = 0;
  virtual uint32_t maxStoredSize() const = 0;
  virtual Bytes signData() const = 0;

 protected:
  BaseDocument(const BaseDocument&) = default;
  BaseDocument& operator=(const BaseDocument&) = default;

 private:
  uint8_t type_;
  ModelData modelData_;
  RegData regData_;
  Cashier cashier_;
};

class BaseWorkDocument : public BaseDocument {
 public:
  using BaseDocument::BaseDocument;

  static constexpr uint32_t kMaxStoredSize = 4096;

  uint32_t fdNumber = 0;     // 11040
  uint32_t regFdNumber = 0;  // 12117: the fiscalization in force (its own number for one)

  // The counters a closing document prints and stores, attached by the
  // archive store and restored from its stored record: a cycle close
  // carries cycleTotals, an archive close sinceRegistration and
  // grossTotals, a later fiscalization sinceRegistration.
  std::optional<Counters> cycleTotals;
  std::optional<Counters> sinceRegistration;
  std::optional<GrossTotals> grossTotals;

  // What the archive needs to know of the concrete kinds beyond the
  // interface above.
  // A cash document: whether it is a deposit and its amount in kopecks.
  virtual bool cashMovement(bool& deposit, uint64_t& amount) const;
  // A receipt: its contribution to the counters; none for other kinds.
  virtual const ReceiptContribution* receiptContribution() const { return nullptr; }
  // A receipt: the pieces of its stored record after storedTlv (taxes,
  // sections, items), in order; none for other kinds.
  virtual std::vector<Bytes> storedPieces() const { return {}; }

  bool isComplete() const override;
  bool verifySign(std::string_view key, std::string_view serialText) const override;
  bool computeSign(std::string_view key, std::string_view serialText) override;
  Bytes printHeader() const override;
  Bytes printFooter(bool endOfDocument) const override;
  std::shared_ptr<BaseDocument> copyTo(std::shared_ptr<BaseDocument> other) const override;
  bool canStore() const override;
  uint32_t open(std::string_view openData) override;
  uint32_t addData(const Tlv& element, Bytes& text) override;
  Bytes closeReply() const override;
  Bytes stateBytes() const override;
  void setStoredTag(const Tlv& element) override;
  std::shared_ptr<DocDescriptor> descriptor() const override;
  Bytes storedTlv() const override;
  uint32_t maxStoredSize() const override { return kMaxStoredSize; }

 protected:
  // The start every close shares: dateTime := now; 37 with 11021 when the
  // cashier has no name, else 0.
  uint32_t beginClose(uint32_t now, uint16_t& missingTag);
  // The CRC-32 of key, serial text and signData, or nothing when the model
  // or registration data do not verify with the key.
  std::optional<uint32_t> signatureOf(std::string_view key, std::string_view serialText) const;
};

// A new document of the class of `type` (1 to 7; 5 and 6 both give the cash
// document with that code) with copies of the model data, the registration
// data (not used for a fiscalization, which builds its own) and the cashier;
// none for any other code. The open command and the archive reader are the
// only callers.
std::shared_ptr<BaseWorkDocument> createDocument(uint8_t type,
                                                 const std::shared_ptr<const ModelData>& model,
                                                 const std::shared_ptr<const RegData>& reg,
                                                 const Cashier& cashier);

// What createDocument makes for each type code: the device's own kinds
// unless a test installed a maker of its own small documents.
using DocumentMaker = std::shared_ptr<BaseWorkDocument> (*)(
    uint8_t type, const std::shared_ptr<const ModelData>& model,
    const std::shared_ptr<const RegData>& reg, const Cashier& cashier);
// The device's own makers by type code (index 0 unused).
std::array<DocumentMaker, doc_type::kCycleOpen + 1> deviceDocumentMakers();
void setDocumentMaker(uint8_t type, DocumentMaker maker);

// Numbers, signs and serialises a closed document for the archive: fdNumber
// and regFdNumber set, the sign computed, completeness checked, the stored
// record made (at most maxStoredSize bytes) and its descriptor completed with
// the record's size, offset and CRC and the header CRC. False when the
// document is not complete or its record is too long.
bool finalize(BaseWorkDocument& document, uint32_t fdNumber, uint32_t regFdNumber,
              std::string_view key, uint64_t recordOffset, Bytes& record, DocDescriptor& desc);
