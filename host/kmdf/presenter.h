// Presentation of queued requests to the driver's queue callbacks, as the
// framework does it: in the thread that sent the request when its queue is
// idle, raised to DISPATCH_LEVEL around the call; otherwise in the thread
// that completes the previous request, from inside WdfRequestComplete[...]
// (so a driver that touches a request or its work item's context after
// completing it sees the next request's state). One thread presents a queue's
// requests at a time: a thread that finds another presenting leaves the
// request to it, and a completion inside a callback never presents
// recursively (the presenting thread's loop takes the next request once the
// callback returns).
//
// This file holds what spans queues: how many requests wait, how many
// queues are being presented, and which queue the calling thread presents.
#pragma once

#include <atomic>
#include <cstddef>

namespace host::kmdf {

class IoQueue;

namespace presentation {

// Requests waiting in any queue.
void CountWaiting(std::ptrdiff_t change);
std::size_t WaitingCount();

// A thread begins or ends presenting `queue` (it runs the queue's callbacks
// until nothing more is due). A callback may send a request to another
// device whose queue is idle, so presentations nest: Begin returns the queue
// presented before, which End restores.
const IoQueue* BeginPresenting(const IoQueue* queue);
void EndPresenting(const IoQueue* previous);
// The queue the calling thread is presenting (nullptr: none).
const IoQueue* PresentedByThisThread();

// Waits until no thread presents any queue (tests).
void WaitUntilIdle();

}  // namespace presentation
}  // namespace host::kmdf
