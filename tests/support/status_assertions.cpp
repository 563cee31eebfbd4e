/*
 * Builds the gtest results behind the status macros, putting the tested expression's source text
 * beside the formatted status.
 */
#include "tests/support/status_assertions.h"

#include "host/rtl/status_names.h"

namespace host::test {

::testing::AssertionResult StatusIs(const char* expectedText, const char* actualText, NTSTATUS expected,
                                    NTSTATUS actual)
{
    // Exact match: two different success codes are unequal here, unlike in StatusIsSuccess.
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actualText << " (expected " << expectedText << "): got "
                                         << FormatStatus(actual) << ", want " << FormatStatus(expected);
}

::testing::AssertionResult StatusIsSuccess(const char* actualText, NTSTATUS actual)
{
    // Holds for any non-negative status, so informational codes pass too, not just STATUS_SUCCESS.
    if (NT_SUCCESS(actual)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actualText << ": got " << FormatStatus(actual) << ", want a success status";
}

}  // namespace host::test
