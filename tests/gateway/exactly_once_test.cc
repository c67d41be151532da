// Exactly once through okta-gateway: a POS that sends a receipt with an
// Idempotency-Key, and retries it with the same key after any failure (the
// device's power cut at any write of the store, the gateway killed between
// the store and its answer), gets one stored receipt and its number; a key
// reused for another body is refused; and where the device cannot tell what
// became of an interrupted receipt the gateway says so and sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/gateway_process.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using gateway_testing::GatewayProcess;
using gateway_testing::HttpAnswer;
using gateway_testing::withCashier;
using testing_support::SimProcess;

const std::string kBread =
    withCashier(R"("items": [{"name": "Хлеб", "price": "45.90", "quantity": 2}], "cash": 100)");
constexpr int64_t kBreadTotal = 9180;

void copyBoardOnce(const std::string& from, const std::string& to) {
  ASSERT_EQ(
      testing_support::runCommand("rm -rf " + to + " && cp -a --sparse=always " + from + " " + to)
          .second,
      0);
}

int verifyArchive(const std::string& board) {
  return testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " + board +
                                     " verify >/dev/null 2>&1")
      .second;
}

// "okta-sim: W writes, F flushes" from the end of its standard error.
std::optional<uint64_t> writesOf(const std::string& errors) {
  const size_t line = errors.rfind("okta-sim: ", errors.rfind(" writes, "));
  unsigned long long writes = 0, flushes = 0;
  if (line == std::string::npos ||
      std::sscanf(errors.c_str() + line, "okta-sim: %llu writes, %llu flushes", &writes,
                  &flushes) != 2) {
    return std::nullopt;
  }
  return writes;
}

// A registered board with an open cycle (last document 2), laid out once
// for the whole suite and copied for each case.
class ExactlyOnce : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = testing_support::makeTempDir();
    ASSERT_TRUE(gateway_testing::prepareBoard(suiteDir_ + "/base", true));
  }
  static void TearDownTestSuite() { testing_support::removeTree(suiteDir_); }
  void SetUp() override {
    dir_ = testing_support::makeTempDir();
    copyBoardOnce(suiteDir_ + "/base", board());
  }
  void TearDown() override { testing_support::removeTree(dir_); }

  std::string board() const { return dir_ + "/board"; }
  std::string state() const { return dir_ + "/state"; }
  std::unique_ptr<SimProcess> startSim(std::vector<std::string> args = {}) {
    auto sim = std::make_unique<SimProcess>(OKTA_SIM_BINARY, std::move(args), board());
    EXPECT_TRUE(sim->started());
    sim->client.close();  // the gateway owns the line
    return sim;
  }
  // With --archive on the board unless archive is false (a real device's
  // card cannot be read while it runs).
  std::unique_ptr<GatewayProcess> startGateway(std::vector<std::string> args = {},
                                               bool archive = true) {
    if (archive) args.insert(args.end(), {"--archive", board()});
    args.insert(args.end(), {"--timeout", "5000"});
    auto gw = std::make_unique<GatewayProcess>(board() + "/host.tty", state(), args);
    EXPECT_TRUE(gw->started()) << gw->log();
    return gw;
  }
  // The writes of okta-sim's whole start on this board: a cut at the next
  // one comes at the first write after it.
  std::optional<uint64_t> startWrites() {
    auto sim = startSim();
    if (!sim->waitForOutput("okta-sim: ready")) return std::nullopt;
    sim->stop();
    return writesOf(sim->errors());
  }
  // A gateway (waiting for no device) whose receipt "sale-1" the power cut
  // at its store's first write: answered 503, left pending; the device off.
  std::unique_ptr<GatewayProcess> gatewayWithAReceiptCutShort() {
    const auto writes = startWrites();
    EXPECT_TRUE(writes);
    auto sim = startSim({"--cut-power-at-write", std::to_string(writes.value_or(0) + 1)});
    auto gw = startGateway({"--recovery-wait", "0"});
    EXPECT_EQ(gw->post("/receipt", kBread, "sale-1").status, 503);
    sim->stop();
    return gw;
  }
  static uint32_t lastDocument(const GatewayProcess& gw) {
    const HttpAnswer a = gw.get("/status");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body.value("lastDocument", 0u);
  }

  static std::string suiteDir_;
  std::string dir_;
};

std::string ExactlyOnce::suiteDir_;

TEST_F(ExactlyOnce, TheSameKeyTwiceGivesTheFirstOutcomeAndAnotherBodyIsRefused) {
  auto sim = startSim();
  auto gw = startGateway();
  const HttpAnswer first = gw->post("/receipt", kBread, "sale-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["document"], 3);
  EXPECT_FALSE(first.replayed);

  const HttpAnswer again = gw->post("/receipt", kBread, "sale-1");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.body, first.body);
  // The same body in another layout is the same request.
  const HttpAnswer reformatted = gw->post(
      "/receipt",
      R"({"cash": 100, "items": [{"quantity": 2, "price": "45.90", "name": "Хлеб"}], "password": 7319, "cashier": 5})",
      "sale-1");
  EXPECT_TRUE(reformatted.replayed) << reformatted.body;

  const std::string other = withCashier(R"("items": [{"name": "Хлеб", "price": "45.90"}])");
  EXPECT_EQ(gw->post("/receipt", other, "sale-1").status, 409);
  EXPECT_EQ(gw->post("/cash-in", withCashier(R"("amount": 5)"), "sale-1").status, 409);
  EXPECT_EQ(lastDocument(*gw), 3u);

  // The outcome outlives the gateway.
  gw = startGateway();
  const HttpAnswer afterRestart = gw->post("/receipt", kBread, "sale-1");
  EXPECT_TRUE(afterRestart.replayed);
  EXPECT_EQ(afterRestart.body, first.body);

  // Eight POS threads send one key at once: one receipt, one answer for all.
  std::vector<HttpAnswer> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers) {
    threads.emplace_back([&] { answer = gw->post("/receipt", kBread, "sale-2"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["document"], 4);
  }
  // A key whose outcome cannot be read stops its document: sending it again
  // could store it twice.
  std::ofstream(state() + "/key-sale-2.json", std::ios::trunc) << "{\"fingerprint\": tru";
  EXPECT_EQ(gw->post("/receipt", kBread, "sale-2").status, 500);
  EXPECT_EQ(lastDocument(*gw), 4u);
  // Without a key, each request is a receipt of its own.
  EXPECT_EQ(gw->post("/receipt", kBread).body["document"], 5);
  EXPECT_EQ(gw->post("/receipt", kBread).body["document"], 6);
  gw.reset();
  sim->stop();
  EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 4);
}

TEST_F(ExactlyOnce, APowerCutAtEveryWriteOfTheReceiptLeavesOneReceiptAndThePosGetsItsNumber) {
  // The writes of a run that only starts, and of one that also stores the
  // receipt: the cuts aim at every write in between.
  uint64_t startWrites = 0, saleWrites = 0;
  for (bool sale : {false, true}) {
    copyBoardOnce(suiteDir_ + "/base", board());
    auto sim = startSim();
    auto gw = startGateway();
    EXPECT_EQ(lastDocument(*gw), 2u);
    if (sale) {
      EXPECT_EQ(gw->post("/receipt", kBread).status, 200);
      // The status passes through the device's core after the clear that
      // follows the sale's answer: the count ends with it.
      EXPECT_EQ(lastDocument(*gw), 3u);
    }
    gw.reset();
    sim->stop();
    const auto writes = writesOf(sim->errors());
    ASSERT_TRUE(writes) << sim->errors();
    (sale ? saleWrites : startWrites) = *writes;
  }
  ASSERT_GT(saleWrites, startWrites);

  int stored = 0, unstored = 0, answered = 0;
  // keep-none drops every unflushed write at the cut, keep-all keeps them
  // (as a card whose cache was written out would).
  for (const char* mode : {"keep-none", "keep-all"})
    for (uint64_t k = startWrites + 1; k <= saleWrites; ++k) {
      SCOPED_TRACE(std::string(mode) + ", power cut at write " + std::to_string(k));
      copyBoardOnce(suiteDir_ + "/base", board());
      testing_support::removeTree(state());
      auto sim = startSim({"--on-cut", mode, "--cut-power-at-write", std::to_string(k)});
      // The gateway answers at once when the device is gone: the POS retries.
      auto gw = startGateway({"--recovery-wait", "0"});
      const HttpAnswer first = gw->post("/receipt", kBread, "cut-" + std::to_string(k));
      sim->stop();
      ASSERT_NE(sim->errors().find("power cut at write " + std::to_string(k) + " "),
                std::string::npos)
          << sim->errors();
      if (first.status == 503) {
        EXPECT_TRUE(first.body["code"].is_null());
        EXPECT_EQ(first.body["pending"]["document"], 3) << first.body;
      } else {
        // The cut came after the answer: at the clear of the store's marker,
        // the sale's last write.
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(k, saleWrites);
        ++answered;
      }

      sim = startSim();  // the board switched on again
      const HttpAnswer retry = gw->post("/receipt", kBread, "cut-" + std::to_string(k));
      ASSERT_EQ(retry.status, 200) << retry.body << "\n" << gw->log();
      EXPECT_EQ(retry.body["document"], 3);
      EXPECT_EQ(retry.body["totalKopecks"], kBreadTotal);
      EXPECT_TRUE(retry.body["fiscalSign"].is_string()) << retry.body;
      if (first.status == 200) {
        // Answered from the key's record, without the device: the gateway's
        // line still leads to the pty of the board before it was switched
        // on again, so its next question to the device fails (503) and the
        // line is opened afresh, as for a POS that asks again.
        const int status = gw->get("/status").status;
        EXPECT_TRUE(status == 503 || status == 200) << status;
      } else {
        (retry.body.value("recovered", false) ? stored : unstored) += 1;
      }
      EXPECT_EQ(gw->post("/receipt", kBread, "cut-" + std::to_string(k)).body["document"], 3);
      EXPECT_EQ(lastDocument(*gw), 3u);
      gw.reset();
      sim->stop();
      EXPECT_EQ(verifyArchive(board()), 0);
      EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 1);
    }
  // A cut at a write of the store before its second flush leaves the
  // receipt unstored, and the gateway sends it again. The run's last write,
  // the clear of the store's marker, comes after the commit and the answer:
  // a cut there leaves the receipt stored, answered or not (the gateway then
  // finds it by its number). A receipt stored whose answer was lost is also
  // the next test's.
  EXPECT_GT(unstored, 0);
  RecordProperty("stored", stored);
  RecordProperty("answered", answered);
}

TEST_F(ExactlyOnce, AGatewayKilledBetweenTheStoreAndItsAnswerGivesTheStoredReceiptAfterItsRestart) {
  auto sim = startSim();
  {
    auto gw = startGateway({"--die-after-store", "1"});
    EXPECT_EQ(gw->post("/receipt", kBread, "sale-1").status, 0);  // no answer came
    EXPECT_EQ(gw->waitExit(10000), 137);
  }
  auto gw = startGateway();
  const HttpAnswer retry = gw->post("/receipt", kBread, "sale-1");
  ASSERT_EQ(retry.status, 200) << retry.body << gw->log();
  EXPECT_EQ(retry.body["document"], 3);
  EXPECT_EQ(retry.body["recovered"], true);
  EXPECT_EQ(retry.body["totalKopecks"], kBreadTotal);
  EXPECT_EQ(retry.body["changeKopecks"], 820);
  // The fiscal sign the archive holds for it.
  const HttpAnswer stored = gw->get("/documents/3");
  ASSERT_EQ(stored.status, 200);
  char sign[16];
  std::snprintf(sign, sizeof sign, "%010u",
                stored.body["descriptor"]["fiscalSign"].get<unsigned>());
  EXPECT_EQ(retry.body["fiscalSign"], sign);
  EXPECT_TRUE(gw->post("/receipt", kBread, "sale-1").replayed);
  EXPECT_EQ(gw->post("/receipt", kBread + " ", "sale-1").status, 200);
  EXPECT_EQ(lastDocument(*gw), 3u);
  gw.reset();
  sim->stop();
  EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 1);
}

// Every kind of fiscal document the gateway makes is found after a crash
// between its store and its answer, by the device's counters or cycle state
// (and the archive's record where the gateway reads it), and answered with
// the fields its close reply would have given.
TEST_F(ExactlyOnce, EveryDocumentKindStoredBeforeACrashIsFoundAndAnsweredAfterTheRestart) {
  struct Kind {
    const char* before;  // a document made first, "" for none
    std::string beforeBody;
    const char* path;
    std::string body;
    const char* field;  // a field of the close reply the answer must have
    int64_t value;
    bool archive;  // the gateway reads the archive: the answer has the fiscal sign
  };
  const Kind kinds[] = {
      {"", "", "/receipt",
       withCashier(R"("kind": "purchase-return", "items": [{"name": "Лом", "price": 300}])"),
       "totalKopecks", 30000, true},
      {"", "", "/receipt", kBread, "changeKopecks", 820, false},
      {"", "", "/cash-in", withCashier(R"("amount": "250.50")"), "cashInDrawerKopecks", 25050,
       true},
      {"/cash-in", withCashier(R"("amount": 100)"), "/cash-out", withCashier(R"("amount": 100)"),
       "cashInDrawerKopecks", 0, false},
      {"", "", "/cycle-close", withCashier(), "cycle", 1, true},
      {"/cycle-close", withCashier(), "/cycle-open", withCashier(), "cycle", 2, false},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.path);
    copyBoardOnce(suiteDir_ + "/base", board());
    testing_support::removeTree(state());
    auto sim = startSim();
    uint32_t number = 3;
    if (*k.before) {
      auto gw = startGateway();
      ASSERT_EQ(gw->post(k.before, k.beforeBody).status, 200);
      ++number;
    }
    {
      auto gw = startGateway({"--die-after-store", "1"});
      EXPECT_EQ(gw->post(k.path, k.body, "once").status, 0);
      EXPECT_EQ(gw->waitExit(10000), 137);
    }
    auto gw = startGateway({}, k.archive);
    const HttpAnswer retry = gw->post(k.path, k.body, "once");
    ASSERT_EQ(retry.status, 200) << retry.body << gw->log();
    EXPECT_EQ(retry.body["document"], number);
    EXPECT_EQ(retry.body["recovered"], true);
    EXPECT_EQ(retry.body[k.field], k.value) << retry.body;
    EXPECT_EQ(retry.body["fiscalSign"].is_string(), k.archive) << retry.body;
    EXPECT_EQ(lastDocument(*gw), number);
  }
}

TEST_F(ExactlyOnce, ADeviceBackWithinTheWaitGetsTheReceiptAnsweredInTheSameRequest) {
  // The power goes at the device's first write after its start: the
  // receipt's store.
  const auto writes = startWrites();
  ASSERT_TRUE(writes);
  auto sim = startSim({"--cut-power-at-write", std::to_string(*writes + 1)});
  auto gw = startGateway({"--recovery-wait", "60000"});
  std::atomic<bool> restarted{false};
  std::unique_ptr<SimProcess> again;
  std::thread switchOnAgain([&] {
    for (int i = 0; i < 3000 && sim->errors().find("power cut") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sim->stop();
    again = startSim();
    restarted = true;
  });
  const HttpAnswer a = gw->post("/receipt", kBread, "sale-1");
  switchOnAgain.join();
  EXPECT_TRUE(restarted);
  ASSERT_EQ(a.status, 200) << a.body << gw->log();
  EXPECT_EQ(a.body["document"], 3);
  gw.reset();
  again->stop();
  EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 1);
}

// A document left open on the device (here by another program, as a line
// lost in the middle of a receipt leaves it) is cancelled before the
// interrupted receipt is sent again.
TEST_F(ExactlyOnce, ADocumentLeftOpenIsCancelledAndTheInterruptedReceiptSentAgainOnce) {
  auto gw = gatewayWithAReceiptCutShort();
  if (HasFailure()) return;

  auto sim = startSim();
  // Open a sale as cashier 5 (password 7319 = 0x1c97) and leave it open.
  const auto [out, status] =
      testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + board() +
                                  "/host.tty --json raw 15 01 00 00 00 05 97 1c 00 00 00");
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("\"code\":0,"), std::string::npos) << out;
  const HttpAnswer a = gw->post("/receipt", kBread, "sale-1");
  ASSERT_EQ(a.status, 200) << a.body << gw->log();
  EXPECT_EQ(a.body["document"], 3);
  EXPECT_FALSE(a.body.contains("recovered"));
  const HttpAnswer st = gw->get("/status");
  EXPECT_EQ(st.body["openDocumentType"], 0);
  EXPECT_EQ(st.body["lastDocument"], 3);
  gw.reset();
  sim->stop();
  EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 1);
}

TEST_F(ExactlyOnce, WhereTheDeviceCannotTellTheGatewayAnswers503AndSendsNothing) {
  auto gw = gatewayWithAReceiptCutShort();
  if (HasFailure()) return;

  // While the gateway waits, another program makes a document on the device.
  auto sim = startSim();
  ASSERT_EQ(testing_support::runCommand(std::string(OKTA_HOST_BINARY) + " --port " + board() +
                                        "/host.tty --cashier 5 --password 7319 " +
                                        "cash-in 10 >/dev/null 2>&1")
                .second,
            0);
  for (const char* key : {"sale-1", "sale-2"}) {
    const HttpAnswer a = gw->post("/receipt", kBread, key);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.body["meaning"], "the device cannot tell");
    EXPECT_EQ(a.body["lastDocument"], 3);
    EXPECT_EQ(a.body["pending"]["document"], 3);
  }
  const HttpAnswer status = gw->get("/status");
  EXPECT_EQ(status.body["lastDocument"], 3);
  EXPECT_EQ(status.body["pending"]["document"], 3) << status.body;
  EXPECT_EQ(status.body["pending"]["endpoint"], "receipt");
  gw.reset();
  sim->stop();
  EXPECT_EQ(gateway_testing::receiptsWithTotal(board(), kBreadTotal), 0);
}

}  // namespace
