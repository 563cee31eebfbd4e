// The main of every test binary. Death tests run threadsafe: the host has
// timer and worker threads, and a forked child must not inherit them
// half-way through a lock.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
