// The power of the real okta-sim is cut at every write in turn while a sale
// is made, from the start of the run until the sale is stored. After each
// cut the next start must find an archive that okta-archive verifies, with
// the sale stored once or not at all; when it was not, the retried sale is
// stored exactly once, under the number the interrupted one would have had.
#include <gtest/gtest.h>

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
    return send(22, Bytes(16, '\0'));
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
  for (int k = 1; k <= 60 && !reachedTheEnd; ++k) {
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
    EXPECT_EQ(reachedTheEnd, last == 3);
    if (last == 2) {
      EXPECT_EQ(host.sell(), 0);
    }
    EXPECT_EQ(host.lastDocument(), 3u);
    sim.stop();
    EXPECT_EQ(verify(board), 0);
    testing_support::removeTree(board);
  }
  EXPECT_TRUE(reachedTheEnd) << "the sale was never reached";
  testing_support::removeTree(dir);
}

}  // namespace
