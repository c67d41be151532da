// A processing queue with no core thread behind it: what the link runs at
// once (exec, its poll of the printer) is answered by the test's exec, and
// nothing is ever queued, so a test of the link's own commands needs no
// core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/processing_queue.h"

namespace testing_support {

class ExecOnlyQueue : public IProcessingQueue {
 public:
  bool execNotify(const CoreTransaction& t, CoreApiResult& r, NotifyCallback) override {
    return exec(t, r);
  }
  bool push(const CoreTransaction&, DoneCallback, NotifyCallback) override { return false; }
  bool pop(CoreTransaction&) override { return false; }
  std::pair<CoreTransaction, bool> pop() override { return {}; }
  bool postResult(const CoreApiResult&) override { return false; }
  bool hasResult(uint32_t) override { return false; }
  std::pair<CoreApiResult, bool> takeResult(uint32_t) override { return {}; }
  size_t pending() override { return 0; }
  bool notify(const CoreApiNotification&) override { return false; }
};

}  // namespace testing_support
