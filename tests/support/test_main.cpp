// The main of every test binary. Death tests run threadsafe: the host has
// timer and worker threads, and a forked child must not inherit them
// half-way through a lock. The pool fills fresh and freed blocks, so that
// code relying on zeroed or stale pool memory fails. The fault plan counts
// every platform call, which the tests ask about (the daemon and the
// benchmark leave it off).
#include <gtest/gtest.h>

#include "host/test_control.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    host::pool::SetFillPatterns(true);
    host::fault::CountCalls(true);
    return RUN_ALL_TESTS();
}
