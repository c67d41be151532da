#include "core/processing_queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// The shared state of one queue set. Lives until the process ends.
struct SharedState {
  std::mutex queueMutex;
  std::deque<CoreTransaction> queue;  // guarded by queueMutex
  size_t waitingForTransaction = 0;   // guarded by queueMutex
  bool interrupted = false;           // guarded by queueMutex; the next empty wait takes it
  std::condition_variable pushed;  // waited on under queueMutex; push and interruptWait signal it

  std::mutex resultMutex;
  std::map<uint32_t, CoreApiResult> results;           // guarded by resultMutex
  std::map<uint32_t, DoneCallback> doneCallbacks;      // guarded by resultMutex
  std::map<uint32_t, NotifyCallback> notifyCallbacks;  // guarded by resultMutex
};

template <int N>
SharedState& shared() {
  static const std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  return *state;
}

// What one exec waits on. Shared with the done callback, which may run after
// exec has returned if postResult copied it just before takeResult removed it.
struct ResultSignal {
  std::mutex mutex;
  bool done = false;               // guarded by mutex
  std::condition_variable posted;  // waited on under mutex; signalled once done is set
};

// What ends a wait for a transaction, tested under the queue mutex.
bool workOrInterrupt(const SharedState& s) {
  return !s.queue.empty() || s.interrupted;
}

// The outcome of a wait that has ended, under the queue mutex: true when a
// transaction is queued. An interrupt is taken only by a wait it ends
// without one, so that it still ends the next wait otherwise.
bool endWait(SharedState& s) {
  --s.waitingForTransaction;
  if (!s.queue.empty()) return true;
  s.interrupted = false;
  return false;
}

}  // namespace

template <int N>
ProcessingQueue<N>::~ProcessingQueue() {
  if (pendingIds_.empty()) return;
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.resultMutex);
  for (uint32_t id : pendingIds_) {
    s.doneCallbacks.erase(id);
    s.notifyCallbacks.erase(id);
  }
}

template <int N>
bool ProcessingQueue<N>::push(const CoreTransaction& transaction, DoneCallback onDone,
                              NotifyCallback onNotify) {
  if (onDone || onNotify) pendingIds_.insert(transaction.id());
  SharedState& s = shared<N>();
  {
    std::lock_guard<std::mutex> queueLock(s.queueMutex);
    s.queue.push_back(transaction);
    // Registered before the core thread can see the transaction.
    std::lock_guard<std::mutex> resultLock(s.resultMutex);
    if (onDone) s.doneCallbacks[transaction.id()] = std::move(onDone);
    if (onNotify) s.notifyCallbacks[transaction.id()] = std::move(onNotify);
  }
  // After the unlock, so that the woken core does not block on the mutex at
  // once. The shared state outlives every thread, so nothing dangles.
  s.pushed.notify_one();
  return true;
}

template <int N>
bool ProcessingQueue<N>::pop(CoreTransaction& into) {
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.queueMutex);
  if (s.queue.empty()) return false;
  into = std::move(s.queue.front());
  s.queue.pop_front();
  return true;
}

template <int N>
std::pair<CoreTransaction, bool> ProcessingQueue<N>::pop() {
  CoreTransaction t;
  bool found = pop(t);
  return {std::move(t), found};
}

template <int N>
bool ProcessingQueue<N>::postResult(const CoreApiResult& result) {
  if (result.id() == 0) return false;
  SharedState& s = shared<N>();
  DoneCallback done;
  {
    std::lock_guard<std::mutex> lock(s.resultMutex);
    s.results[result.id()] = result;
    auto it = s.doneCallbacks.find(result.id());
    if (it != s.doneCallbacks.end()) done = it->second;
  }
  if (done) done();
  return true;
}

template <int N>
bool ProcessingQueue<N>::hasResult(uint32_t id) {
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.resultMutex);
  return s.results.count(id) != 0;
}

template <int N>
std::pair<CoreApiResult, bool> ProcessingQueue<N>::takeResult(uint32_t id) {
  pendingIds_.erase(id);
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.resultMutex);
  std::pair<CoreApiResult, bool> out{CoreApiResult(), false};
  auto it = s.results.find(id);
  if (id != 0 && it != s.results.end()) out = {it->second, true};
  s.results.erase(id);
  s.doneCallbacks.erase(id);
  s.notifyCallbacks.erase(id);
  return out;
}

template <int N>
size_t ProcessingQueue<N>::pending() {
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.queueMutex);
  return s.queue.size();
}

template <int N>
bool ProcessingQueue<N>::notify(const CoreApiNotification& notification) {
  if (notification.id == 0) return false;
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.resultMutex);
  auto it = s.notifyCallbacks.find(notification.id);
  if (it == s.notifyCallbacks.end() || !it->second) return false;
  it->second(notification);  // under the mutex: it must not call back into the queue
  return true;
}

template <int N>
bool ProcessingQueue<N>::waitForTransaction() {
  SharedState& s = shared<N>();
  std::unique_lock<std::mutex> lock(s.queueMutex);
  ++s.waitingForTransaction;
  s.pushed.wait(lock, [&s] { return workOrInterrupt(s); });
  return endWait(s);
}

template <int N>
bool ProcessingQueue<N>::waitForTransaction(std::chrono::milliseconds longest) {
  SharedState& s = shared<N>();
  std::unique_lock<std::mutex> lock(s.queueMutex);
  ++s.waitingForTransaction;
  s.pushed.wait_for(lock, longest, [&s] { return workOrInterrupt(s); });
  return endWait(s);
}

template <int N>
void ProcessingQueue<N>::interruptWait() {
  SharedState& s = shared<N>();
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    s.interrupted = true;
  }
  s.pushed.notify_all();
}

template <int N>
size_t ProcessingQueue<N>::waitingForTransaction() {
  SharedState& s = shared<N>();
  std::lock_guard<std::mutex> lock(s.queueMutex);
  return s.waitingForTransaction;
}

template <int N>
bool ProcessingQueue<N>::waitFor(const CoreTransaction& transaction, CoreApiResult& result,
                                 NotifyCallback onNotify) {
  auto signal = std::make_shared<ResultSignal>();
  auto onDone = [signal] {
    {
      std::lock_guard<std::mutex> lock(signal->mutex);
      signal->done = true;
    }
    signal->posted.notify_one();
  };
  if (!push(transaction, std::move(onDone), std::move(onNotify))) return false;
  {
    std::unique_lock<std::mutex> lock(signal->mutex);
    waitingForResult_ = !signal->done;
    while (!signal->done) {
      // Never longer than a period: a lost signal would delay the reply,
      // not hang the link.
      if (signal->posted.wait_for(lock, period_) == std::cv_status::timeout) ++timedOutWaits_;
    }
    waitingForResult_ = false;
  }
  if (!hasResult(transaction.id())) return false;
  result = takeResult(transaction.id()).first;
  return true;
}

template <int N>
bool ProcessingQueue<N>::exec(const CoreTransaction& transaction, CoreApiResult& result) {
  return waitFor(transaction, result, nullptr);
}

template <int N>
bool ProcessingQueue<N>::execNotify(const CoreTransaction& transaction, CoreApiResult& result,
                                    NotifyCallback onNotify) {
  return waitFor(transaction, result, std::move(onNotify));
}

template class ProcessingQueue<1>;

void resetSharedQueueForTests() {
  SharedState& s = shared<1>();
  std::scoped_lock lock(s.queueMutex, s.resultMutex);
  s.queue.clear();
  s.interrupted = false;
  s.results.clear();
  s.doneCallbacks.clear();
  s.notifyCallbacks.clear();
}
