// How often a thread of this process went to sleep, read from the kernel's
// own count (/proc/self/task/TID/status, voluntary_ctxt_switches): a thread
// asleep on a wait without a time-out adds nothing to it, one that wakes
// on a timer adds one at every tick. Lets a test tell a wait that sleeps
// through an idle stretch from one that polls, without timing anything.
#pragma once

#include <sys/types.h>

namespace testing_support {

// The calling thread's id, for another thread to read its count by.
pid_t currentThreadId();
// The times the thread went to sleep so far; -1 when it cannot be read.
long voluntarySwitches(pid_t threadId);

}  // namespace testing_support
