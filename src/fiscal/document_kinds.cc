// The device's document kinds by type code: what createDocument makes for
// the open commands and for documents rebuilt from the archive.
#include "fiscal/archive_close_doc.h"
#include "fiscal/base_document.h"
#include "fiscal/cash_ctrl_document.h"
#include "fiscal/cycle_documents.h"
#include "fiscal/fiscalization_document.h"
#include "fiscal/receipt_doc.h"

namespace {

// The type code is ignored; receipts of every kind share this maker and take their kind from the
// open data instead.
std::shared_ptr<BaseWorkDocument> makeReceiptDoc(uint8_t,
                                                 const std::shared_ptr<const ModelData>& model,
                                                 const std::shared_ptr<const RegData>& reg,
                                                 const Cashier& cashier) {
  return std::make_shared<ReceiptDoc>(model, reg, cashier);
}

}  // namespace

// The array is indexed by type code up to the cycle-open code. Codes without a maker keep their
// value-initialized, empty entry. Cash-in and cash-out share one maker, which receives the type
// code to tell them apart.
std::array<DocumentMaker, doc_type::kCycleOpen + 1> deviceDocumentMakers() {
  std::array<DocumentMaker, doc_type::kCycleOpen + 1> makers{};
  makers[doc_type::kFiscalization] = &makeFiscalizationDocument;
  makers[doc_type::kCycleClose] = &makeCloseCycleDoc;
  makers[doc_type::kReceipt] = &makeReceiptDoc;
  makers[doc_type::kArchiveClose] = &makeArchiveCloseDoc;
  makers[doc_type::kCashIn] = &makeCashCtrlDocument;
  makers[doc_type::kCashOut] = &makeCashCtrlDocument;
  makers[doc_type::kCycleOpen] = &makeCycleOpenDocument;
  return makers;
}
