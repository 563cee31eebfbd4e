// The IRQL of host threads. A host thread has no processor to mask
// interrupts on: its IRQL is a per-thread number that the platform routines
// check, so that code calling a routine above the level it allows stops the
// way it would on the real platform, even when the real fault would only
// show under memory pressure (a page fault at DISPATCH_LEVEL).
#include "host/ke/irql.h"

#include <string>

#include "host/ke/bugcheck.h"
#include "host/ke/irql_names.h"

namespace host {
namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;

}  // namespace

const char* IrqlName(KIRQL level)
{
    switch (level) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "a device IRQL";
    }
}

std::string DescribeIrql(KIRQL level)
{
    return std::to_string(level) + " (" + IrqlName(level) + ")";
}

KIRQL CurrentIrql()
{
    return currentIrql;
}

void SetCurrentIrql(KIRQL level)
{
    currentIrql = level;
}

IrqlScope::IrqlScope(KIRQL level) : previous_(currentIrql)
{
    if (level < previous_) {
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL,
                 "IrqlScope would lower the IRQL from " + DescribeIrql(previous_) + " to " + DescribeIrql(level));
    }
    currentIrql = level;
}

IrqlScope::~IrqlScope()
{
    currentIrql = previous_;
}

void RequireIrqlAtMost(KIRQL maximum, const char* routine)
{
    if (currentIrql > maximum) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, std::string(routine) + " called at IRQL " + DescribeIrql(currentIrql) +
                                             "; it requires IRQL <= " + DescribeIrql(maximum));
    }
}

}  // namespace host
