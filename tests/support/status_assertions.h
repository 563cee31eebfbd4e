// Status assertions that name both statuses on failure:
//     got STATUS_OBJECT_NAME_COLLISION (0xC0000035), want STATUS_SUCCESS (0x00000000)
#pragma once

#include <gtest/gtest.h>

#include "nt_base.h"

namespace host::test {

::testing::AssertionResult StatusIs(const char* expectedText, const char* actualText, NTSTATUS expected,
                                    NTSTATUS actual);
::testing::AssertionResult StatusIsSuccess(const char* actualText, NTSTATUS actual);

}  // namespace host::test

// The PRED_FORMAT macros pass the source text of the arguments ahead of their values, which fixes
// the parameter order of StatusIs: two strings, then two statuses.
#define EXPECT_NT_STATUS(expected, actual) EXPECT_PRED_FORMAT2(::host::test::StatusIs, expected, actual)
// On failure this returns from the calling function, so that function must return void.
#define ASSERT_NT_STATUS(expected, actual) ASSERT_PRED_FORMAT2(::host::test::StatusIs, expected, actual)
#define EXPECT_NT_SUCCESS(expr)            EXPECT_PRED_FORMAT1(::host::test::StatusIsSuccess, expr)
#define ASSERT_NT_SUCCESS(expr)            ASSERT_PRED_FORMAT1(::host::test::StatusIsSuccess, expr)
