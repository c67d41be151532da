// The core loop and its dispatch table.
#include "core/core_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/fr_status.h"
#include "core/result_codes.h"
#include "platform/paths.h"
#include "printing/paper_width.h"
#include "tests/support/fake_env.h"
#include "tests/support/thread_sleeps.h"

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

using namespace std::chrono_literals;

TEST(CoreWorker, TransactionPushedWhileTheLoopIdlesIsTakenByTheWaitingPass) {
  testing_support::FakeEnv board;
  resetSharedQueueForTests();
  CoreWorker worker;
  std::vector<unsigned> pauses;
  // The loop's wait has no time-out: only the push can end the pass.
  worker.setPace({std::chrono::steady_clock::now, [&](unsigned ms) { pauses.push_back(ms); }});
  std::atomic<bool> taken{false};
  std::atomic<bool> passOver{false};
  std::thread core([&] {
    taken = worker.runPass();
    passOver = true;
  });
  CoreQueue link;
  while (link.waitingForTransaction() == 0 && !passOver) std::this_thread::yield();
  link.push(CoreTransaction(23, 0x57, ""), nullptr, nullptr);
  core.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(worker.idlePasses(), 0u);
  EXPECT_TRUE(pauses.empty());  // nothing taken before: no spacing to wait out
  auto [r, found] = link.takeResult(0x57);
  EXPECT_TRUE(found);
  EXPECT_EQ(r.code(), rc::kNotServed);
}

TEST(CoreWorker, LoopSleepsThroughALongIdleWithoutWakingAndTakesTheNextPushAtOnce) {
  testing_support::FakeEnv board;
  resetSharedQueueForTests();
  CoreWorker worker;  // the device's pace
  std::atomic<pid_t> coreThread{0};
  std::atomic<bool> taken{false};
  std::atomic<bool> passOver{false};
  std::thread core([&] {
    coreThread = testing_support::currentThreadId();
    taken = worker.runPass();
    passOver = true;
  });
  CoreQueue link;
  while (link.waitingForTransaction() == 0 && !passOver) std::this_thread::yield();
  // Fifteen times the spacing: a wait that looked at the queue on a 20 ms
  // tick would have woken about 15 times, or ended the pass.
  const long sleepsBefore = testing_support::voluntarySwitches(coreThread);
  std::this_thread::sleep_for(15 * CoreWorker::kSpacing);
  const long sleepsAfter = testing_support::voluntarySwitches(coreThread);
  EXPECT_FALSE(passOver);
  EXPECT_EQ(link.waitingForTransaction(), 1u);
  ASSERT_GE(sleepsBefore, 0);
  // Going to sleep once, when the count was read just before it did.
  EXPECT_LE(sleepsAfter - sleepsBefore, 2);

  link.push(CoreTransaction(23, 0x58, ""), nullptr, nullptr);
  core.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(worker.idlePasses(), 0u);
  EXPECT_TRUE(link.takeResult(0x58).second);
}

// The outcome of a pass running in another thread. One still waiting after
// 5 s is ended by a push, so that a lost interrupt fails the test instead
// of hanging it.
bool corePassOutcome(std::future<bool>& pass, CoreQueue& link) {
  if (pass.wait_for(5s) == std::future_status::timeout) {
    link.push(CoreTransaction(23, 0xDEAD, ""), nullptr, nullptr);
  }
  return pass.get();
}

TEST(CoreWorker, InterruptEndsTheLoopsWaitOnlyWhenNothingIsQueued) {
  testing_support::FakeEnv board;
  resetSharedQueueForTests();
  CoreWorker worker;
  worker.setPace({std::chrono::steady_clock::now, [](unsigned) {}});
  CoreQueue link;
  // An interrupt while the pass waits: the pass ends without a transaction.
  std::future<bool> pass = std::async(std::launch::async, [&] { return worker.runPass(); });
  while (link.waitingForTransaction() == 0 && pass.wait_for(0s) == std::future_status::timeout) {
    std::this_thread::yield();
  }
  worker.interruptWait();
  EXPECT_FALSE(corePassOutcome(pass, link));
  EXPECT_EQ(worker.idlePasses(), 1u);

  // An interrupt with a transaction queued: the transaction is served, and
  // the interrupt ends the next wait that finds the queue empty, once.
  worker.interruptWait();
  link.push(CoreTransaction(23, 0x59, ""), nullptr, nullptr);
  EXPECT_TRUE(worker.runPass());
  EXPECT_TRUE(link.hasResult(0x59));
  pass = std::async(std::launch::async, [&] { return worker.runPass(); });
  EXPECT_FALSE(corePassOutcome(pass, link));
  EXPECT_EQ(worker.idlePasses(), 2u);
  pass = std::async(std::launch::async, [&] { return worker.runPass(); });
  while (link.waitingForTransaction() == 0 && pass.wait_for(0s) == std::future_status::timeout) {
    std::this_thread::yield();
  }
  link.push(CoreTransaction(23, 0x5A, ""), nullptr, nullptr);
  EXPECT_TRUE(corePassOutcome(pass, link));
  EXPECT_TRUE(link.hasResult(0x5A));
}

TEST(CoreWorker, LoopKeepsTheSpacingFromTheLastTransactionTakenNotATick) {
  testing_support::FakeEnv board;
  resetSharedQueueForTests();
  CoreWorker worker;
  std::chrono::steady_clock::time_point clock{};
  std::vector<unsigned> pauses;
  worker.setPace({[&] { return clock; },
                  [&](unsigned ms) {
                    pauses.push_back(ms);
                    clock += std::chrono::milliseconds(ms);
                  }});
  CoreQueue link;
  for (uint32_t id = 1; id <= 4; ++id) link.push(CoreTransaction(23, id, ""), nullptr, nullptr);

  EXPECT_TRUE(worker.runPass());  // nothing taken before: at once
  EXPECT_TRUE(pauses.empty());
  clock += 8ms;  // serving it took 8 ms
  EXPECT_TRUE(worker.runPass());
  EXPECT_EQ(pauses, std::vector<unsigned>{12});  // the rest of the 20 ms
  EXPECT_TRUE(link.hasResult(2));
  clock += 35ms;  // a long one: its spacing is over before the next pass
  EXPECT_TRUE(worker.runPass());
  EXPECT_EQ(pauses, std::vector<unsigned>{12});
  clock += 19500us;  // half a millisecond short, rounded up
  EXPECT_TRUE(worker.runPass());
  EXPECT_EQ(pauses, (std::vector<unsigned>{12, 1}));

  EXPECT_EQ(worker.idlePasses(), 0u);
  worker.interruptWait();
  EXPECT_FALSE(worker.runPass());  // nothing queued: only the interrupt ends the wait
  EXPECT_EQ(worker.idlePasses(), 1u);
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(link.hasResult(id)) << id;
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
