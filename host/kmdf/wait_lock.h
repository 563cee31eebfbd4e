// The framework wait lock (WDFWAITLOCK): a lock a thread may wait for at
// PASSIVE_LEVEL, or try at DISPATCH_LEVEL with a zero timeout. Its state is
// kept under the dispatcher lock, so its timed waits run on the host clock
// like every other platform wait.
#pragma once

#include <thread>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class WaitLock : public Object {
public:
    WaitLock() : Object(ObjectKind::WaitLock) {}

    // `timeout` as the platform writes it (NULL: as long as it takes; 0: no
    // wait; negative: relative, 100-ns units). STATUS_SUCCESS with the lock
    // held, or STATUS_TIMEOUT.
    NTSTATUS Acquire(const LONGLONG* timeout);
    // A violation unless the calling thread holds the lock.
    void Release();

private:
    bool held_ = false;
    std::thread::id owner_;
};

}  // namespace host::kmdf
