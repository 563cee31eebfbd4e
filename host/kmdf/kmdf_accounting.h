// Test controls of the framework: what is alive, what is bound, a way to
// wait until the queues have presented what they can present now, and the
// threads waiting for a wait lock another thread holds. Tests include this
// header; the driver never can.
#pragma once

#include <cstddef>

namespace host::kmdf {

struct LiveObjects {
    std::size_t inits = 0;  // device inits neither freed nor consumed
    std::size_t drivers = 0;
    std::size_t devices = 0;
    std::size_t queues = 0;
    std::size_t requests = 0;  // received and not yet completed
    std::size_t memories = 0;
    std::size_t workItems = 0;
    std::size_t waitLocks = 0;
    std::size_t fileObjects = 0;
    std::size_t objects = 0;         // every live framework object
    std::size_t deleting = 0;        // objects whose deletion has begun and not ended
    std::size_t queuedRequests = 0;  // accepted by a queue, not yet presented
};

LiveObjects Live();

// Drivers bound to the framework (WdfVersionBind without WdfVersionUnbind yet).
unsigned BoundDriverCount();

// Returns once no queue can present a request now and no queue callback
// runs: what the framework will present of the requests it holds, it has.
void WaitForPresentationIdle();

// Threads now waiting in WdfWaitLockAcquire for a wait lock another thread
// holds. A test that stages a race on a lock waits until one more thread
// waits than before the step; false if that does not happen within a minute
// (the test then fails instead of hanging).
unsigned WaitLockWaiters();
bool WaitUntilWaitLockWaiters(unsigned count);

}  // namespace host::kmdf
