// The transaction queue between the link thread and the core thread. A
// process-wide queue of transactions and a process-wide map of results are
// reached through endpoint objects: the link's endpoint pushes a transaction
// and waits for its result (exec); the core's endpoint pops transactions and
// posts results. Transactions and results are matched by id.
//
// Locking: the queue mutex guards the transaction queue; the result mutex
// guards the result map and both callback maps. Only push holds both, always
// queue mutex first. Each endpoint's pending set belongs to that endpoint's
// thread and takes no lock.
#pragma once

#include <functional>
#include <set>
#include <utility>

#include "core/core_transaction.h"

using DoneCallback = std::function<void()>;
using NotifyCallback = std::function<void(const CoreApiNotification&)>;

class IProcessingQueue {
 public:
  virtual ~IProcessingQueue() = default;
  // Pushes the transaction and waits (20 ms polls, no time-out) for its result.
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
  ProcessingQueue() = default;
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

 private:
  bool waitFor(const CoreTransaction& transaction, CoreApiResult& result, NotifyCallback onNotify);

  std::set<uint32_t> pendingIds_;  // pushed with a callback, result not yet taken
};

extern template class ProcessingQueue<1>;

class CoreQueue : public ProcessingQueue<1> {};

// Only tests call this: empties the shared state of set 1 between cases that
// share a process.
void resetSharedQueueForTests();
