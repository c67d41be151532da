// Reports, copies, the control tape and the counter records on a simulated
// board after a short day, typed the way a user types them: okta-host reads
// the counter records back field by field (and the numbers are the day's),
// and the reports print the day's totals on the paper roll.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/cashier.h"
#include "tests/support/paper.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using nlohmann::json;
using testing_support::SimProcess;

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.started());
    sim.client.close();  // the tool opens the line itself
  }

  // Runs okta-host with the given options and arguments; its output and
  // exit status.
  std::pair<std::string, int> run(const std::string& arguments) {
    return testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + sim.hostTty() +
                                       " " + arguments);
  }
  // Runs okta-host --json as the cashier of the day; the one JSON object
  // it prints and its exit status.
  std::pair<json, int> host(const std::string& arguments, const std::string& as = "") {
    auto [out, status] = run("--json " + (as.empty() ? cashier : as) + " " + arguments);
    json reply = json::parse(out, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << arguments << "\n" << out;
    return {reply, status};
  }
  json ok(const std::string& arguments, const std::string& as = "") {
    auto [reply, status] = host(arguments, as);
    EXPECT_EQ(status, 0) << arguments << "\n" << reply.dump();
    EXPECT_EQ(reply.value("code", -1), 0) << arguments;
    return reply;
  }

  // Registration, a cycle with a sale in cash (sections 3 and 1), a card
  // sale (section 3), a cash sale return (section 7), cash in and cash out.
  void day() {
    const std::string service =
        "--cashier 20 --password " + std::to_string(factoryServicePassword());
    ok("set-serial 0123456789", service);
    ok("cashier-write 5 --name 'Иванова' --password 1234 --rights 0x0013", service);
    ok("fiscalize --fiscal-number 9999078900012345 --inn 7701234567 --user 'ООО \"Ромашка\"'"
       " --place 'Магазин №1' --address 'г. Москва, ул. Тверская, 1'"
       " --tax '1:included:20:НДС 20%' --tax '2:included:10:НДС 10%'",
       service);
    // Before any cycle there is nothing to report.
    auto [early, earlyStatus] = host("x-report");
    EXPECT_EQ(earlyStatus, 1);
    EXPECT_EQ(early["code"], 17);
    EXPECT_EQ(early["reason"], "no cycle was ever opened");

    ok("cycle-open");
    firstSaleSign = ok("receipt --item 'Молоко 3,2% 1 л;89.90;2;tax=2;section=3'"
                       " --item 'Хлеб;45.50' --cash 300")["fiscalSign"]
                        .get<std::string>();                         // document 3
    ok("receipt --item 'Кофе;459;section=3' --card total");          // 4
    ok("receipt --kind sale-return --item 'Хлеб;45.50;section=7'");  // 5
    ok("cash-in 1000");                                              // 6
    ok("cash-out 200.50");                                           // 7
  }

  // The paper printed since the last call, as squeezed lines.
  std::vector<std::string> newPaper() {
    const std::string paper = sim.readBoardFile("paper.txt");
    std::vector<std::string> out;
    for (size_t start = paperSeen, lf; (lf = paper.find('\n', start)) != std::string::npos;
         start = lf + 1) {
      out.push_back(testing_support::squeezeBlanks(paper.substr(start, lf - start)));
    }
    paperSeen = paper.size();
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  SimProcess sim{OKTA_SIM_BINARY};
  const std::string cashier = "--cashier 5 --password 1234";
  std::string firstSaleSign;
  size_t paperSeen = 0;
};

TEST_F(Reports, CounterRecordsDecodeToTheDaysNumbers) {
  day();

  // Cash: 225.30 in, 45.50 back, 1000.00 in, 200.50 out; the card sale
  // counts as cashless only.
  json cycle = ok("counters cycle");
  EXPECT_EQ(cycle["cycle"], 1);
  EXPECT_EQ(cycle["deposits"], 1);
  EXPECT_EQ(cycle["depositSum"], "1000.00");
  EXPECT_EQ(cycle["withdrawals"], 1);
  EXPECT_EQ(cycle["withdrawalSumKopecks"], 20050);
  EXPECT_EQ(cycle["receipts"], 3);
  EXPECT_EQ(cycle["cashInDrawer"], "979.30");
  const json& sale = cycle["sale"];
  EXPECT_EQ(sale["kind"], 0);
  EXPECT_EQ(sale["count"], 2);
  EXPECT_EQ(sale["total"], "684.30");
  EXPECT_EQ(sale["cash"], "225.30");
  EXPECT_EQ(sale["cashless"], "459.00");
  EXPECT_EQ(sale["tax1"], "84.10");  // 7.58 + 76.52, as the two receipts printed them
  EXPECT_EQ(sale["tax2"], "16.34");
  EXPECT_EQ(sale["tax3Kopecks"], 0);
  const json& saleReturn = cycle["saleReturn"];
  EXPECT_EQ(saleReturn["kind"], 2);
  EXPECT_EQ(saleReturn["count"], 1);
  EXPECT_EQ(saleReturn["cash"], "45.50");
  EXPECT_EQ(saleReturn["tax1"], "7.58");
  EXPECT_EQ(cycle["purchase"]["kind"], 1);
  EXPECT_EQ(cycle["purchase"]["count"], 0);
  EXPECT_EQ(cycle["purchaseReturn"]["kind"], 3);
  EXPECT_EQ(cycle["purchaseReturn"]["totalKopecks"], 0);

  // Since registration: the same day, with the number of cycles first.
  json since = ok("counters since-registration");
  EXPECT_EQ(since["cycles"], 1);
  EXPECT_FALSE(since.contains("cycle"));
  EXPECT_EQ(since["receipts"], 3);
  EXPECT_EQ(since["cashInDrawer"], "979.30");
  EXPECT_EQ(since["sale"], sale);
  EXPECT_EQ(since["saleReturn"], saleReturn);

  // The archive totals keep no cash in the drawer and no tax sums.
  json archive = ok("counters archive");
  EXPECT_EQ(archive["lastCycle"], 1);
  EXPECT_EQ(archive["depositSum"], "1000.00");
  EXPECT_EQ(archive["withdrawalSum"], "200.50");
  EXPECT_EQ(archive["receipts"], 3);
  EXPECT_FALSE(archive.contains("cashInDrawer"));
  EXPECT_EQ(archive["sale"]["count"], 2);
  EXPECT_EQ(archive["sale"]["total"], "684.30");
  EXPECT_EQ(archive["sale"]["cashless"], "459.00");
  EXPECT_FALSE(archive["sale"].contains("tax1"));
  EXPECT_EQ(archive["saleReturn"]["total"], "45.50");
  EXPECT_EQ(archive["purchaseReturn"]["kind"], 3);

  // Sections: the bread without a section is in section 1; only sections
  // with a sum are listed, each with its number.
  const json sections = ok("counters sections")["sections"];
  ASSERT_EQ(sections.size(), 3u) << sections.dump();
  EXPECT_EQ(sections[0]["section"], 1);
  EXPECT_EQ(sections[0]["sale"], "45.50");
  EXPECT_EQ(sections[1]["section"], 3);
  EXPECT_EQ(sections[1]["sale"], "638.80");  // 179.80 + 459.00
  EXPECT_EQ(sections[1]["saleReturnKopecks"], 0);
  EXPECT_EQ(sections[2]["section"], 7);
  EXPECT_EQ(sections[2]["sale"], "0.00");
  EXPECT_EQ(sections[2]["saleReturn"], "45.50");

  // For a person: one field a line, the parts' fields under their names,
  // every value in one column.
  auto [shown, status] = run("counters sections");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown,
            "section1.sale           45.50\n"
            "section1.purchase       0.00\n"
            "section1.saleReturn     0.00\n"
            "section1.purchaseReturn 0.00\n"
            "section3.sale           638.80\n"
            "section3.purchase       0.00\n"
            "section3.saleReturn     0.00\n"
            "section3.purchaseReturn 0.00\n"
            "section7.sale           0.00\n"
            "section7.purchase       0.00\n"
            "section7.saleReturn     45.50\n"
            "section7.purchaseReturn 0.00\n");
  EXPECT_EQ(run("counters").second, 2);
}

TEST_F(Reports, ReportsCopiesAndTheControlTapePrintTheDay) {
  day();
  newPaper();

  EXPECT_EQ(ok("x-report")["printed"], "X-report");
  std::vector<std::string> paper = newPaper();
  for (const char* line : {"X-Отчет", "СМЕНА 1", "ИТОГИ СМЕНЫ", "ВСЕГО ЧЕКОВ 3",
                           "НАЛ. В КАССЕ 979.30", "ПРОДАЖ 2 НА 684.30", "БЕЗНАЛИЧНЫМИ 459.00",
                           "ВОЗВРАТОВ ПРОДАЖ 1 НА 45.50", "ФН 9999078900012345"}) {
    EXPECT_TRUE(has(paper, line)) << line << "\n" << joined(paper);
  }
  EXPECT_FALSE(has(paper, "ИТОГИ ПО ОТДЕЛАМ")) << joined(paper);

  ok("x-report --sections");
  paper = newPaper();
  for (const char* line : {"X-Отчет", "ИТОГИ ПО ОТДЕЛАМ", "ОТДЕЛ 3", "ПРОДАЖ НА 638.80", "ОТДЕЛ 7",
                           "ВОЗВРАТОВ ПРОДАЖ НА 45.50"}) {
    EXPECT_TRUE(has(paper, line)) << line << "\n" << joined(paper);
  }

  // The copy of the first sale: marked, with its items and its own sign.
  EXPECT_EQ(ok("copy 3")["printed"], "copy of document 3");
  paper = newPaper();
  for (const std::string& line : std::initializer_list<std::string>{
           "(КОПИЯ)", "ПРОДАЖА ЧЕК 1 СМЕНА 1", "Молоко 3,2% 1 л", "ИТОГО 225.30",
           "ФД 3 ОКТА-80-Ф 0123456789", "ФП " + firstSaleSign}) {
    EXPECT_TRUE(has(paper, line)) << line << "\n" << joined(paper);
  }
  auto [missing, missingStatus] = host("copy 99");
  EXPECT_EQ(missingStatus, 1);
  EXPECT_EQ(missing["code"], 17);
  EXPECT_EQ(missing["reason"], "no document with this number is stored");

  // The control tape from document 5 on is a continuation: documents 5 to
  // 7 under "(ПРОДОЛЖЕНИЕ)", without the cycle's counters or the sales
  // before it.
  ok("control-tape --from 5");
  paper = newPaper();
  EXPECT_TRUE(has(paper, "(ПРОДОЛЖЕНИЕ)")) << joined(paper);
  EXPECT_TRUE(has(paper, "ВОЗВРАТ ПРОДАЖИ ЧЕК 3 ФД 5")) << joined(paper);
  EXPECT_TRUE(has(paper, "Выплата ФД 7")) << joined(paper);
  EXPECT_FALSE(has(paper, "ПРОДАЖА ЧЕК 1 ФД 3")) << joined(paper);
  EXPECT_FALSE(has(paper, "ИТОГИ СМЕНЫ")) << joined(paper);
  auto [nothing, nothingStatus] = run(cashier + " control-tape --from 8");
  EXPECT_EQ(nothingStatus, 1);
  EXPECT_EQ(nothing,
            "control-tape: code 17 (not found): nothing to print: no receipt or cash document "
            "from document 8 on\n");

  // After the close, the range and period reports sum the closed cycle.
  const json close = ok("cycle-close");
  newPaper();
  ok("cycles 1 1");
  paper = newPaper();
  for (const char* line : {"ОТЧЕТ ПО ДИАПАЗОНУ СМЕН", "ГРОСС ИТОГИ", "СМЕН 1", "ВСЕГО ЧЕКОВ 3",
                           "ПРОДАЖ 2 НА 684.30"}) {
    EXPECT_TRUE(has(paper, line)) << line << "\n" << joined(paper);
  }
  EXPECT_EQ(host("cycles 2 5").first["reason"], "no cycle in the range was closed");

  // A date alone as the end of the period takes in the whole day.
  const std::time_t closed = close["dateTime"].get<uint32_t>();
  std::tm local{};
  localtime_r(&closed, &local);
  char typed[16], shown[16];
  std::strftime(typed, sizeof typed, "%Y-%m-%d", &local);
  std::strftime(shown, sizeof shown, "%d.%m.%Y", &local);
  EXPECT_EQ(ok(std::string("period ") + typed + " " + typed)["printed"],
            std::string("report for ") + shown + " 00:00:00 to " + shown + " 23:59:59");
  paper = newPaper();
  EXPECT_TRUE(has(paper, "ОТЧЕТ ЗА ПЕРИОД")) << joined(paper);
  EXPECT_TRUE(has(paper, "ПРОДАЖ 2 НА 684.30")) << joined(paper);
  // An impossible date is a typo, refused before anything is sent.
  EXPECT_EQ(run(cashier + " period 2026-02-30 2026-03-01").second, 2);
  EXPECT_TRUE(newPaper().empty());
}

}  // namespace
