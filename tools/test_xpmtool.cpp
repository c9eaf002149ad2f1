/*
 * Holds a single empty test, which passes once the program runs.
 */
#include <gtest/gtest.h>
TEST(Xpmtool, Placeholder) {}
