// Common set-up of the kernel-core tests: a clean fault plan and real-time
// clock before and after each test, and no pool left behind.
#pragma once

#include <gtest/gtest.h>

#include "host/test_control.h"
#include "tests/support/pool_leak_check.h"

namespace host::test {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault::Reset();
        clock::SetSpeedup(1.0);
        poolBefore_ = pool::Outstanding();
    }
    void TearDown() override
    {
        fault::Reset();
        clock::SetSpeedup(1.0);
        ExpectPoolOutstandingUnchanged(poolBefore_);
    }

private:
    std::map<std::string, pool::TagUsage> poolBefore_;
};

}  // namespace host::test
