// System worker threads: the threads that run work items at PASSIVE_LEVEL,
// acting as the system. The pool grows when every thread is busy, because a
// work item may block for long (an unmount waits on other devices' work items).
#pragma once

#include <functional>

namespace host::workers {

// Runs `work` later on a system worker thread at PASSIVE_LEVEL.
void Queue(std::function<void()> work);

// Waits until every queued item has run (tests and shutdown).
void Drain();

}  // namespace host::workers
