// IRQL of host threads. Every host thread starts at PASSIVE_LEVEL; the
// framework raises its dispatch thread to DISPATCH_LEVEL around queue
// callbacks, as a real framework may call them at up to DISPATCH_LEVEL.
#pragma once

#include "ke.h"

namespace host {

KIRQL CurrentIrql();

// Raises the calling thread to `level` for the scope's lifetime.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL previous_;
};

// Bug-checks with IRQL_NOT_LESS_OR_EQUAL, naming the routine, when the calling
// thread runs above `maximum`. The first step of every exported routine.
void RequireIrqlAtMost(KIRQL maximum, const char* routine);

}  // namespace host
