// Host-internal IRQL helpers beyond the shared irql.h: names for messages and
// the raw setter the IRQL routines use.
#pragma once

#include <string>

#include "ke.h"

namespace host {

// "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL" or "a device IRQL".
const char* IrqlName(KIRQL level);
// "2 (DISPATCH_LEVEL)".
std::string DescribeIrql(KIRQL level);

// Sets the calling thread's IRQL without checks; KfRaiseIrql and KeLowerIrql
// check first.
void SetCurrentIrql(KIRQL level);

}  // namespace host
