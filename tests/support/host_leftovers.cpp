/*
 * Turns the host's text description of what it left into a non-fatal gtest failure; empty text
 * passes.
 */
#include "tests/support/host_leftovers.h"

#include <gtest/gtest.h>

#include "host/system/leftovers.h"

namespace host::test {

void ExpectNothingLeftByTheHost()
{
    const std::string left = host::system::DescribeLeftovers();
    EXPECT_TRUE(left.empty()) << "the host left behind:\n" << left;
}

}  // namespace host::test
