// A fiscal day through okta-gateway against okta-sim: every document kind,
// reports and copies, a document read from the archive, a refusal; and the
// bodies the gateway must refuse before anything reaches the device.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <string>

#include "tests/gateway/gateway_process.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using gateway_testing::GatewayProcess;
using gateway_testing::HttpAnswer;
using gateway_testing::withCashier;

// A registered board with okta-sim on it and okta-gateway in front.
class GatewayDay : public testing::Test {
 protected:
  // Lays out a board with no cycle open, where fiscalization is document 1. It then runs a fresh
  // okta-sim on that board and starts the gateway on the simulator's host line, passing the board
  // as --archive so /documents can read stored documents. A failed ASSERT ends SetUp, and gtest
  // still runs TearDown on whatever did start.
  void SetUp() override {
    dir_ = testing_support::makeTempDir();
    ASSERT_TRUE(gateway_testing::prepareBoard(board(), false));
    sim_ = std::make_unique<testing_support::SimProcess>(OKTA_SIM_BINARY,
                                                         std::vector<std::string>{}, board());
    ASSERT_TRUE(sim_->started());
    sim_->client.close();
    gateway_ = std::make_unique<GatewayProcess>(sim_->hostTty(), dir_ + "/state",
                                                std::vector<std::string>{"--archive", board()});
    ASSERT_TRUE(gateway_->started()) << gateway_->log();
  }
  // The gateway is ended first, while the simulator it talks to is still up; then the simulator,
  // then the temporary folder holding board, state and logs.
  void TearDown() override {
    gateway_.reset();
    sim_.reset();
    testing_support::removeTree(dir_);
  }
  std::string board() const { return dir_ + "/board"; }
  // Gives 0 when /status has no lastDocument field. The tests use this number to prove that a
  // refused request stored nothing, since it must stay unchanged.
  uint32_t lastDocument() {
    const HttpAnswer a = gateway_->get("/status");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body.value("lastDocument", 0u);
  }

  std::string dir_;
  std::unique_ptr<testing_support::SimProcess> sim_;
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(GatewayDay, AWholeDayGoesThroughHttpAndEveryStoredDocumentIsInTheArchiveAsAnswered) {
  // Numbers advance by one for each stored document: fiscalization 1, cycle-open 2, cash-in 3, the
  // five receipts 4 to 8, cash-out 9 and cycle-close 10.
  EXPECT_EQ(lastDocument(), 1u);
  HttpAnswer a = gateway_->post("/cycle-open", withCashier());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["code"], 0);
  EXPECT_EQ(a.body["meaning"], "ok");
  EXPECT_EQ(a.body["document"], 2);
  EXPECT_EQ(a.body["cycle"], 1);

  a = gateway_->post("/cash-in", withCashier(R"("amount": "1000.00")"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["document"], 3);
  // 1000.00 roubles in kopecks: 1000.00 × 100 = 100000.
  EXPECT_EQ(a.body["cashInDrawerKopecks"], 100000);

  struct Sale {
    const char* body;
    int64_t total, change;
  };
  // Totals and change are in kopecks. In the first sale, 45.90 × 2 = 91.80, so 9180, and cash 100
  // leaves 820. In the last, 89.99 × 1.5 = 134.985, plus 500 gives 634.985, which the expected
  // 63499 shows rounded up; the card pays the rest, so no change is due. Prices and quantities
  // arrive as strings, integers and decimals alike.
  const Sale sales[] = {
      {R"("items": [{"name": "Хлеб", "price": "45.90", "quantity": 2}], "cash": 100)", 9180, 820},
      {R"("kind": "purchase", "items": [{"name": "Лом", "price": 300}])", 30000, 0},
      {R"("kind": "sale-return", "items": [{"name": "Хлеб", "price": 45.9}, {"text": "Возврат"}])",
       4590, 0},
      {R"("kind": "purchase-return", "items": [{"name": "Лом", "price": "300"}])", 30000, 0},
      {R"("cashierName": "Иванова", "items": [{"name": "Молоко", "price": "89.99", "quantity": "1.5"},
          {"name": "Сыр", "price": "500", "section": 2, "tax": 1}], "cash": "100", "card": "total")",
       63499, 0},
  };
  // The first receipt follows cash-in's document 3.
  uint32_t number = 4;
  std::vector<std::pair<uint32_t, std::string>> signs;
  for (const Sale& s : sales) {
    SCOPED_TRACE(s.body);
    a = gateway_->post("/receipt", withCashier(s.body));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["document"], number);
    EXPECT_EQ(a.body["totalKopecks"], s.total);
    EXPECT_EQ(a.body["changeKopecks"], s.change);
    ASSERT_TRUE(a.body["fiscalSign"].is_string());
    // Each receipt's number and fiscal sign are kept, to be checked against the archive at the
    // end.
    signs.emplace_back(number++, a.body["fiscalSign"]);
  }
  a = gateway_->post("/cash-out", withCashier(R"("amount": 150.5)"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["document"], number++);

  // The reports and a copy of receipt 4 only print: each answer carries a printed string, and none
  // of them advances the document number.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/reports/x", withCashier(R"("sections": true)")},
           {"/reports/totals", withCashier()},
           {"/copy", withCashier(R"("number": 4)")}}) {
    a = gateway_->post(path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    EXPECT_TRUE(a.body["printed"].is_string()) << path;
  }
  // cycle-close takes the number cash-out advanced to, 10, which confirms that the reports and the
  // copy took none.
  a = gateway_->post("/cycle-close", withCashier());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["document"], number);
  // Reports over the closed cycle and over a wide date range are asked for after the close, and
  // each must also answer 200.
  a = gateway_->post("/reports/cycles", withCashier(R"("first": 1, "last": 1)"));
  EXPECT_EQ(a.status, 200) << a.body;
  a = gateway_->post("/reports/period", withCashier(R"("from": "2000-01-01", "to": "2099-12-31")"));
  EXPECT_EQ(a.status, 200) << a.body;

  // A refusal carries the device's code and its meaning, and stores nothing.
  a = gateway_->post("/receipt", withCashier(R"("items": [{"name": "Хлеб", "price": 10}])"));
  // With the cycle closed, the device refuses the receipt with 422. The answer names the step at
  // which it stopped.
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(a.body["code"], 27);
  EXPECT_EQ(a.body["meaning"], "no cycle open");
  EXPECT_EQ(a.body["step"], "open");
  EXPECT_EQ(lastDocument(), number);

  // Each receipt is in the archive under its number with the sign it got.
  for (const auto& [n, sign] : signs) {
    a = gateway_->get("/documents/" + std::to_string(n));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["descriptor"]["type"], 3);
    // The HTTP answer gives the sign as a decimal string and the archive descriptor gives it as a
    // number, so the string is parsed before comparing. Every receipt here is expected to carry
    // type 3, whatever its kind.
    EXPECT_EQ(std::stoul(sign), a.body["descriptor"]["fiscalSign"].get<uint32_t>());
  }
  // No document 99 exists, because the day ended at 10.
  EXPECT_EQ(gateway_->get("/documents/99").status, 404);

  // The cashier's password is in no line the gateway wrote.
  EXPECT_EQ(gateway_->log().find(std::to_string(gateway_testing::kPassword)), std::string::npos)
      << gateway_->log();
  // The simulator is stopped, then okta-archive verify checks the whole board and must exit with
  // 0; its output is discarded.
  sim_->stop();
  EXPECT_EQ(testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " + board() +
                                        " verify >/dev/null 2>&1")
                .second,
            0);
}

// Every body the gateway must refuse, with the field it must name; none of
// them reaches the device.
TEST_F(GatewayDay, BadBodiesAreRefusedNamingTheFieldAndNothingIsSent) {
  // A cycle is opened first, so that a well-formed receipt would be accepted and each 400 below is
  // the gateway's own refusal. Opening the cycle stores document 2.
  ASSERT_EQ(gateway_->post("/cycle-open", withCashier()).status, 200);
  struct Bad {
    const char* path;
    std::string body;
    const char* field;  // "" for the body as a whole
  };
  // A valid items field, so a case that adds one bad key fails only on that key.
  const std::string item = R"("items": [{"name": "Хлеб", "price": 10}])";
  // cashier must be a JSON integer in range ("5", 5.5 and 300 fail), and password a non-negative
  // integer. Unknown keys such as tip are named, while a bad key inside an item is reported under
  // items. 2026-02-30 fails as a date, and so does "--help".
  const Bad bads[] = {
      {"/receipt", "not json", ""},
      {"/receipt", "[1, 2]", ""},
      {"/receipt", "{}", "cashier"},
      {"/receipt", R"({"cashier": "5", "password": 7319})", "cashier"},
      {"/receipt", R"({"cashier": 5.5, "password": 7319})", "cashier"},
      {"/receipt", R"({"cashier": 300, "password": 7319})", "cashier"},
      {"/receipt", R"({"cashier": 5})", "password"},
      {"/receipt", R"({"cashier": 5, "password": -1})", "password"},
      {"/receipt", withCashier(item + R"(, "tip": 10)"), "tip"},
      {"/receipt", withCashier(), "items"},
      {"/receipt", withCashier(R"("items": {"name": "Хлеб"})"), "items"},
      {"/receipt", withCashier(R"("items": [])"), "items"},
      {"/receipt", withCashier(R"("items": [{"name": "Хлеб", "price": true}])"), "items"},
      {"/receipt", withCashier(R"("items": [{"name": "Хлеб", "price": 10, "colour": "red"}])"),
       "items"},
      {"/receipt", withCashier(R"("items": [{"name": "Хлеб", "price": "10.001"}])"), "items"},
      {"/receipt", withCashier(item + R"(, "kind": "gift")"), "kind"},
      {"/receipt", withCashier(item + R"(, "kind": 0)"), "kind"},
      {"/receipt", withCashier(item + R"(, "cash": -5)"), "cash"},
      {"/receipt", withCashier(item + R"(, "cash": [5])"), "cash"},
      {"/receipt", withCashier(item + R"(, "card": "all")"), "card"},
      {"/receipt", withCashier(item + R"(, "cashierName": 5)"), "cashierName"},
      {"/receipt", withCashier(item + R"(, "cashierName": "")"), "cashierName"},
      {"/cash-in", withCashier(), "amount"},
      {"/cash-in", withCashier(R"("amount": 0)"), "amount"},
      {"/cash-out", withCashier(R"("amount": "много")"), "amount"},
      {"/cycle-close", withCashier(R"("force": true)"), "force"},
      {"/reports/x", withCashier(R"("sections": "yes")"), "sections"},
      {"/reports/period", withCashier(R"("from": "2026-01-01")"), "to"},
      {"/reports/period", withCashier(R"("from": "--help", "to": "2026-01-01")"), "from"},
      {"/reports/period", withCashier(R"("from": "2026-01-01", "to": "2026-02-30")"), "to"},
      {"/reports/cycles", withCashier(R"("first": 0, "last": 1)"), "first"},
      {"/copy", withCashier(R"("number": "3")"), "number"},
      // Nested as deep as the size limit allows.
      {"/receipt", withCashier("\"items\": " + std::string(30000, '[') + std::string(30000, ']')),
       "items"},
  };
  // Each body must get 400, with field equal to the expected name; a body that is not a JSON
  // object must get no field, which value reads as "". When a field is named, the error text must
  // mention it.
  for (const Bad& bad : bads) {
    SCOPED_TRACE(std::string(bad.path) + " " + bad.body);
    const HttpAnswer a = gateway_->post(bad.path, bad.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.value("field", ""), bad.field) << a.body;
    if (*bad.field) {
      EXPECT_NE(a.body.value("error", "").find(bad.field), std::string::npos) << a.body;
    }
  }
  // Only cycle-open's document 2 exists, and the log shows no receipt POST that succeeded.
  EXPECT_EQ(lastDocument(), 2u);
  EXPECT_EQ(gateway_->log().find("POST /receipt 200"), std::string::npos);
}

// What guards the endpoints: the body's type and size, the key's form, and
// the address: beyond loopback only with a token, which every request must
// then carry.
TEST_F(GatewayDay, TheGuardsRefuseWhatIsNotAJsonRequestOfTheRightSizeAndAForeignAddress) {
  // A raw client is used here because the helper always sends application/json and cannot set a
  // chosen Host header.
  httplib::Client client("127.0.0.1", gateway_->port());
  auto r = client.Post("/cycle-open", withCashier(), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // Leading spaces still leave valid JSON, so 413 comes from the size alone. The 30000-deep body
  // in the previous test stays under this limit.
  r = client.Post("/receipt", std::string(70000, ' ') + withCashier(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The third argument is the Idempotency-Key; one containing spaces is refused with 400.
  EXPECT_EQ(gateway_->post("/cycle-open", withCashier(), "a key with spaces").status, 400);
  EXPECT_EQ(gateway_->get("/no-such-thing").status, 404);
  // A Host header with a name other than loopback's, sent over the loopback connection, is refused
  // with 403.
  r = client.Get("/status", {{"Host", "attacker.example:80"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // None of the refused requests stored anything.
  EXPECT_EQ(lastDocument(), 1u);

  // Beyond loopback without a token the gateway does not start.
  GatewayProcess open(sim_->hostTty(), dir_ + "/open-state", {"--http", "0.0.0.0:0"});
  EXPECT_FALSE(open.started());
  EXPECT_NE(open.log().find("--token-file"), std::string::npos) << open.log();

  // The token file ends with a newline, yet the exact value still passes below.
  const std::string token = "k3y-0f-the-gateway-4-tests";
  std::ofstream(dir_ + "/token") << token << "\n";
  // The first gateway is ended before the guarded one starts on the same state folder and device
  // line; the new constructor deletes the old state.log.
  gateway_.reset();
  GatewayProcess guarded(sim_->hostTty(), dir_ + "/state",
                         {"--http", "0.0.0.0:0", "--token-file", dir_ + "/token"});
  ASSERT_TRUE(guarded.started()) << guarded.log();
  httplib::Client tokenClient("127.0.0.1", guarded.port());
  // Once a token is set, requests over loopback need it too. A request with no header gets 401,
  // and so does the token with one extra character.
  r = tokenClient.Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = tokenClient.Get("/status", {{"Authorization", "Bearer " + token + "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = tokenClient.Get("/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The token value must not appear in the guarded gateway's log.
  EXPECT_EQ(guarded.log().find(token), std::string::npos);
}

// The description a POS developer reads is the one the gateway serves, and
// every path in it is served.
TEST_F(GatewayDay, TheServedOpenApiDescriptionIsTheCommittedOneAndEveryPathInItIsServed) {
  // served.text is compared byte for byte with the committed file; served.body holds the same text
  // parsed.
  const HttpAnswer served = gateway_->get("/openapi.json");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.text, gateway_testing::committedOpenApi())
      << "docs/okta-gateway.openapi.json differs from what the gateway serves: write it again "
         "with curl -s http://127.0.0.1:PORT/openapi.json > docs/okta-gateway.openapi.json";
  ASSERT_TRUE(served.body.contains("paths"));
  int paths = 0;
  for (const auto& [path, operations] : served.body["paths"].items()) {
    // A templated path is cut at its first brace and given 1, so /documents/{...} is requested as
    // /documents/1; whatever follows the brace is dropped.
    std::string concrete = path;
    if (const size_t brace = concrete.find('{'); brace != std::string::npos) {
      concrete = concrete.substr(0, brace) + "1";
    }
    for (const auto& [method, operation] : operations.items()) {
      SCOPED_TRACE(method + " " + concrete);
      // paths counts pairs of method and path, not distinct paths, so 13 is the number of
      // operations the description must list.
      ++paths;
      // An empty object is no endpoint's whole body: each says which field
      // it misses, or answers.
      const HttpAnswer a =
          method == "get" ? gateway_->get(concrete) : gateway_->post(concrete, "{}");
      EXPECT_NE(a.status, 404) << a.text;
      EXPECT_TRUE(operation.contains("responses"));
    }
  }
  EXPECT_EQ(paths, 13);
}

}  // namespace
