/*
 * Keeps two process-wide counts and a per-thread queue pointer; each BeginPresenting needs its
 * EndPresenting on the same thread, innermost first.
 */
#include "host/kmdf/presenter.h"

namespace host::kmdf::presentation {
namespace {

std::atomic<std::size_t> waiting{0};
std::atomic<unsigned> presenting{0};
thread_local const IoQueue* presentedHere = nullptr;

}  // namespace

void CountWaiting(std::ptrdiff_t change)
{
    // A negative change wraps when cast, and the modular sum still subtracts: 3 and -1 give 2.
    waiting.fetch_add(static_cast<std::size_t>(change), std::memory_order_relaxed);
}

std::size_t WaitingCount()
{
    return waiting.load(std::memory_order_relaxed);
}

const IoQueue* BeginPresenting(const IoQueue* queue)
{
    const IoQueue* previous = presentedHere;
    presentedHere = queue;
    presenting.fetch_add(1, std::memory_order_acq_rel);
    return previous;
}

void EndPresenting(const IoQueue* previous)
{
    presentedHere = previous;
    // fetch_sub returns the old count, so 1 means it just reached zero.
    if (presenting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        presenting.notify_all();
    }
}

const IoQueue* PresentedByThisThread()
{
    return presentedHere;
}

void WaitUntilIdle()
{
    for (unsigned now = presenting.load(); now != 0; now = presenting.load()) {
        presenting.wait(now);
    }
}

}  // namespace host::kmdf::presentation
