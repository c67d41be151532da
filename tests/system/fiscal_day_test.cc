// A whole fiscal day on a simulated board, typed the way a user types it:
// okta-host registers the device, opens a cycle, makes receipts of the four
// kinds and cash documents, and closes the cycle with the Z-report; the
// paper roll reads like fiscal receipts and okta-archive finds the archive
// sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "platform/paths.h"
#include "storage/archive_file.h"
#include "tests/support/paper.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using nlohmann::json;
using testing_support::SimProcess;

// The paper roll's lines with their blanks squeezed ("СДАЧА 74.70").
std::vector<std::string> paperLines(const std::string& paper) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = paper.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(testing_support::squeezeBlanks(paper.substr(start, lf - start)));
  }
  return out;
}

class FiscalDay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.started());
    sim.client.close();  // the tool opens the line itself
  }

  // Runs okta-host with --json as the given cashier; the one JSON object
  // it prints and its exit status.
  std::pair<json, int> host(const std::string& cashier, const std::string& arguments) {
    auto [out, status] =
        testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() +
                                    " --json " + cashier + " " + arguments);
    json reply = json::parse(out, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << arguments << "\n" << out;
    return {reply, status};
  }
  // A document command that must succeed; its decoded close reply.
  json document(const std::string& cashier, const std::string& arguments) {
    auto [reply, status] = host(cashier, arguments);
    EXPECT_EQ(status, 0) << arguments << "\n" << reply.dump();
    EXPECT_EQ(reply.value("code", -1), 0) << arguments;
    EXPECT_EQ(reply.value("document", 0u), ++lastDocument) << arguments;
    // The sign is printed as ten digits, leading zeros included.
    const std::string sign = reply.value("fiscalSign", "");
    EXPECT_EQ(sign.size(), 10u) << arguments;
    EXPECT_NE(sign, "0000000000") << arguments;
    signs.push_back(sign);
    return reply;
  }

  SimProcess sim{OKTA_SIM_BINARY};
  const std::string service = "--cashier 20 --password " + std::to_string(factoryServicePassword());
  const std::string cashier = "--cashier 5 --password 1234";
  unsigned lastDocument = 0;
  std::vector<std::string> signs;
};

TEST_F(FiscalDay, RegistrationCycleReceiptsCashAndZReportKeepASoundArchive) {
  ASSERT_EQ(host(service, "set-serial 0123456789").second, 0);
  ASSERT_EQ(
      host(service, "cashier-write 5 --name 'Иванова' --password 1234 --rights 0x0013").second, 0);

  const std::string registration =
      "fiscalize --inn 7701234567 --user 'ООО \"Ромашка\"' --place 'Магазин №1'"
      " --address 'г. Москва, ул. Тверская, 1' --tax '1:included:20:НДС 20%'"
      " --tax '2:included:10:НДС 10%'";
  // Without the fiscal number the device names what it misses, and the
  // tool drops the report it opened: nothing is stored.
  auto [missing, missingStatus] =
      testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() + " " +
                                  service + " " + registration);
  EXPECT_EQ(missingStatus, 1);
  EXPECT_EQ(missing,
            "close: code 37 (required data missing): tag 11037 fiscal number\n"
            "the document was cancelled; nothing was stored\n");
  document(service, registration + " --fiscal-number 9999078900012345");

  EXPECT_EQ(document(cashier, "cycle-open")["cycle"], 1);

  // Two items paid in cash with change: 2 x 89.90 under 10 % and 45.50
  // under 20 %.
  json sale = document(cashier,
                       "receipt --item 'Молоко 3,2% 1 л;89.90;2;tax=2;unit=шт'"
                       " --item 'Хлеб;45.50' --text 'Спасибо за покупку!' --cash 300");
  EXPECT_EQ(sale["receipt"], 1);
  EXPECT_EQ(sale["totalKopecks"], 22530);
  EXPECT_EQ(sale["change"], "74.70");

  // An item under a tax the registration does not have is refused; the
  // receipt the tool opened is cancelled and takes no number.
  auto [refused, refusedStatus] = host(cashier, "receipt --item 'Кофе;459;tax=3'");
  EXPECT_EQ(refusedStatus, 1);
  EXPECT_EQ(refused["code"], 45);
  EXPECT_EQ(refused["step"], "item 1 (Кофе)");
  EXPECT_EQ(refused["cancelled"], true);

  json card = document(cashier, "receipt --item 'Кофе;459' --card total");
  EXPECT_EQ(card["receipt"], 2);
  EXPECT_EQ(card["total"], "459.00");
  EXPECT_EQ(card["change"], "0.00");

  json saleReturn = document(cashier, "receipt --kind sale-return --item 'Хлеб;45.50'");
  EXPECT_EQ(saleReturn["receipt"], 3);
  EXPECT_EQ(saleReturn["totalKopecks"], 4550);

  EXPECT_EQ(document(cashier, "cash-in 1000")["cashInDrawer"], "1179.80");
  EXPECT_EQ(document(cashier, "cash-out 200.50")["cashInDrawer"], "979.30");

  json purchase = document(cashier, "receipt --kind purchase --item 'Лом;100'");
  EXPECT_EQ(purchase["receipt"], 4);
  json purchaseReturn =
      document(cashier, "receipt --kind purchase-return --item 'Лом;100' --card 100");
  EXPECT_EQ(purchaseReturn["receipt"], 5);

  json z = document(cashier, "cycle-close");
  EXPECT_EQ(z["cycle"], 1);
  EXPECT_EQ(host(cashier, "doc-state").first["open"], false);
  // The device clears a store's journal marker once the store's answer is
  // out, before it takes the next command: an idle device leaves no store
  // marked on the card.
  const std::string archive = sim.readBoardFile("mnt/sd/" + std::string(paths::kArchiveName));
  ASSERT_GT(archive.size(), archive_layout::kDataOffset);
  EXPECT_EQ(archive.substr(archive_layout::kJournalOffset, 4), std::string(4, '\0'));

  const std::string paper = sim.readBoardFile("paper.txt");
  const std::vector<std::string> lines = paperLines(paper);
  auto printed = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  // Each line with the number of times it is on paper: the refused receipt
  // printed its head (as receipt 2) before it was cancelled, and the card
  // payment shows on its receipt and in the Z-report's sales.
  const std::pair<const char*, long> expected[] = {
      {"ПРОДАЖА ЧЕК 1 СМЕНА 1", 1},
      {"Молоко 3,2% 1 л", 1},
      {"89.90 x 2 шт = 179.80", 1},
      {"Спасибо за покупку!", 1},
      {"ИТОГО 225.30", 1},
      {"НАЛИЧНЫМИ 300.00", 1},
      {"СДАЧА 74.70", 1},
      {"ПРОДАЖА ЧЕК 2 СМЕНА 1", 2},
      {"ДОКУМЕНТ ОТМЕНЕН", 2},  // the refused report and the refused receipt
      {"БЕЗНАЛИЧНЫМИ 459.00", 2},
      {"ВОЗВРАТ ПРОДАЖИ ЧЕК 3 СМЕНА 1", 1},
      {"ПОКУПКА ЧЕК 4 СМЕНА 1", 1},
      {"ВОЗВРАТ ПОКУПКИ ЧЕК 5 СМЕНА 1", 1},
      {"Z-Отчет", 1},
      {"ИТОГИ СМЕНЫ", 1},
      {"ПРОДАЖ 2 НА 684.30", 1},
      {"НАЛ. В КАССЕ 879.30", 1},
      {"ФД 10 ОКТА-80-Ф 0123456789", 1},
  };
  for (const auto& [line, times] : expected) {
    EXPECT_EQ(printed(line), times) << line << "\n" << paper;
  }
  // Every document's paper ends with the fiscal sign its reply gave.
  for (const std::string& sign : signs) EXPECT_EQ(printed("ФП " + sign), 1) << sign;

  auto [verify, verifyStatus] =
      testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " + sim.board() + " verify");
  EXPECT_EQ(verifyStatus, 0) << verify;
  EXPECT_NE(verify.find("Checked 10 documents, 1 to 10."), std::string::npos) << verify;

  // The listing carries what a ledger checks: each receipt's kind (0 sale,
  // 1 purchase, 2 and 3 their returns), total and payment parts, each cash
  // in or out's amount, in kopecks.
  auto [listed, listStatus] = testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " +
                                                          sim.board() + " list --json");
  ASSERT_EQ(listStatus, 0) << listed;
  const json documents = json::parse(listed)["documents"];
  ASSERT_EQ(documents.size(), 10u) << listed;
  struct Amounts {
    unsigned number;
    json expected;
  };
  const Amounts amounts[] = {
      {3, {{"kind", 0}, {"total", 22530}, {"cash", 22530}, {"cashless", 0}}},
      {4, {{"kind", 0}, {"total", 45900}, {"cash", 0}, {"cashless", 45900}}},
      {5, {{"kind", 2}, {"total", 4550}, {"cash", 4550}, {"cashless", 0}}},
      {6, {{"total", 100000}}},
      {7, {{"total", 20050}}},
      {8, {{"kind", 1}, {"total", 10000}, {"cash", 10000}, {"cashless", 0}}},
      {9, {{"kind", 3}, {"total", 10000}, {"cash", 0}, {"cashless", 10000}}},
  };
  for (const auto& [number, expected] : amounts) {
    const json& d = documents[number - 1];
    for (const auto& [field, value] : expected.items()) {
      EXPECT_EQ(d.value(field, json()), value) << "document " << number << " " << field << "\n"
                                               << d.dump();
    }
  }
  for (const unsigned number : {1u, 2u, 10u}) {
    EXPECT_FALSE(documents[number - 1].contains("total")) << documents[number - 1].dump();
  }
}

}  // namespace
