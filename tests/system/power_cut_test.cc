// The power of the real okta-sim is cut at every write in turn while a sale
// is made, from the start of the run until the sale is stored. After each
// cut the next start must find an archive that okta-archive verifies, with
// the sale stored once or not at all; when it was not, the retried sale is
// stored exactly once, under the number the interrupted one would have had.
// The same holds when a flush fails or the cut keeps all or a torn part of
// the unflushed writes, each aimed by the counts okta-sim prints at its end;
// and when any flush of the sale fails, the host's retry is stored once.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "config/cashier.h"
#include "config/tax_entry.h"
#include "encoding/cp866.h"
#include "host/frame_codec.h"
#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::SimProcess;

Bytes service(const Bytes& rest = "") {
  Bytes out(1, '\x14');  // the service cashier, 20
  le::putU32(out, factoryServicePassword());
  return out + rest;
}

Bytes element(uint16_t tag, std::string_view value) {
  return Tlv(tag, value).encode();
}

class Host {
 public:
  explicit Host(SimProcess& sim) : sim_(sim) {}

  // The reply's code, or -1 when none came in time.
  int send(uint8_t command, const Bytes& data, Bytes* replyData = nullptr, int timeoutMs = 5000) {
    host::Reply reply;
    if (!sim_.client.request(command, ++id_, data, reply, timeoutMs)) return -1;
    if (replyData) *replyData = reply.data;
    return reply.code;
  }

  // The number of the last stored document, from the status report.
  uint32_t lastDocument() {
    Bytes status;
    EXPECT_EQ(send(0x30, "", &status), 0);
    return status.size() >= 20 ? le::getU32(status, 16) : 0;
  }

  // A sale of one item paid exactly in cash; the close's code (-1: no reply).
  int sell() {
    if (int code = send(21, service(Bytes(1, '\0')))) return code;
    TlvList item{Tlv(11030, std::string_view(toCp866("Хлеб"))), Tlv(11079, uint64_t{4500}),
                 Tlv(11023, Decimal(1, 1)), Tlv(11199, uint8_t{1})};
    if (int code = send(7, Tlv(11059, item).encode())) return code;
    return close();
  }

  // Closes the open sale (again); the code, and the reply's document number.
  int close(uint32_t* number = nullptr) {
    Bytes reply;
    const int code = send(22, Bytes(16, '\0'), &reply);
    if (number) *number = code == 0 && reply.size() >= 4 ? le::getU32(reply, 0) : 0;
    return code;
  }

 private:
  SimProcess& sim_;
  uint32_t id_ = 0;
};

// A board with a registered device and an open cycle.
void prepare(const std::string& board) {
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(sim.started());
  Host host(sim);
  ASSERT_EQ(host.send(63, service("0123456789")), 0);
  ASSERT_EQ(host.send(8, service()), 0);
  ASSERT_EQ(host.send(7, element(11048, toCp866("ООО \"Ромашка\""))), 0);
  ASSERT_EQ(host.send(7, element(11187, toCp866("Магазин №1"))), 0);
  ASSERT_EQ(host.send(7, element(11009, toCp866("г. Москва, ул. Тверская, 1"))), 0);
  TaxEntry vat;
  vat.setKind(TaxEntry::kKindIncluded);
  vat.setRate(2000);
  vat.setName(toCp866("НДС 20%"));
  ASSERT_EQ(host.send(7, vat.toTlv(0).encode()), 0);
  ASSERT_EQ(host.send(9, Bytes("770123456789") + "9999078900012345"), 0);
  ASSERT_EQ(host.send(17, service()), 0);
  ASSERT_EQ(host.send(18, ""), 0);
  ASSERT_EQ(host.lastDocument(), 2u);
}

int verify(const std::string& board) {
  return testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " + board +
                                     " verify >/dev/null 2>&1")
      .second;
}

TEST(PowerCut, EveryWriteOfASaleLeavesItStoredOnceOrNotAtAllAndARetryStoresItOnce) {
  const std::string dir = testing_support::makeTempDir();
  const std::string base = dir + "/base";
  prepare(base);
  if (HasFatalFailure()) return;

  bool reachedTheEnd = false;
  int storedUnanswered = 0;  // the cut that left the sale stored without its answer
  int k = 1;
  for (; k <= 60 && !reachedTheEnd; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k));
    const std::string board = dir + "/cut" + std::to_string(k);
    ASSERT_EQ(testing_support::runCommand("cp -a --sparse=always " + base + " " + board).second, 0);
    {
      SimProcess sim{OKTA_SIM_BINARY, {"--cut-power-at-write", std::to_string(k)}, board};
      // A cut during the start leaves no host line; otherwise the sale runs
      // until the cut silences the device.
      if (sim.started()) reachedTheEnd = Host(sim).sell() == 0;
    }
    SimProcess sim{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(sim.started());
    Host host(sim);
    const uint32_t last = host.lastDocument();
    ASSERT_TRUE(last == 2 || last == 3) << last;
    if (reachedTheEnd) {
      EXPECT_EQ(last, 3u);
    } else if (last == 3) {
      storedUnanswered = k;
    }
    if (last == 2) {
      EXPECT_EQ(host.sell(), 0);
    }
    EXPECT_EQ(host.lastDocument(), 3u);
    sim.stop();
    EXPECT_EQ(verify(board), 0);
    testing_support::removeTree(board);
  }
  EXPECT_TRUE(reachedTheEnd) << "the sale was never reached";
  // A sale is stored only by an answered close, but for the sale's last
  // write: the clear of its store's marker, after the answer, may cut the
  // power before the answer has left the line (the next cut, one past the
  // sale's writes, then ends the loop). The host learns of it from the
  // status, as after any cut between a commit and its answer.
  if (storedUnanswered) {
    EXPECT_EQ(storedUnanswered, k - 2);
  }
  testing_support::removeTree(dir);
}

// The counts okta-sim prints on standard error when it ends:
// "okta-sim: W writes, F flushes".
struct RunCounts {
  uint64_t writes = 0;
  uint64_t flushes = 0;
};

std::optional<RunCounts> countsOf(const std::string& errors) {
  const size_t line = errors.rfind("okta-sim: ", errors.rfind(" writes, "));
  unsigned long long writes = 0;
  unsigned long long flushes = 0;
  if (line == std::string::npos ||
      std::sscanf(errors.c_str() + line, "okta-sim: %llu writes, %llu flushes", &writes,
                  &flushes) != 2) {
    return std::nullopt;
  }
  return RunCounts{writes, flushes};
}

void copyBoard(const std::string& from, const std::string& to) {
  ASSERT_EQ(testing_support::runCommand("cp -a --sparse=always " + from + " " + to).second, 0);
}

// The counts of a run on a copy of base that starts the device, asks its
// status (the start is over once it answers) and, when sale, makes the
// sale, then ends it.
RunCounts countRun(const std::string& base, const std::string& board, bool sale) {
  copyBoard(base, board);
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  EXPECT_TRUE(sim.started());
  Host host(sim);
  EXPECT_EQ(host.lastDocument(), 2u);
  if (sale) {
    EXPECT_EQ(host.sell(), 0);
    // The status passes through the core, after the clear that follows
    // the sale's answer: the count ends with it.
    EXPECT_EQ(host.lastDocument(), 3u);
  }
  sim.stop();
  const std::optional<RunCounts> counts = countsOf(sim.errors());
  EXPECT_TRUE(counts) << sim.errors();
  testing_support::removeTree(board);
  return counts.value_or(RunCounts{});
}

// After a fault in the sale: the next start finds the sale stored once or
// not at all (as stored says, when it is known), a retry stores it once, and
// the archive verifies.
void expectStoredOnceAfterARetry(const std::string& board, std::optional<bool> stored) {
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(sim.started());
  Host host(sim);
  const uint32_t last = host.lastDocument();
  ASSERT_TRUE(last == 2 || last == 3) << last;
  if (stored) {
    EXPECT_EQ(last == 3, *stored);
  }
  if (last == 2) {
    EXPECT_EQ(host.sell(), 0);
  }
  EXPECT_EQ(host.lastDocument(), 3u);
  sim.stop();
  EXPECT_EQ(verify(board), 0);
}

// The first flush of the sale's store fails: the close answers an error,
// the sale is not stored, and okta-sim's closing line counts the failed
// flush.
TEST(PowerCut, OktaSimCountsItsWritesAndFlushesSoThatAFailedFlushCanBeAimedAtTheSale) {
  const std::string dir = testing_support::makeTempDir();
  const std::string base = dir + "/base";
  prepare(base);
  if (HasFatalFailure()) return;
  const RunCounts start = countRun(base, dir + "/start", false);
  const RunCounts sale = countRun(base, dir + "/sale", true);
  ASSERT_GT(sale.writes, start.writes);
  ASSERT_GT(sale.flushes, start.flushes);

  const std::string board = dir + "/failed";
  copyBoard(base, board);
  const uint64_t failed = start.flushes + 1;
  {
    SimProcess sim{OKTA_SIM_BINARY, {"--fail-flush", std::to_string(failed)}, board};
    ASSERT_TRUE(sim.started());
    Host host(sim);
    EXPECT_EQ(host.lastDocument(), 2u);
    EXPECT_NE(host.sell(), 0);
    sim.stop();
    const std::optional<RunCounts> counts = countsOf(sim.errors());
    ASSERT_TRUE(counts) << sim.errors();
    EXPECT_GE(counts->flushes, failed);
  }
  expectStoredOnceAfterARetry(board, false);
  testing_support::removeTree(dir);
}

// A power cut at write k with mode on a copy of base, during a sale; the
// close's answer when one came. The run's closing lines must name the cut.
std::optional<int> cutSale(const std::string& base, const std::string& board, const char* mode,
                           uint64_t k) {
  copyBoard(base, board);
  SimProcess sim{
      OKTA_SIM_BINARY, {"--on-cut", mode, "--cut-power-at-write", std::to_string(k)}, board};
  EXPECT_TRUE(sim.started());
  Host host(sim);
  EXPECT_EQ(host.lastDocument(), 2u);
  const int code = host.sell();
  sim.stop();
  const std::string errors = sim.errors();
  EXPECT_NE(errors.find("power cut at write " + std::to_string(k) + " ("), std::string::npos)
      << errors;
  const std::optional<RunCounts> counts = countsOf(errors);
  EXPECT_TRUE(counts && counts->writes == k) << errors;
  if (code < 0) return std::nullopt;
  return code;
}

// The device's files on two boards are the same, byte for byte.
bool sameFiles(const std::string& a, const std::string& b) {
  return testing_support::runCommand("diff -rq " + a + "/mnt/sd " + b + "/mnt/sd >/dev/null && " +
                                     "diff -rq " + a + "/nv " + b + "/nv >/dev/null")
             .second == 0;
}

// Aimed by the counts at each write of the sale in turn, a cut that keeps
// every unflushed write (as a clean sync would), or a torn part of each,
// leaves the sale stored once or not at all. Each mode leaves other bytes on
// the card than keep-none at some cut: okta-sim applies it. One test a mode,
// so that ctest runs them side by side.
class CutMode : public testing::TestWithParam<const char*> {};

TEST_P(CutMode, KeepingPartOfTheUnflushedWritesLeavesTheSaleOnceOrNotAtAll) {
  const std::string dir = testing_support::makeTempDir();
  const std::string base = dir + "/base";
  prepare(base);
  if (HasFatalFailure()) return;
  const RunCounts start = countRun(base, dir + "/start", false);
  const RunCounts sale = countRun(base, dir + "/sale", true);
  ASSERT_GT(sale.writes, start.writes);

  const std::string mode = GetParam();
  bool differs = false;  // from keep-none at some cut
  for (uint64_t k = start.writes + 1; k <= sale.writes; ++k) {
    SCOPED_TRACE(mode + ", power cut at write " + std::to_string(k));
    // keep-none's outcomes are the older test's; here it is the baseline.
    const std::string baseline = dir + "/keep-none";
    const std::string board = dir + "/cut";
    cutSale(base, baseline, "keep-none", k);
    const std::optional<int> code = cutSale(base, board, mode.c_str(), k);
    if (!sameFiles(baseline, board)) differs = true;
    expectStoredOnceAfterARetry(board, code ? std::optional<bool>(*code == 0) : std::nullopt);
    testing_support::removeTree(baseline);
    testing_support::removeTree(board);
  }
  EXPECT_TRUE(differs) << mode << " never kept more than keep-none";
  testing_support::removeTree(dir);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CutMode, testing::Values("keep-all", "torn:5"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "keep-all" ? "KeepAll" : "Torn5";
                         });

// Each flush of the sale's store fails in turn, the commit's among them: a
// close that answers a failure has stored nothing, whatever the page cache
// showed, and the host's retry in the same run, the sale still open, is
// stored once under the number the failed close would have had. The sale's
// last flush, the clear of its marker, comes after the answer: the sale is
// stored, and a failed clear leaves a finished store's marker, which the
// next start clears.
TEST(FailedFlush, EachFlushOfASaleFailingLeavesTheHostsRetryStoredOnceUnderItsNumber) {
  const std::string dir = testing_support::makeTempDir();
  const std::string base = dir + "/base";
  prepare(base);
  if (HasFatalFailure()) return;
  const RunCounts start = countRun(base, dir + "/start", false);
  const RunCounts sale = countRun(base, dir + "/sale", true);
  ASSERT_GT(sale.flushes, start.flushes);

  for (uint64_t f = start.flushes + 1; f <= sale.flushes; ++f) {
    SCOPED_TRACE("flush " + std::to_string(f) + " fails");
    const std::string board = dir + "/flush" + std::to_string(f);
    copyBoard(base, board);
    {
      SimProcess sim{OKTA_SIM_BINARY, {"--fail-flush", std::to_string(f)}, board};
      ASSERT_TRUE(sim.started());
      Host host(sim);
      EXPECT_EQ(host.lastDocument(), 2u);
      if (f == sale.flushes) {
        EXPECT_EQ(host.sell(), 0);
      } else {
        EXPECT_EQ(host.sell(), 5);
        EXPECT_EQ(host.lastDocument(), 2u);
        uint32_t number = 0;
        EXPECT_EQ(host.close(&number), 0);
        EXPECT_EQ(number, 3u);
      }
      EXPECT_EQ(host.lastDocument(), 3u);
    }
    SimProcess sim{OKTA_SIM_BINARY, {}, board};
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(Host(sim).lastDocument(), 3u);
    sim.stop();
    EXPECT_EQ(verify(board), 0);
    testing_support::removeTree(board);
  }
  testing_support::removeTree(dir);
}

}  // namespace
