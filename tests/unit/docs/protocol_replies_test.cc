// The reply layouts of the command table against what the firmware answers
// in a whole fiscal day with the device's own document kinds, served by the
// core's dispatch on a board with a card and a printer: every reply whose
// table gives fixed places is exactly as long as the table says.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/receipt_operation.h"
#include "config/reg_data.h"
#include "config/section.h"
#include "config/tax_entry.h"
#include "core/core_worker.h"
#include "core/result_codes.h"
#include "encoding/cp866.h"
#include "encoding/tlv.h"
#include "fiscal/base_document.h"
#include "fiscal/receipt_doc.h"
#include "host/link_names.h"
#include "tests/support/fake_env.h"
#include "tests/support/printer_pty.h"
#include "tests/support/request_bytes.h"
#include "tests/support/test_documents.h"
#include "tests/unit/docs/reply_size.h"

namespace {

using testing_support::element;
using testing_support::serviceLogin;
using testing_support::u64Bytes;

class ProtocolReplies : public testing::Test {
 protected:
  void SetUp() override {
    board.setNow(1714737600);
    board.layOutWithCard();
    printer.answer(0);
    // The device's own document kinds, whatever an earlier test of this
    // process installed.
    const auto makers = deviceDocumentMakers();
    for (uint8_t type = doc_type::kFiscalization; type <= doc_type::kCycleOpen; ++type) {
      setDocumentMaker(type, makers[type]);
    }
    testing_support::TestDevice::install();
    worker.printer().setSleeper([](unsigned) {});
    testing::internal::CaptureStdout();
    worker.start();
    testing::internal::GetCapturedStdout();
  }

  // Runs a command that must succeed and checks its reply against the table.
  void expectReply(uint8_t code, const Bytes& data = "") {
    board.advance(5);
    const CoreApiResult r = worker.dispatch(CoreTransaction(code, 7, data));
    ASSERT_EQ(r.code(), rc::kOk) << host::commandName(code) << " answered " << r.code();
    const host::CommandInfo* c = host::findCommand(code);
    ASSERT_NE(c, nullptr);
    const int size = docs_testing::fixedReplySize(*c);
    if (size >= 0) {
      EXPECT_EQ(static_cast<int>(r.data().size()), size) << c->name;
      checked.insert(code);
    }
  }

  testing_support::FakeEnv board;
  testing_support::PrinterPty printer;
  CoreWorker worker;
  std::set<uint8_t> checked;
};

TEST_F(ProtocolReplies, AFiscalDaysRepliesAreAsLongAsTheTableSays) {
  // Registration: the user, the place and one tax, then the two numbers.
  expectReply(8, serviceLogin());
  expectReply(7, element(RegData::kTagUserName, toCp866("ООО Ромашка")));
  expectReply(7, element(RegData::kTagSettlementPlace, toCp866("Магазин")));
  expectReply(7, element(RegData::kTagSettlementAddress, toCp866("г. Москва")));
  TaxEntry tax;
  tax.setKind(TaxEntry::kKindIncluded);
  tax.setRate(2000);
  tax.setName(toCp866("НДС 20%"));
  expectReply(7, tax.toTlv(0).encode());
  expectReply(9, Bytes("770123456789") + "9999078900012345");

  Bytes sectionRecord(1, '\x02');
  sectionRecord += Section{1, toCp866("Отдел 1")}.toRecord();
  expectReply(2, serviceLogin() + sectionRecord);

  expectReply(17, serviceLogin());
  expectReply(18);
  expectReply(162, serviceLogin());
  expectReply(163, u64Bytes(100000));

  expectReply(21, serviceLogin() + Bytes(1, static_cast<char>(receipt_kind::kSale)));
  const TlvList item{Tlv(item_tags::kName, std::string_view(toCp866("Товар"))),
                     Tlv(item_tags::kPrice, uint64_t{12345}),
                     Tlv(item_tags::kQuantity, Decimal(1, 2)),
                     Tlv(item_tags::kTaxNumber, uint8_t{1})};
  expectReply(7, Tlv(item_tags::kItem, item).encode());
  expectReply(176);
  expectReply(22, u64Bytes(0) + u64Bytes(0));  // exactly in cash

  expectReply(164, serviceLogin());
  expectReply(165, u64Bytes(5000));
  for (uint8_t code : {3, 54, 55, 56, 57}) expectReply(code);
  expectReply(19, serviceLogin());
  expectReply(20);
  expectReply(24, serviceLogin());
  expectReply(25);

  // Every reply with fixed places the core gives in a day was measured.
  for (uint8_t code : {3, 9, 18, 20, 22, 25, 54, 55, 56, 57, 163, 165}) {
    EXPECT_TRUE(checked.count(code)) << host::commandName(code) << ": no fixed layout in the table";
  }
}

}  // namespace
