// KeGetCurrentIrql, KfRaiseIrql (KeRaiseIrql), KeLowerIrql: any IRQL.
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"

// The IRQL query is what PAGED_CODE() runs at the top of every pageable
// routine. It cannot fail on the real platform, and counting it in the fault
// plan would bury the calls a failure sweep is after, so it is not observed.
extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    return host::CurrentIrql();
}

extern "C" KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql)
{
    host::fault::Observe("KfRaiseIrql");
    KIRQL current = host::CurrentIrql();
    if (NewIrql < current) {
        host::BugCheck(host::IRQL_NOT_GREATER_OR_EQUAL,
                       "KfRaiseIrql from " + host::DescribeIrql(current) + " to " + host::DescribeIrql(NewIrql));
    }
    host::SetCurrentIrql(NewIrql);
    return current;
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    host::fault::Observe("KeLowerIrql");
    KIRQL current = host::CurrentIrql();
    if (NewIrql > current) {
        host::BugCheck(IRQL_NOT_LESS_OR_EQUAL,
                       "KeLowerIrql from " + host::DescribeIrql(current) + " to " + host::DescribeIrql(NewIrql));
    }
    host::SetCurrentIrql(NewIrql);
}
