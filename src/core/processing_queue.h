// The transaction queue between the link thread and the core thread. A
// process-wide queue of transactions and a process-wide map of results are
// reached through endpoint objects: the link's endpoint pushes a transaction
// and waits for its result (exec); the core's endpoint pops transactions and
// posts results. Transactions and results are matched by id.
//
// Neither side polls: push signals the "pushed" condition, on which the
// core's waitForTransaction sleeps; each exec sleeps on a condition of its
// own, which the posting of its result signals through the done callback.
// The core's wait has no time-out, so that an idle device does not wake
// for nothing: the queue is tested under the mutex that push holds, so no
// push can slip past it, and interruptWait is the one other way out (how a
// test stops a thread that runs the core loop). No exec wait lasts longer
// than its period, so a lost result signal would cost a period, never a
// hang.
//
// Locking (the shared state lives in the .cc):
// - the queue mutex guards the transaction queue, the count of threads in
//   waitForTransaction and the pending interrupt; the "pushed" condition is
//   waited on under it and signalled by push once the transaction is in,
//   and by interruptWait once the interrupt is set;
// - the result mutex guards the result map and both callback maps;
// - each exec's result signal has a mutex of its own guarding its "done"
//   flag; its condition is signalled once the flag is set. postResult runs
//   the done callback after releasing the result mutex, so the two are
//   never held together.
// Only push holds the queue and result mutexes together, always the queue
// mutex first. An endpoint's own members (pending set, period, count of
// waits that ran out) belong to the thread that uses the endpoint and take
// no lock; only its "waiting for a result" flag is read from other threads,
// and it is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "core/core_transaction.h"

using DoneCallback = std::function<void()>;
using NotifyCallback = std::function<void(const CoreApiNotification&)>;

class IProcessingQueue {
 public:
  virtual ~IProcessingQueue() = default;
  // Pushes the transaction and waits (no time-out) until its result is posted.
  virtual bool exec(const CoreTransaction& transaction, CoreApiResult& result) = 0;
  // As exec, with a notification callback registered while it waits.
  virtual bool execNotify(const CoreTransaction& transaction, CoreApiResult& result,
                          NotifyCallback onNotify) = 0;
  virtual bool push(const CoreTransaction& transaction, DoneCallback onDone,
                    NotifyCallback onNotify) = 0;
  virtual bool pop(CoreTransaction& into) = 0;
  virtual std::pair<CoreTransaction, bool> pop() = 0;
  virtual bool postResult(const CoreApiResult& result) = 0;
  virtual bool hasResult(uint32_t id) = 0;
  virtual std::pair<CoreApiResult, bool> takeResult(uint32_t id) = 0;
  virtual size_t pending() = 0;
  virtual bool notify(const CoreApiNotification& notification) = 0;
};

// N selects the set of shared state; the system has one.
template <int N>
class ProcessingQueue : public IProcessingQueue {
 public:
  // The longest single wait of exec on the device (the core's wait for a
  // transaction has none).
  static constexpr std::chrono::milliseconds kPeriod{20};

  // `period` is the longest single wait of exec: after it, exec looks for
  // its result again even without a signal. Tests stretch it so that only
  // the signal can end a wait.
  explicit ProcessingQueue(std::chrono::milliseconds period = kPeriod) : period_(period) {}
  // Unregisters the callbacks of every id this endpoint still waits for, so
  // no callback of a destroyed endpoint is ever called.
  ~ProcessingQueue() override;
  ProcessingQueue(const ProcessingQueue&) = delete;
  ProcessingQueue& operator=(const ProcessingQueue&) = delete;

  bool exec(const CoreTransaction& transaction, CoreApiResult& result) override;
  bool execNotify(const CoreTransaction& transaction, CoreApiResult& result,
                  NotifyCallback onNotify) override;
  bool push(const CoreTransaction& transaction, DoneCallback onDone,
            NotifyCallback onNotify) override;
  bool pop(CoreTransaction& into) override;
  std::pair<CoreTransaction, bool> pop() override;
  bool postResult(const CoreApiResult& result) override;
  bool hasResult(uint32_t id) override;
  std::pair<CoreApiResult, bool> takeResult(uint32_t id) override;
  size_t pending() override;
  bool notify(const CoreApiNotification& notification) override;

  // The core's wait for work, without a time-out: true as soon as a
  // transaction is queued (at once when one is already); false when an
  // interrupt ended it with the queue still empty.
  bool waitForTransaction();
  // As above, but false as well when `longest` passed with the queue empty.
  bool waitForTransaction(std::chrono::milliseconds longest);
  // Ends the wait for a transaction in progress on this set, or the next
  // one to begin, with false when the queue is empty: one interrupt ends
  // one wait. Safe from any thread.
  void interruptWait();
  // Threads inside waitForTransaction right now, on any endpoint: the core
  // thread while it idles. Lets a test push only once the core really waits.
  size_t waitingForTransaction();
  // Whether this endpoint's exec is inside its wait for a result right now;
  // safe from any thread.
  bool waitingForResult() const { return waitingForResult_.load(); }
  // How many of this endpoint's exec waits ran their whole period: each is a
  // result that came later than a period, or a signal that was lost.
  uint64_t timedOutWaits() const { return timedOutWaits_; }

 private:
  bool waitFor(const CoreTransaction& transaction, CoreApiResult& result, NotifyCallback onNotify);

  std::set<uint32_t> pendingIds_;  // pushed with a callback, result not yet taken
  const std::chrono::milliseconds period_;
  uint64_t timedOutWaits_ = 0;
  std::atomic<bool> waitingForResult_{false};  // set and cleared under the result signal's mutex
};

extern template class ProcessingQueue<1>;

class CoreQueue : public ProcessingQueue<1> {
 public:
  using ProcessingQueue<1>::ProcessingQueue;
};

// Only tests call this: empties the shared state of set 1 between cases that
// share a process.
void resetSharedQueueForTests();
