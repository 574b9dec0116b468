/*
 * Passes as soon as the test binary links and starts, asserting nothing else.
 */
#include <gtest/gtest.h>

TEST(DeskloomApp, Links) { SUCCEED(); }
