// The core loop and its dispatch table.
#include "core/core_worker.h"

#include <gtest/gtest.h>

#include <set>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "printing/paper_width.h"
#include "tests/support/fake_env.h"

namespace {

// Every code the device serves in the core thread.
const std::set<uint32_t> kServed = {1,   2,   3,   4,   6,   7,   8,   9,   17,  18,  19,  20, 21,
                                    22,  24,  25,  32,  54,  55,  56,  57,  58,  63,  64,  65, 162,
                                    163, 164, 165, 176, 177, 178, 192, 193, 194, 195, 196, 197};

TEST(CoreWorker, CodesWithoutAWorkerAreNotServed) {
  testing_support::FakeEnv board;
  CoreWorker worker;
  for (uint32_t code = 0; code < 256; ++code) {
    if (kServed.count(code)) continue;
    CoreApiResult r = worker.dispatch(CoreTransaction(code, 9, "abc"));
    EXPECT_EQ(r.code(), rc::kNotServed) << code;
    EXPECT_TRUE(r.data().empty()) << code;
  }
}

TEST(CoreWorker, LoopAnswersEachTransactionWithItsId) {
  testing_support::FakeEnv board;
  resetSharedQueueForTests();
  CoreWorker worker;
  CoreQueue link;
  EXPECT_FALSE(worker.runOnce());
  link.push(CoreTransaction(23, 0x55, ""), nullptr, nullptr);
  link.push(CoreTransaction(0, 0x56, ""), nullptr, nullptr);
  EXPECT_TRUE(worker.runOnce());
  auto [first, found] = link.takeResult(0x55);
  ASSERT_TRUE(found);
  EXPECT_EQ(first.code(), rc::kNotServed);
  EXPECT_EQ(first.id(), 0x55u);
  EXPECT_FALSE(link.hasResult(0x56));  // one transaction per pass
  EXPECT_TRUE(worker.runOnce());
  EXPECT_TRUE(link.hasResult(0x56));
}

}  // namespace

namespace {

TEST(CoreWorkerStart, ResetsStatusLoadsTablesDeviceDataAndPaperWidth) {
  testing_support::FakeEnv board;
  board.makeDirectory("/nv");
  board.writeFile(paths::kPrinterSettings, Bytes("\x50\x00\x00\x00\x00", 5));
  FrStatus::setBits(FrStatus::kCycleOpen | FrStatus::kArchiveClosed);
  CoreWorker worker;
  worker.printer().setSleeper([](unsigned) {});
  testing::internal::CaptureStdout();
  worker.start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO SD CARD\n");
  // The status starts over; the missing EEPROM, card and printer are the
  // failures recorded.
  EXPECT_EQ(FrStatus::bits(), FrStatus::kDeviceDataError | FrStatus::kPrinterNotAnswering);
  EXPECT_EQ(worker.archive(), nullptr);
  EXPECT_EQ(FrStatus::fiscalizationLimit(), 50);
  EXPECT_TRUE(board.exists(paths::kCashiers));
  EXPECT_TRUE(board.exists(paths::kSections));
  EXPECT_TRUE(board.exists(paths::kDiscounts));
  EXPECT_EQ(paper::defaultWidth(), 80);
}

}  // namespace
