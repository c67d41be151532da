#include "core/processing_queue.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/env.h"

namespace {

// The shared state of one queue set. Lives until the process ends.
struct SharedState {
  std::mutex queueMutex;
  std::deque<CoreTransaction> queue;  // guarded by queueMutex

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

constexpr unsigned kPollMs = 20;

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
  std::lock_guard<std::mutex> queueLock(s.queueMutex);
  s.queue.push_back(transaction);
  {
    // Registered before the core thread can see the transaction.
    std::lock_guard<std::mutex> resultLock(s.resultMutex);
    if (onDone) s.doneCallbacks[transaction.id()] = std::move(onDone);
    if (onNotify) s.notifyCallbacks[transaction.id()] = std::move(onNotify);
  }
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
bool ProcessingQueue<N>::waitFor(const CoreTransaction& transaction, CoreApiResult& result,
                                 NotifyCallback onNotify) {
  // Shared with the done callback, which may run after exec has returned
  // if the callback was copied just before takeResult removed it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!push(
          transaction, [done] { done->store(true, std::memory_order_release); },
          std::move(onNotify))) {
    return false;
  }
  while (!done->load(std::memory_order_acquire)) platform::sleepMs(kPollMs);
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
  s.results.clear();
  s.doneCallbacks.clear();
  s.notifyCallbacks.clear();
}
