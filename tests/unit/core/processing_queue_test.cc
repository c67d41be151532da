// The transaction queue between the link thread and the core thread.
#include "core/processing_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "encoding/crc.h"
#include "tests/support/fake_env.h"

namespace {

using namespace std::chrono_literals;

CoreTransaction transaction(uint32_t command, uint32_t id, Bytes data = {}) {
  return CoreTransaction(command, id, std::move(data));
}

CoreApiResult result(uint32_t code, uint32_t id, Bytes data = {}) {
  CoreApiResult r(code, std::move(data));
  // The id is set after construction because the constructor here takes only the code and data.
  r.setId(id);
  return r;
}

// With fewer than four parameter bytes, setData keeps id 0 and drops the bytes. computeId then
// hashes the command byte, the time in little-endian order (0x11223344 gives 44 33 22 11) and the
// low bytes of two rand() calls. srand(42) is repeated so that computeId draws the same two
// values, and the computed id is also stored.
TEST(CoreTransaction, ParametersOfFewerThanFourBytesChangeNothing) {
  testing_support::FakeEnv board;
  board.setNow(0x11223344);
  CoreTransaction t(0x21, 0, {});
  t.setData(Bytes("\x01\x02\x03", 3));
  EXPECT_EQ(t.id(), 0u);
  EXPECT_TRUE(t.data().empty());

  // The id is then the CRC-32 of the command, the time and two rand() bytes.
  std::srand(42);
  int r1 = std::rand(), r2 = std::rand();
  Bytes seed = Bytes("\x21\x44\x33\x22\x11", 5);
  seed.push_back(static_cast<char>(r1 & 0xFF));
  seed.push_back(static_cast<char>(r2 & 0xFF));
  std::srand(42);
  EXPECT_EQ(t.computeId(), crc32(seed));
  EXPECT_EQ(t.id(), crc32(seed));
}

// The first four parameter bytes, read little-endian, become the id and are cut from the data.
// With a non-zero id, computeId returns it unchanged.
TEST(CoreTransaction, FirstFourParameterBytesAreTheId) {
  CoreTransaction t(7, 0, {});
  t.setData(Bytes("\x01\x00\x00\x00", 4));
  EXPECT_EQ(t.id(), 1u);
  EXPECT_TRUE(t.data().empty());
  EXPECT_EQ(t.computeId(), 1u);

  t.setData(Bytes("\x78\x56\x34\x12\xAA\xBB", 6));
  EXPECT_EQ(t.id(), 0x12345678u);
  EXPECT_EQ(t.data(), "\xAA\xBB");
}

// A default result has code 255 and id 0. The wire form is the id in little-endian order followed
// by the data.
TEST(CoreApiResult, EmptyResultAndWireForm) {
  CoreApiResult empty;
  EXPECT_EQ(empty.code(), 255u);
  EXPECT_EQ(empty.id(), 0u);
  EXPECT_EQ(result(0, 0x04030201, "xy").wireForm(), Bytes("\x01\x02\x03\x04xy", 6));
}

class QueueTest : public ::testing::Test {
 protected:
  // link and core are two endpoints on one shared queue. Clearing it here keeps transactions,
  // results and callbacks from crossing between tests.
  void SetUp() override { resetSharedQueueForTests(); }
  CoreQueue link;
  CoreQueue core;
};

// Pops come back in push order. On an empty queue pop(t) returns false and leaves t as it was.
TEST_F(QueueTest, PopsInPushOrderAndLeavesRecordOnEmptyQueue) {
  for (uint32_t id = 1; id <= 3; ++id) link.push(transaction(id, id), nullptr, nullptr);
  EXPECT_EQ(core.pending(), 3u);
  for (uint32_t id = 1; id <= 3; ++id) {
    auto [t, found] = core.pop();
    ASSERT_TRUE(found);
    EXPECT_EQ(t.id(), id);
  }
  CoreTransaction untouched(9, 99, "data");
  EXPECT_FALSE(core.pop(untouched));
  EXPECT_EQ(untouched, CoreTransaction(9, 99, "data"));
}

// A result with id 0 is refused. A second result under the same id replaces the first, and
// takeResult removes what it returns.
TEST_F(QueueTest, LaterResultReplacesEarlierAndIdZeroIsRefused) {
  EXPECT_FALSE(core.postResult(result(0, 0)));
  EXPECT_TRUE(core.postResult(result(1, 5, "first")));
  EXPECT_TRUE(core.postResult(result(2, 5, "second")));
  auto [r, found] = link.takeResult(5);
  ASSERT_TRUE(found);
  EXPECT_EQ(r, result(2, 5, "second"));
  EXPECT_FALSE(link.hasResult(5));
}

// takeResult on a missing id returns an empty result with code 255 and drops that id's callbacks,
// so a later post calls nothing.
TEST_F(QueueTest, TakingAMissingResultGivesEmptyAndRemovesCallbacks) {
  int called = 0;
  link.push(
      transaction(1, 8), [&] { ++called; }, nullptr);
  auto [r, found] = link.takeResult(8);
  EXPECT_FALSE(found);
  EXPECT_EQ(r.code(), 255u);
  core.postResult(result(0, 8));
  EXPECT_EQ(called, 0);
}

// The done callback runs on every post for its id and is not removed after the first.
TEST_F(QueueTest, DoneCallbackRunsOnPostAndStaysRegistered) {
  int called = 0;
  link.push(
      transaction(1, 4), [&] { ++called; }, nullptr);
  core.postResult(result(0, 4));
  core.postResult(result(0, 4));
  EXPECT_EQ(called, 2);
}

// Destroying the pushing endpoint drops its callbacks. notify then reports false and the posted
// result is kept without calling anyone.
TEST_F(QueueTest, DestroyedEndpointsCallbacksAreNeverCalled) {
  int called = 0;
  {
    CoreQueue shortLived;
    shortLived.push(
        transaction(1, 6), [&] { ++called; }, [&](const CoreApiNotification&) { ++called; });
  }
  EXPECT_FALSE(core.notify({0, 6, {}}));
  core.postResult(result(0, 6));
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(link.hasResult(6));  // the posted result stays
}

// notify is delivered only under the id the callback was pushed with. Ids 0 and 4 reach nothing,
// and the notification arrives with its code, id and data intact.
TEST_F(QueueTest, NotifyReachesTheRegisteredCallbackOnly) {
  CoreApiNotification seen;
  link.push(transaction(1, 3), nullptr, [&](const CoreApiNotification& n) { seen = n; });
  EXPECT_FALSE(core.notify({1, 0, {}}));
  EXPECT_FALSE(core.notify({1, 4, {}}));
  EXPECT_TRUE(core.notify({7, 3, "step"}));
  EXPECT_EQ(seen, (CoreApiNotification{7, 3, "step"}));
}

// A core thread that answers every transaction with code 100 + command.
class CoreThread {
 public:
  // stop_ is declared before thread_, so it is already false when the thread starts and reads it.
  // The destructor sets it and joins.
  CoreThread() : thread_([this] { loop(); }) {}
  ~CoreThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Each pass pops at most one transaction and sends one notification. It then posts a result with
  // code 100 plus the command that echoes the data, and sleeps 1 ms.
  void loop() {
    CoreQueue queue;
    while (!stop_) {
      CoreTransaction t;
      if (queue.pop(t)) {
        CoreApiNotification n{1, t.id(), "working"};
        queue.notify(n);
        queue.postResult(result(100 + t.command(), t.id(), t.data()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// exec pushes, blocks until the core thread's result arrives and collects it, so nothing stays
// queued under id 1234. execNotify also passes on the one "working" notification.
TEST_F(QueueTest, ExecWaitsForTheCoreThreadsResult) {
  CoreThread coreThread;
  CoreApiResult r;
  ASSERT_TRUE(link.exec(transaction(5, 1234, "abc"), r));
  EXPECT_EQ(r, result(105, 1234, "abc"));
  EXPECT_FALSE(link.hasResult(1234));  // collected

  std::atomic<int> notes{0};
  ASSERT_TRUE(link.execNotify(transaction(6, 99, ""), r, [&](const CoreApiNotification& n) {
    if (n.data == "working") ++notes;
  }));
  EXPECT_EQ(r.code(), 106u);
  EXPECT_EQ(notes, 1);
}

TEST_F(QueueTest, ResultPostedWhileExecWaitsEndsTheWaitBySignal) {
  // A period far longer than the test: a wait that runs it out was not
  // woken by the post.
  CoreQueue requester{30s};
  std::atomic<bool> returned{false};
  std::thread coreThread([&] {
    CoreQueue queue;
    CoreTransaction t;
    while (!queue.pop(t)) queue.waitForTransaction(30s);
    // Posted only once exec sleeps on its signal.
    while (!requester.waitingForResult() && !returned) std::this_thread::yield();
    queue.postResult(result(100 + t.command(), t.id(), "done"));
  });
  CoreApiResult r;
  const bool delivered = requester.exec(transaction(7, 77, "x"), r);
  returned = true;
  coreThread.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(r, result(107, 77, "done"));
  // No timed-out waits means the post woke exec, because the 30-second period cannot have run out.
  EXPECT_EQ(requester.timedOutWaits(), 0u);
  EXPECT_FALSE(requester.waitingForResult());
  EXPECT_FALSE(requester.hasResult(77));  // collected
}

TEST_F(QueueTest, PushWakesTheCoreWaitingForATransaction) {
  std::atomic<bool> woken{false};
  std::atomic<bool> returned{false};
  // Only the push can end a wait this long before the test is over.
  std::thread coreThread([&] {
    woken = core.waitForTransaction(30s);
    returned = true;
  });
  while (link.waitingForTransaction() == 0 && !returned) std::this_thread::yield();
  link.push(transaction(1, 21), nullptr, nullptr);
  coreThread.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(link.waitingForTransaction(), 0u);
  EXPECT_EQ(core.pending(), 1u);  // waiting takes nothing off the queue
}

// A wait on an empty queue runs out and returns false. With one transaction queued it returns true
// even for 0 ms, and only the pop removes the transaction.
TEST_F(QueueTest, WaitForTransactionReturnsAtOnceWhenOneIsQueuedAndRunsOutOnNone) {
  EXPECT_FALSE(core.waitForTransaction(1ms));
  link.push(transaction(1, 22), nullptr, nullptr);
  EXPECT_TRUE(core.waitForTransaction(0ms));
  EXPECT_TRUE(core.pop().second);
  EXPECT_FALSE(core.waitForTransaction(0ms));
}

}  // namespace
