// The common base of the command workers. Workers are created for one
// command and destroyed after it; what outlives a command lives in
// process-wide holders, never in a worker.
#pragma once

class BaseWorker {
 public:
  virtual ~BaseWorker() = default;
};
